/*
 * Plays the device's side of the key exchange. Register and Pair create an identity and enter it
 * in the server's configuration, Pair with hello tokens as well. Exchange then runs two round
 * trips: a hello answered by a challenge, and a signed request answered by a sealed session, whose
 * tokens replace the old ones in the identity. AuthRequest carries the challenge and the ephemeral
 * key from the second request to the opening of its reply, so both must come from the same
 * attempt.
 */
#include "tests/simdevice/simdevice.h"

#include <fmt/format.h>

#include "base/text.h"
#include "server/internal/config/config.h"
#include "server/internal/keyexchange/crypto.h"
#include "server/internal/keyexchange/tokens.h"

namespace kavrin::simdevice {

namespace kx = kavrin::keyexchange;

namespace {

// The wire format as the device application knows it.
constexpr uint8_t kMagic = 0xFE;
constexpr uint8_t kVersion = 2;
// Three bytes of magic, version and status, then a challenge of 32.
constexpr size_t kChallengeReplyLen = 35;
// The parts that OpenSessionReply cuts out add up to this: 3 + 32 + 12 + 208 + 64 = 319.
constexpr size_t kSessionReplyLen = 319;
constexpr size_t kTokenLen = 32;
constexpr size_t kTokenCount = 5;
// Goes into the key derivation, so a different text would give a different key and the box would
// not open.
constexpr std::string_view kWrapInfo = "kavrin kex wrap2";

// A view without a copy; the text must outlive it.
base::ByteView textBytes(std::string_view s) {
  return base::ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

}  // namespace

std::string Identity::PublicKeyText() const { return base::Base64URLEncode(publicKey); }

// Makes only the device's own half. The server's public key and the hello tokens are filled in by
// addDevice and Pair.
base::Result<Identity> NewIdentity() {
  Identity id;
  uint8_t rawID[16];
  if (auto r = kx::RandomBytes(rawID); !r) return base::Fail(r.error());
  id.deviceID = base::Base64URLEncode(rawID);
  base::SecretBytes seed(kx::kEd25519SeedSize);
  if (auto r = kx::RandomBytes(std::span(seed.data(), seed.size())); !r) return base::Fail(r.error());
  auto pub = kx::Ed25519PublicKeyFromSeed(seed.view());
  if (!pub) return base::Fail(pub.error());
  base::ByteWriter key;
  // The private key is stored as the seed followed by the public key, the form later passed to
  // Ed25519Sign.
  key.Raw(seed.view()).Raw(*pub);
  id.privateKey = base::SecretBytes(key.bytes());
  id.publicKey = *pub;
  return id;
}

namespace {

// The configuration gets the public key as text, and the identity gets the server's key decoded to
// bytes, as the signature check needs it.
base::Result<Identity> addDevice(config::Manager& cfg, std::string name, std::vector<std::string> helloTokens) {
  auto id = NewIdentity();
  if (!id) return id;
  config::Device d;
  d.DeviceID = id->deviceID;
  d.Name = std::move(name);
  d.PublicKey = id->PublicKeyText();
  d.HelloTokens = std::move(helloTokens);
  if (auto r = cfg.AddDevice(d); !r) return base::Fail(r.error());
  auto serverKey = base::Base64URLDecode(cfg.ServerPublicKey());
  if (!serverKey) return base::Fail(serverKey.error());
  id->serverPublicKey = *serverKey;
  return id;
}

}  // namespace

// With no tokens in the identity, the first Exchange sends a hello that ends after the device ID.
base::Result<Identity> Register(config::Manager& cfg, std::string name) {
  return addDevice(cfg, std::move(name), {});
}

base::Result<Identity> Pair(config::Manager& cfg, keyexchange::HelloTokens& tokens, std::string name) {
  auto batch = kx::NewBatch();
  if (!batch) return base::Fail(batch.error());
  std::vector<std::string> texts = kx::EncodeBatch(*batch);
  auto id = addDevice(cfg, std::move(name), texts);
  if (!id) return id;
  // Done only after the configuration has accepted the device. addDevice takes its list by value,
  // so texts is still whole here.
  tokens.Adopt(id->deviceID, texts);
  id->helloTokens.emplace_back(*batch);
  return id;
}

// The ID's length is a single byte, so an ID may have at most 255 bytes. The payload has no length
// of its own and runs to the end of the datagram.
base::Bytes MakeRequest(uint8_t version, std::string_view deviceID, base::ByteView payload) {
  base::ByteWriter w;
  w.U8(kMagic).U8(version).U8(uint8_t(deviceID.size())).Raw(deviceID).Raw(payload);
  return w.take();
}

base::Bytes MakeHello(std::string_view deviceID, base::ByteView token) {
  return MakeRequest(kVersion, deviceID, token);
}

// Empty means that this is no reply of the protocol; a refusal is a valid reply with a status
// other than zero.
std::optional<uint8_t> ReplyStatus(base::ByteView reply) {
  if (reply.size() < 3 || reply[0] != kMagic || reply[1] != kVersion) return std::nullopt;
  return reply[2];
}

base::Error StatusError(uint8_t status) {
  return base::Errorf("key exchange refused: status {}", status).WithCode(status);
}

// The status is looked at before the length, so a refusal of only three bytes is reported by its
// status and not as a reply of the wrong size.
base::Result<base::Bytes> ParseChallengeReply(base::ByteView reply) {
  auto status = ReplyStatus(reply);
  if (!status) return base::Fail("not a key-exchange reply");
  if (*status != 0) return base::Fail(StatusError(*status));
  if (reply.size() != kChallengeReplyLen)
    return base::Fail(fmt::format("challenge reply of {} bytes", reply.size()));
  return base::Bytes(reply.begin() + 3, reply.end());
}

base::Result<AuthRequest> MakeAuth(const Identity& id, base::ByteView challenge) {
  AuthRequest a;
  a.challenge.assign(challenge.begin(), challenge.end());
  a.ephemeralPrivate = base::SecretBytes(kx::kX25519KeySize);
  if (auto r = kx::RandomBytes(std::span(a.ephemeralPrivate.data(), a.ephemeralPrivate.size())); !r) {
    return base::Fail(r.error());
  }
  auto pair = kx::X25519KeyPair::New(a.ephemeralPrivate.view());
  if (!pair) return base::Fail(pair.error());
  // Copied before the pair is moved into the request below.
  a.ephemeralPublic.assign(pair->PublicKey().begin(), pair->PublicKey().end());
  a.ephemeral = std::move(*pair);
  base::ByteWriter signedPart;
  // The signature covers challenge, ephemeral key and device ID in this order. The payload below
  // sends the ephemeral key first, so the two sequences must not be merged.
  signedPart.Raw(challenge).Raw(a.ephemeralPublic).Raw(textBytes(id.deviceID));
  auto sig = kx::Ed25519Sign(id.privateKey.view(), signedPart.bytes());
  if (!sig) return base::Fail(sig.error());
  base::ByteWriter payload;
  payload.Raw(a.ephemeralPublic).Raw(challenge).Raw(*sig);
  a.datagram = MakeRequest(kVersion, id.deviceID, payload.bytes());
  return a;
}

// Checks the server's signature before deriving a key or opening the box. Each failure returns
// before a Session is built.
base::Result<Session> OpenSessionReply(const AuthRequest& auth, base::ByteView reply,
                                       base::ByteView serverPublicKey) {
  auto status = ReplyStatus(reply);
  if (!status) return base::Fail("not a key-exchange reply");
  if (*status != 0) return base::Fail(StatusError(*status));
  if (reply.size() != kSessionReplyLen)
    return base::Fail(fmt::format("session reply of {} bytes", reply.size()));
  base::ByteView serverEphemeral = reply.subspan(3, 32);
  base::ByteView nonce = reply.subspan(35, 12);
  base::ByteView box = reply.subspan(47, 208);
  base::ByteView signature = reply.subspan(255, 64);

  base::ByteWriter transcript;
  // The 252 bytes from offset 3 are the server's ephemeral key, nonce and box: 32 + 12 + 208.
  // Putting the challenge and the device's ephemeral key in front ties the signature to this
  // request.
  transcript.Raw(auth.challenge).Raw(auth.ephemeralPublic).Raw(reply.subspan(3, 252));
  if (!kx::Ed25519Verify(serverPublicKey, transcript.bytes(), signature)) {
    return base::Fail("server signature does not verify");
  }
  // Uses the prepared key pair if there is one, or else computes the secret from the raw private
  // key, so a request without a pair works too.
  auto shared = auth.ephemeral ? auth.ephemeral->SharedSecret(serverEphemeral)
                               : kx::X25519SharedSecret(auth.ephemeralPrivate.view(), serverEphemeral);
  if (!shared) return base::Fail(shared.error());
  auto key = kx::HKDFSHA256(shared->view(), {}, kWrapInfo, 32);
  if (!key) return base::Fail(key.error());
  auto plain = kx::ChaChaOpen(key->view(), nonce, box);
  if (!plain) return base::Fail(plain.error());
  // One 32-byte key and five tokens of 32 make 192 bytes. The check keeps the slices below in
  // range.
  if (plain->size() != 32 + kTokenLen * kTokenCount) return base::Fail("sealed box of the wrong size");
  Session s;
  s.psk = base::SecretBytes(plain->view().first(32));
  // Token i starts at 32 + i * 32, so the third one, i = 2, is at byte 96.
  for (size_t i = 0; i < kTokenCount; i++)
    s.helloTokens.emplace_back(plain->view().subspan(32 + i * kTokenLen, kTokenLen));
  return s;
}

base::Result<Session> Exchange(Identity& id, const RoundTrip& roundTrip) {
  base::Bytes hello;
  if (id.helloTokens.empty()) {
    hello = MakeHello(id.deviceID);
  } else {
    hello = MakeHello(id.deviceID, id.helloTokens.front().view());
    // The token is removed before the hello is sent, so a failed exchange has used it up and the
    // next attempt takes another.
    id.helloTokens.erase(id.helloTokens.begin());
  }
  auto challengeReply = roundTrip(hello);
  if (!challengeReply) return base::Fail(base::Wrap("hello", challengeReply.error()));
  auto challenge = ParseChallengeReply(*challengeReply);
  if (!challenge) return base::Fail(base::Wrap("hello", challenge.error()));
  auto auth = MakeAuth(id, *challenge);
  if (!auth) return base::Fail(base::Wrap("auth", auth.error()));
  auto sessionReply = roundTrip(auth->datagram);
  if (!sessionReply) return base::Fail(base::Wrap("auth", sessionReply.error()));
  auto session = OpenSessionReply(*auth, *sessionReply, id.serverPublicKey);
  if (!session) return base::Fail(base::Wrap("auth", session.error()));
  // Reached only once the session has opened; after an earlier failure the remaining tokens stay
  // for the next attempt.
  id.helloTokens.clear();
  for (const auto& t : session->helloTokens) id.helloTokens.push_back(t);
  return session;
}

}  // namespace kavrin::simdevice
