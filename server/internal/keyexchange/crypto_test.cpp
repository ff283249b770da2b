/*
 * Checks the primitives against published RFC vectors and then against bad input: low-order
 * points, wrong lengths and altered ciphertexts or signatures. The one-shot functions and the
 * reusable key objects are held to the same expected values, and the key objects are used more
 * than once to show that an operation leaves the key intact. Vectors are written as hex text,
 * decoded by the local helper and compared as hex, so that a mismatch prints readably.
 */
#include "server/internal/keyexchange/crypto.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "base/text.h"

namespace kavrin::keyexchange {
namespace {

// Takes two digits at a time, so "0b0c" becomes the bytes 0x0b and 0x0c; an odd digit at the end
// is ignored.
base::Bytes hex(std::string_view h) {
  base::Bytes out;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(uint8_t(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

TEST(CryptoTest, X25519AgreesWithTheRFC7748Vector) {
  auto alicePriv = hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  auto bobPub = hex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  EXPECT_EQ(base::HexEncode(*X25519PublicKey(alicePriv)),
            "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  auto shared = X25519SharedSecret(alicePriv, bobPub);
  // ASSERT rather than EXPECT, because the next check dereferences the result and must not run
  // without one.
  ASSERT_TRUE(shared) << shared.error().message();
  EXPECT_EQ(base::HexEncode(shared->view()),
            "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
}

TEST(CryptoTest, X25519RefusesALowOrderPeerKey) {
  auto priv = hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  EXPECT_FALSE(X25519SharedSecret(priv, base::Bytes(32, 0)));
  // X25519 coordinates are little-endian, so setting the first byte gives the value 1, which is a
  // low-order point like 0.
  base::Bytes one(32, 0);
  one[0] = 1;
  EXPECT_FALSE(X25519SharedSecret(priv, one));
}

TEST(CryptoTest, X25519KeyPairGivesThePublicKeyAndAgreementsOfOneParse) {
  // RFC 7748, section 6.1, both sides.
  auto alicePriv = hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  auto bobPriv = hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  auto alice = X25519KeyPair::New(alicePriv);
  auto bob = X25519KeyPair::New(bobPriv);
  ASSERT_TRUE(alice && bob);
  EXPECT_EQ(base::HexEncode(alice->PublicKey()), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(base::HexEncode(bob->PublicKey()), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  for (int i = 0; i < 2; i++) {  // the key serves more than one agreement
    auto a = alice->SharedSecret(bob->PublicKey());
    auto b = bob->SharedSecret(alice->PublicKey());
    ASSERT_TRUE(a && b);
    EXPECT_EQ(base::HexEncode(a->view()), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
    // Both sides must reach the same secret, each from its own private key and the other's public
    // key.
    EXPECT_TRUE(ConstantTimeEqual(a->view(), b->view()));
  }
  EXPECT_FALSE(alice->SharedSecret(base::Bytes(32, 0))) << "a low-order peer key";
  // A peer key one byte short is refused by the length check before any parsing.
  EXPECT_FALSE(alice->SharedSecret(base::ByteView(bob->PublicKey()).first(31)));
  EXPECT_FALSE(X25519KeyPair::New(base::Bytes(31, 1)));
}

TEST(CryptoTest, Ed25519SignsWithTheSeedAndPublicHalf) {
  // RFC 8032, test 1 (empty message).
  auto seed = hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  auto pub = *Ed25519PublicKeyFromSeed(seed);
  EXPECT_EQ(base::HexEncode(pub), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  // The private key form used here is the seed followed by the public key, 64 bytes in all.
  base::Bytes priv = seed;
  priv.insert(priv.end(), pub.begin(), pub.end());
  auto sig = Ed25519Sign(priv, {});
  ASSERT_TRUE(sig);
  EXPECT_EQ(base::HexEncode(*sig),
            "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46b"
            "d25bf5f"
            "0595bbe24655141438e7a100b");
  EXPECT_TRUE(Ed25519Verify(pub, {}, *sig));
  (*sig)[0] ^= 1;
  EXPECT_FALSE(Ed25519Verify(pub, {}, *sig));
  EXPECT_FALSE(Ed25519Verify(base::ByteView(pub).first(31), {}, *sig));
  // 32 bytes are given where 64 are required, so Ed25519Signer::New refuses before signing.
  EXPECT_FALSE(Ed25519Sign(seed, {})) << "a bare seed is not a private key";
}

TEST(CryptoTest, Ed25519KeysParsedOnceSignAndVerifyFromSeveralThreads) {
  // RFC 8032, test 2 (one-byte message 0x72).
  auto seed = hex("4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb");
  auto pub = hex("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c");
  const std::string want =
      "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4"
      "302aeeb00d291612bb0c00";
  base::Bytes priv = seed;
  priv.insert(priv.end(), pub.begin(), pub.end());
  auto signer = Ed25519Signer::New(priv);
  auto key = Ed25519PublicKey::New(pub);
  ASSERT_TRUE(signer && key);
  const base::Bytes msg = {0x72};
  // Each thread writes only to the slot with its own index, so the vectors need no lock; they are
  // sized up front and never grow while threads run.
  std::vector<std::string> sigs(4);
  std::vector<char> verified(4, 0);  // not vector<bool>: its bits share words between threads
  {
    // A jthread joins when destroyed, so closing this scope waits for all four threads before
    // their results are read.
    std::vector<std::jthread> threads;
    for (size_t t = 0; t < sigs.size(); t++) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 20; i++) {
          auto sig = signer->Sign(msg);
          // Leaves this thread's slot without the expected signature, so a failure in the first
          // round shows up in the comparisons after the join.
          if (!sig) return;
          sigs[t] = base::HexEncode(*sig);
          verified[t] = key->Verify(msg, *sig);
        }
      });
    }
  }
  for (size_t t = 0; t < sigs.size(); t++) {
    EXPECT_EQ(sigs[t], want) << t;
    EXPECT_TRUE(verified[t]) << t;
  }
  auto sig = *signer->Sign(msg);
  sig[63] ^= 0x10;
  EXPECT_FALSE(key->Verify(msg, sig));
  // The signature is genuine, but for the message 0x72, so checking it against 0x73 must fail.
  EXPECT_FALSE(key->Verify(base::Bytes{0x73}, *signer->Sign(msg)));
  EXPECT_FALSE(key->Verify(msg, base::ByteView(sig).first(63)));
  EXPECT_FALSE(Ed25519Signer::New(seed)) << "a bare seed is not a private key";
  EXPECT_FALSE(Ed25519PublicKey::New(base::ByteView(pub).first(31)));
}

TEST(CryptoTest, SealOpensAndRefusesTampering) {
  base::Bytes key(32, 3), nonce(12, 4), text(192, 5);
  auto sealed = ChaChaSeal(key, nonce, text);
  ASSERT_TRUE(sealed);
  // 192 bytes of text and the 16-byte tag.
  ASSERT_EQ(sealed->size(), 208u);
  auto opened = ChaChaOpen(key, nonce, *sealed);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(ConstantTimeEqual(opened->view(), text));
  (*sealed)[100] ^= 1;
  // Byte 100 lies in the ciphertext, as the tag takes bytes 192 to 207; changing the text alone is
  // enough to make the tag fail.
  EXPECT_FALSE(ChaChaOpen(key, nonce, *sealed));
  EXPECT_FALSE(ChaChaAEAD::New(base::ByteView(key).first(31)));
}

TEST(CryptoTest, HKDFMatchesTheRFC5869Vector) {
  // RFC 5869, test case 3 (no salt, no info).
  auto ikm = hex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b");
  // 42 bytes take one full 32-byte block and 10 bytes of a second, so the chaining from block to
  // block is tested too. The empty salt goes through the zero-salt path.
  auto okm = HKDFSHA256(ikm, {}, "", 42);
  ASSERT_TRUE(okm);
  EXPECT_EQ(base::HexEncode(okm->view()),
            "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
  // Test case 1 (salt and info); the first 32 bytes alone are its first block.
  auto salt = hex("000102030405060708090a0b0c");
  auto info = hex("f0f1f2f3f4f5f6f7f8f9");
  // The info parameter is a string_view, so these bytes, all above 0x7f, are carried unchanged as
  // chars.
  std::string infoText(info.begin(), info.end());
  const std::string want = "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865";
  okm = HKDFSHA256(ikm, salt, infoText, 42);
  ASSERT_TRUE(okm);
  EXPECT_EQ(base::HexEncode(okm->view()), want);
  // Exactly one block: a shorter output must be a prefix of the longer one, here 64 hex digits for
  // 32 bytes.
  okm = HKDFSHA256(ikm, salt, infoText, 32);
  ASSERT_TRUE(okm);
  EXPECT_EQ(base::HexEncode(okm->view()), want.substr(0, 64));
}

TEST(CryptoTest, HMACSHA256MatchesTheRFC4231Vectors) {
  struct Case {
    const char* name;
    base::Bytes key;
    std::vector<std::string> parts;  // the message, in pieces
    const char* want;
  };
  const std::string what = "what do ya want for nothing?";
  // The whole and the split message share one expected MAC, which shows that only the joined bytes
  // count and that an empty part in the middle adds nothing.
  std::vector<Case> cases = {
      {"test case 2, whole", base::Bytes{'J', 'e', 'f', 'e'}, {what},
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"test case 2, in pieces", base::Bytes{'J', 'e', 'f', 'e'}, {"what do ya", "", " want for nothing?"},
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"test case 1", base::Bytes(20, 0x0b), {"Hi There"},
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"empty key and message", {}, {}, "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The view borrows the string's bytes, so the string must outlive the call it is passed to;
    // parts in `cases` and `what` both do.
    auto view = [](const std::string& p) {
      return base::ByteView(reinterpret_cast<const uint8_t*>(p.data()), p.size());
    };
    auto key = HMACSHA256Key::New(c.key);
    ASSERT_TRUE(key);
    std::array<uint8_t, kHMACSHA256Size> got{}, oneShot{};
    // An initializer_list has its length fixed in the source, so each number of parts needs its
    // own call. The default branch reads three parts, so a new row must have none, one or three.
    switch (c.parts.size()) {
      case 0:
        got = *key->Sum({});
        oneShot = HMACSHA256(c.key, {});
        break;
      case 1:
        got = *key->Sum({view(c.parts[0])});
        oneShot = HMACSHA256(c.key, {view(c.parts[0])});
        break;
      default:
        got = *key->Sum({view(c.parts[0]), view(c.parts[1]), view(c.parts[2])});
        oneShot = HMACSHA256(c.key, {view(c.parts[0]), view(c.parts[1]), view(c.parts[2])});
        break;
    }
    EXPECT_EQ(base::HexEncode(got), c.want);
    EXPECT_EQ(base::HexEncode(oneShot), c.want);
    // Runs after another Sum on the same key, so it would differ from the one-shot result if the
    // first MAC had changed the key's stored state.
    EXPECT_EQ(base::HexEncode(*key->Sum({view(what)})), base::HexEncode(HMACSHA256(c.key, {view(what)})))
        << "the key serves more than one MAC";
  }
}

}  // namespace
}  // namespace kavrin::keyexchange
