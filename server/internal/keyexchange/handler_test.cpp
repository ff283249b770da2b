/*
 * Runs whole datagrams through the handler and checks both the reply and what the exchange leaves
 * behind: the session key in sessions_, the live hello tokens, the tokens on disk and the vouched
 * addresses. The fixture supplies one paired device, a fake clock, a file system that fails on
 * demand and a switchable random source. Tests that need a valid exchange let simdevice play the
 * device; the refusals are mostly built by hand, with one part wrong at a time. An error from the
 * handler means that nothing is sent, so the tests keep it apart from a status reply.
 */
#include <gtest/gtest.h>

#include "base/log.h"
#include "base/text.h"
#include "server/internal/keyexchange/kex_testing.h"

namespace kavrin::keyexchange {
namespace {

using namespace std::chrono_literals;
using testing::KexFixture;

class HandlerTest : public KexFixture {
 protected:
  // A round trip straight into the handler.
  simdevice::RoundTrip direct() {
    // The lambda captures the fixture, so it must not outlive the test that asked for it.
    return [this](base::ByteView req) { return send(req); };
  }

  // An AUTH payload with the given parts, signed by `signer` over the
  // challenge, the ephemeral key and `id`.
  base::Bytes auth(std::string_view id, base::ByteView ch, base::ByteView ephemeral, base::ByteView signer) {
    // The signed order differs from the order on the wire: challenge, ephemeral key, identity are
    // signed, while the payload carries ephemeral key, challenge, signature (32 + 32 + 64 = 128
    // bytes). The identity travels in the header and is bound to the AUTH by the signature.
    // Nothing checks that `signer` belongs to `id`, which is what lets the tests forge.
    base::ByteWriter msg;
    msg.Raw(ch).Raw(ephemeral).Raw(id);
    auto sig = Ed25519Sign(signer, msg.bytes());
    EXPECT_TRUE(sig);
    base::ByteWriter payload;
    payload.Raw(ephemeral).Raw(ch).Raw(*sig);
    return simdevice::MakeRequest(2, id, payload.bytes());
  }

  // Reduces a reply to its status byte. 255 stands for "no status" and equals none of the
  // handler's codes (0 to 4), so a comparison after a failure here fails too instead of passing by
  // chance.
  uint8_t status(const base::Result<base::Bytes>& reply) {
    EXPECT_TRUE(reply) << reply.error().message();
    if (!reply) return 255;
    auto s = simdevice::ReplyStatus(*reply);
    EXPECT_TRUE(s);
    return s.value_or(255);
  }

