#include "server/internal/keyexchange/crypto.h"

#include <gtest/gtest.h>

#include "base/text.h"

namespace kavrin::keyexchange {
namespace {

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
  ASSERT_TRUE(shared) << shared.error().message();
  EXPECT_EQ(base::HexEncode(shared->view()),
            "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
}

TEST(CryptoTest, X25519RefusesALowOrderPeerKey) {
  auto priv = hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  EXPECT_FALSE(X25519SharedSecret(priv, base::Bytes(32, 0)));
  base::Bytes one(32, 0);
  one[0] = 1;
  EXPECT_FALSE(X25519SharedSecret(priv, one));
}

TEST(CryptoTest, Ed25519SignsWithTheSeedAndPublicHalf) {
  // RFC 8032, test 1 (empty message).
  auto seed = hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  auto pub = *Ed25519PublicKeyFromSeed(seed);
  EXPECT_EQ(base::HexEncode(pub), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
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
  EXPECT_FALSE(Ed25519Sign(seed, {})) << "a bare seed is not a private key";
}

TEST(CryptoTest, SealOpensAndRefusesTampering) {
  base::Bytes key(32, 3), nonce(12, 4), text(192, 5);
  auto sealed = ChaChaSeal(key, nonce, text);
  ASSERT_TRUE(sealed);
  ASSERT_EQ(sealed->size(), 208u);
  auto opened = ChaChaOpen(key, nonce, *sealed);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(ConstantTimeEqual(opened->view(), text));
  (*sealed)[100] ^= 1;
  EXPECT_FALSE(ChaChaOpen(key, nonce, *sealed));
  EXPECT_FALSE(ChaChaAEAD::New(base::ByteView(key).first(31)));
}

TEST(CryptoTest, HKDFMatchesTheRFC5869Vector) {
  // RFC 5869, test case 3 (no salt, no info).
  auto ikm = hex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b");
  auto okm = HKDFSHA256(ikm, {}, "", 42);
  ASSERT_TRUE(okm);
  EXPECT_EQ(base::HexEncode(okm->view()),
            "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
}

}  // namespace
}  // namespace kavrin::keyexchange