  // Adds a second record beside the paired device. The key text is stored as given, so a test can
  // plant an empty or undecodable one and see the handler meet it at AUTH.
  base::Result<void> addDevice(std::string id, std::string publicKey) {
    config::Device d;
    d.DeviceID = std::move(id);
    d.Name = "extra";
    d.PublicKey = std::move(publicKey);
    return cfg_->AddDevice(d);
  }
};

// The wrapper around send() looks at the disk between the handler's answer and the device's
// receipt of it; a check after Exchange() could not tell whether the tokens were written before or
// after the reply left.
TEST_F(HandlerTest, PairedDeviceCompletesTheExchange) {
  std::vector<std::string> onDiskBeforeAnswer;
  base::Bytes sessionReply;
  auto session = simdevice::Exchange(device_, [&](base::ByteView req) -> base::Result<base::Bytes> {
    auto reply = send(req);
    // Exchange() also passes the 35-byte challenge reply through here; the size picks out the
    // session reply.
    if (reply && reply->size() == AuthResponseSize) {
      sessionReply = *reply;
      onDiskBeforeAnswer = storedTokens(device_.deviceID);
    }
    return reply;
  });
  ASSERT_TRUE(session) << session.error().message();
  // 3 header bytes + 32 ephemeral key + 12 nonce + 208 sealed box + 64 signature = 319. The box is
  // the 32-byte session key, five 32-byte tokens and a 16-byte tag.
  ASSERT_EQ(sessionReply.size(), 319u);

  // The key the device unsealed is the one the DTLS lookup gets.
  auto psk = sessions_->Peek(device_.deviceID);
  ASSERT_TRUE(psk);
  EXPECT_TRUE(ConstantTimeEqual(psk->view(), session->psk.view()));

  // Its five new tokens were in the file before the answer left, and only they.
  ASSERT_EQ(session->helloTokens.size(), HelloTokenBatch);
  std::vector<std::string> sealed;
  for (const auto& t : session->helloTokens) {
    sealed.push_back(base::Base64URLEncode(t.view()));
    EXPECT_TRUE(handler_->Tokens().Known(t.view()));
  }
  // Compares order as well as content: the tokens are sealed in the order in which the record
  // lists them.
  EXPECT_EQ(onDiskBeforeAnswer, sealed);
  EXPECT_EQ(storedTokens(device_.deviceID), sealed);
  EXPECT_EQ(handler_->Tokens().Len(), HelloTokenBatch) << "the pairing token was spent";

  // A second exchange with one of the new tokens replaces key and tokens again.
  auto again = simdevice::Exchange(device_, direct());
  ASSERT_TRUE(again) << again.error().message();
  // A refill replaces the whole batch, so tokens the device had not yet spent become void along
  // with the spent one.
  EXPECT_FALSE(handler_->Tokens().Known(session->helloTokens[1].view()));
  EXPECT_TRUE(ConstantTimeEqual(sessions_->Peek(device_.deviceID)->view(), again->psk.view()));
}

// Rebuilds the signed transcript from the device's side: the challenge and the device's ephemeral
// key, which the reply does not repeat, then the reply's own bytes 3 to 254 (32 + 12 + 208 = 252).
// The signature starts at 255. The three header bytes are not part of what is signed.
TEST_F(HandlerTest, SessionReplySignatureCoversTheTranscript) {
  auto ch = challenge(device_.deviceID);
  auto req = simdevice::MakeAuth(device_, ch);
  ASSERT_TRUE(req);
  auto reply = send(req->datagram);
  ASSERT_TRUE(reply && reply->size() == AuthResponseSize);
  EXPECT_EQ(base::Bytes(reply->begin(), reply->begin() + 3), (base::Bytes{0xFE, 0x02, 0x00}));
  base::ByteWriter transcript;
  transcript.Raw(ch).Raw(req->ephemeralPublic).Raw(base::ByteView(*reply).subspan(3, 252));
  EXPECT_TRUE(
      Ed25519Verify(device_.serverPublicKey, transcript.bytes(), base::ByteView(*reply).subspan(255)));
  // Any changed byte of the reply fails the device's check.
  for (size_t at : {3u, 40u, 100u, 254u, 300u}) {
    base::Bytes bad = *reply;
    bad[at] ^= 1;
    EXPECT_FALSE(simdevice::OpenSessionReply(*req, bad, device_.serverPublicKey)) << at;
  }
}

// Pins the order of the checks as well as the codes. The challenge is verified before the device
// is looked up, so an unpaired sender with a forged challenge gets 4 and learns nothing about the
// pairing; with a genuine one it gets 1. HELLO looks only for the record, so a device with an
// unusable key still gets its challenge and is refused at AUTH.
TEST_F(HandlerTest, StatusReplies) {
  auto other = simdevice::NewIdentity();
  ASSERT_TRUE(other);
  base::Bytes eph(32, 9);
  eph[31] = 0x40;  // an ordinary point
  const std::string& id = device_.deviceID;
  ASSERT_TRUE(addDevice("nokey", ""));
  ASSERT_TRUE(addDevice("badkey", "not*base64"));

  struct Case {
    const char* name;
    // Built when its row runs, not with the table: a challenge made up front would also be aged by
    // the five-second wait of another row.
    std::function<base::Bytes()> request;
    uint8_t want;
    // Time that passes between building the request and sending it.
    base::Duration wait = 0s;
  };
  std::vector<Case> cases = {
      {"version 1, nothing else",
       [] {
         return base::Bytes{0xFE, 0x01, 0x00};
       },
       2},
      {"version 3 hello", [&] { return simdevice::MakeRequest(3, id); }, 2},
      {"hello, unpaired", [] { return simdevice::MakeHello("stranger"); }, 1},
      {"hello, paired", [&] { return simdevice::MakeHello(id); }, 0},
      {"hello, unknown token", [&] { return simdevice::MakeHello(id, base::Bytes(32, 1)); }, 0},
      {"hello, device without usable key", [] { return simdevice::MakeHello("badkey"); }, 0},
      {"auth, unpaired with a forged challenge",
       [&] { return auth("stranger", base::Bytes(32, 7), eph, other->privateKey.view()); }, 4},
      {"auth, unpaired with a genuine challenge",
       [&] { return auth("stranger", challenges_->Generate("stranger"), eph, other->privateKey.view()); }, 1},
      {"auth, device without key",
       [&] { return auth("nokey", challenge("nokey"), eph, other->privateKey.view()); }, 1},
      {"auth, signed by another key", [&] { return auth(id, challenge(id), eph, other->privateKey.view()); },
       3},
      {"auth, challenge of another identity",
       [&] { return auth(id, challenge("nokey"), eph, device_.privateKey.view()); }, 4},
      {"auth, forged challenge",
       [&] {
         auto ch = challenge(id);
         // Flips one bit of a genuine challenge, so its length and the signature over it are still
         // right and the challenge check alone can refuse it.
         ch[20] ^= 1;
         return auth(id, ch, eph, device_.privateKey.view());
       },
       4},
      {"auth, challenge five seconds old",
       [&] { return auth(id, challenge(id), eph, device_.privateKey.view()); }, 4, 5s},
      {"auth, challenge dated ahead of the clock",
       [&] {
         auto ch = challenge(id);
         // Sets the clock back after the challenge was issued, which puts the challenge 1 ms in
         // the future.
         clock_.SetWall(clock_.Now() - 1ms);
         return auth(id, ch, eph, device_.privateKey.view());
       },
       4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Bytes req = c.request();
    clock_.Advance(c.wait);
    auto reply = send(req);
    EXPECT_EQ(status(reply), c.want);
    if (c.want != 0) {
      // A refusal is exactly three bytes and carries the server's version 2, even when the request
      // named version 1 or 3.
      EXPECT_EQ(*reply, (base::Bytes{0xFE, 0x02, c.want}));
    } else {
      // 3 header bytes and the 32-byte challenge.
      EXPECT_EQ(reply->size(), 35u);
    }
  }
  // No row gets as far as sealSession, so no session key may have been stored.
  EXPECT_FALSE(sessions_->Peek(id));
}

TEST_F(HandlerTest, UnusableStoredKeyIsRefusedWithAWarning) {
  // Valid base64 of 31 bytes: the text decodes, and the length is what makes the key unusable. The
  // key is rejected before any signature check, so it does not matter who signs the AUTH below.
  ASSERT_TRUE(addDevice("badkey", base::Base64URLEncode(base::Bytes(31, 1))));
  auto signer = simdevice::NewIdentity();
  base::log::Capture logs;
  auto reply = send(auth("badkey", challenge("badkey"), base::Bytes(32, 9), signer->privateKey.view()));
  EXPECT_EQ(status(reply), 1);
  auto rec = logs.Find("key exchange: device has an unusable public key; re-pair it");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->level, base::log::Level::kWarn);
  EXPECT_EQ(base::log::Capture::AttrOf(*rec, "device_id"), "badkey");
  EXPECT_EQ(base::log::Capture::AttrOf(*rec, "error"), "device public key is 31 bytes, want 32");
}

// The handler caches parsed device keys under their raw bytes, not under the device's identity. A
// changed record therefore leads to another cache entry at the next AUTH, and a stale key cannot
// go on answering for the device.
TEST_F(HandlerTest, ADeviceKeyChangedByARepairCountsFromTheNextAUTH) {
  const std::string& id = device_.deviceID;
  ASSERT_TRUE(send(simdevice::MakeAuth(device_, challenge(id))->datagram));
  // Paired again under a new key: the old key no longer signs for the device.
  auto renewed = simdevice::NewIdentity();
  ASSERT_TRUE(renewed);
  ASSERT_TRUE(cfg_->UpdateDevice(id, [&](config::Device& d) { d.PublicKey = renewed->PublicKeyText(); }));
  // A real public key, because the accepted AUTHs go on to the X25519 agreement, which fails on a
  // low-order point.
  base::Bytes eph = *X25519PublicKey(base::Bytes(32, 0x21));
  EXPECT_EQ(status(send(auth(id, challenge(id), eph, device_.privateKey.view()))), StatusBadSignature);
  auto reply = send(auth(id, challenge(id), eph, renewed->privateKey.view()));
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->size(), AuthResponseSize);
  // And back: a key seen before is taken up again as well.
  ASSERT_TRUE(cfg_->UpdateDevice(id, [&](config::Device& d) { d.PublicKey = device_.PublicKeyText(); }));
  // The renewed key is still in the cache at this point; being cached must not make it valid for a
  // device whose record names another key.
  EXPECT_EQ(status(send(auth(id, challenge(id), eph, renewed->privateKey.view()))), StatusBadSignature);
  EXPECT_EQ(send(auth(id, challenge(id), eph, device_.privateKey.view()))->size(), AuthResponseSize);
}

TEST_F(HandlerTest, ChallengeRedeemsOnce) {
  auto req = simdevice::MakeAuth(device_, challenge(device_.deviceID));
  ASSERT_TRUE(req);
  auto first = send(req->datagram);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size(), AuthResponseSize);
  // The very same bytes, with a signature that is still good: the redeemed challenge is what stops
  // the replay.
  EXPECT_EQ(status(send(req->datagram)), StatusBadChallenge);
  // An older challenge is refused once a later one was redeemed.
  auto older = challenge(device_.deviceID);
  auto later = challenge(device_.deviceID);
  ASSERT_TRUE(send(simdevice::MakeAuth(device_, later)->datagram));
  EXPECT_EQ(status(send(simdevice::MakeAuth(device_, older)->datagram)), StatusBadChallenge);
}

// Each row stops at a different length or magic check. "Identity cut short" announces 5 identity
// bytes, so it needs 3 + 5 = 8 bytes and has 5. The payload sizes 31 and 129 lie one below a hello
// token (32) and one above an AUTH (128); no payload at all would be a plain HELLO.
TEST_F(HandlerTest, MalformedDatagramsGetNoReply) {
  const std::string id = device_.deviceID;
  struct Case {
    const char* name;
    base::Bytes packet;
    std::string error;
  };
  std::vector<Case> cases = {
      {"empty", {}, "packet too short: 0 bytes"},
      {"two bytes", {0xFE, 0x02}, "packet too short: 2 bytes"},
      {"wrong magic", {0x16, 0xFE, 0xFD, 0x00}, "invalid magic byte: 0x16"},
      {"identity cut short", {0xFE, 0x02, 0x05, 'a', 'b'}, "packet too short for device_id(5): 5 bytes"},
      {"one payload byte", simdevice::MakeRequest(2, id, base::Bytes(1)),
       "unexpected payload length: 1 bytes after device_id"},
      {"31-byte payload", simdevice::MakeRequest(2, id, base::Bytes(31)),
       "unexpected payload length: 31 bytes after device_id"},
      {"129-byte payload", simdevice::MakeRequest(2, id, base::Bytes(129)),
       "unexpected payload length: 129 bytes after device_id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = send(c.packet);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().message(), c.error);
  }
}

// The token and the named identity are judged separately: the token is spent and vouches for the
// address it came from, while the status depends on the identity in the header.
TEST_F(HandlerTest, TokenOfAnotherDeviceIsSpentAndVouchesTheSender) {
  base::Bytes token(device_.helloTokens.front().view().begin(), device_.helloTokens.front().view().end());
  auto reply = send(simdevice::MakeHello("stranger", token));
  EXPECT_EQ(status(reply), StatusUnknownDevice) << "the answer follows the named identity";
  EXPECT_FALSE(handler_->Tokens().Known(token));
  EXPECT_TRUE(cfg_->GetDevice(device_.deviceID)->HelloTokens.empty()) << "spent in the record";
  EXPECT_TRUE(storedTokens(device_.deviceID).empty()) << "and in the file before the answer";
  EXPECT_TRUE(handler_->TokenVouchedSources().Vouched(from_));
  // Spent: the same token again vouches nobody new.
  auto other = *base::NetAddr::Parse("198.51.100.1:1");
  // The owner itself now presents the spent token from a second address. It is answered like a
  // HELLO without a token, but the address gains no vouch.
  EXPECT_EQ(status(send(simdevice::MakeHello(device_.deviceID, token), other)), StatusOK);
  EXPECT_FALSE(handler_->TokenVouchedSources().Vouched(other));
}

// The server commits the new tokens and the session key before it knows whether the reply arrives.
// The device must therefore be able to begin again with a plain HELLO.
TEST_F(HandlerTest, LostSessionReplyLeavesTheDeviceAbleToStartAgain) {
  auto lost = simdevice::MakeAuth(device_, challenge(device_.deviceID));
  ASSERT_TRUE(send(lost->datagram));
  EXPECT_TRUE(sessions_->Peek(device_.deviceID));
  EXPECT_EQ(handler_->Tokens().Len(), HelloTokenBatch) << "the pairing token is void already";
  device_.helloTokens.clear();  // the device never learnt the new ones
  auto session = simdevice::Exchange(device_, direct());
  ASSERT_TRUE(session) << session.error().message();
  // Still five and not ten: the batch the device never received was replaced, not added to.
  EXPECT_EQ(handler_->Tokens().Len(), HelloTokenBatch);
}

TEST_F(HandlerTest, FailedTokenPersistenceSendsNothingAndKeepsTheOldTokens) {
  auto before = storedTokens(device_.deviceID);
  auto req = simdevice::MakeAuth(device_, challenge(device_.deviceID));
  // Neither the spend log nor the whole file can be written.
  fs_.FailOn("write", "");
  auto reply = send(req->datagram);
  // Healed before the AUTH is sent again, so that its refusal can come only from the challenge and
  // not from the disk.
  fs_.Heal();
  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error().message().starts_with("persist hello tokens: ")) << reply.error().message();
  // sealSession stores the session key after the refill succeeds, so a failed write leaves no key
  // that the device was never told.
  EXPECT_FALSE(sessions_->Peek(device_.deviceID));
  EXPECT_TRUE(handler_->Tokens().Known(device_.helloTokens.front().view()));
  EXPECT_EQ(storedTokens(device_.deviceID), before);
  // Redeeming comes before sealing and is not undone by a later failure; the device has to fetch a
  // new challenge.
  EXPECT_EQ(status(send(req->datagram)), StatusBadChallenge) << "the challenge stays redeemed";
}

// Both failures strike in sealSession before the refill, so the pairing token stays live and no
// session key is stored.
TEST_F(HandlerTest, InternalFailuresSendNothing) {
  const std::string& id = device_.deviceID;
  // A low-order ephemeral key gives an all-zero shared secret.
  auto lowOrder = send(auth(id, challenge(id), base::Bytes(32, 0), device_.privateKey.view()));
  ASSERT_FALSE(lowOrder);
  EXPECT_TRUE(lowOrder.error().message().starts_with("compute shared secret: "))
      << lowOrder.error().message();

  // Affects the handler's own source only; the challenge store does not draw from it, so
  // challenge() still works on the next line.
  randomFails_ = true;
  auto noRandom = send(simdevice::MakeAuth(device_, challenge(id))->datagram);
  ASSERT_FALSE(noRandom);
  EXPECT_EQ(noRandom.error().message(), "generate ephemeral private key: entropy source unavailable");
  EXPECT_FALSE(sessions_->Peek(id));
  EXPECT_TRUE(handler_->Tokens().Known(device_.helloTokens.front().view()));
}

TEST(WrapKeyTest, IsHKDFOfTheSharedSecretWithTheFixedLabel) {
  base::Bytes secret(32, 0x42);
  auto key = wrapKey(secret);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->size(), 32u);
  // The label is spelled out instead of taken from kWrapKeyInfo, so a changed constant fails here;
  // the device application derives its key from the same label.
  EXPECT_TRUE(ConstantTimeEqual(key->view(), HKDFSHA256(secret, {}, "kavrin kex wrap2", 32)->view()));
  EXPECT_EQ(kWrapKeyInfo.size(), 16u);
}

}  // namespace
}  // namespace kavrin::keyexchange
