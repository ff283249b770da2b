#include <memory>
#include <string>

#include "base/log.h"
#include "base/text.h"
#include "server/internal/config/config.h"
#include "server/internal/keyexchange/crypto.h"
#include "server/internal/keyexchange/keyexchange.h"

namespace kavrin::keyexchange {

namespace {

constexpr size_t kHeaderSize = 3;  // magic, version, identity length

base::ByteView textBytes(std::string_view s) {
  return base::ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

base::Bytes concat(std::initializer_list<base::ByteView> parts) {
  base::ByteWriter w;
  for (auto p : parts) w.Raw(p);
  return w.take();
}

}  // namespace

base::Result<base::SecretBytes> wrapKey(base::ByteView sharedSecret) {
  auto key = HKDFSHA256(sharedSecret, {}, kWrapKeyInfo, kChaChaKeySize);
  if (!key) return base::Fail(base::Wrap("derive wrap key", key.error()));
  return key;
}

base::Bytes errorResponse(uint8_t status) { return base::Bytes{MagicByte, ExchangeVersion, status}; }

Handler::Handler(config::Manager& cfg, SessionStore& store, ChallengeStore& challenges, base::Clock& clock,
                 RandomSource random)
    : config_(cfg),
      store_(store),
      challenges_(challenges),
      helloVouch_(NewAddressVouch(VouchTTL, clock)),
      tokens_(NewHelloTokens(&cfg)),
      random_(std::move(random)) {}

std::unique_ptr<Handler> NewHandler(config::Manager& cfg, SessionStore& store, ChallengeStore& challenges,
                                    base::Clock& clock) {
  return std::make_unique<Handler>(cfg, store, challenges, clock);
}

base::Result<base::Bytes> Handler::HandleRequest(base::ByteView packet, const base::NetAddr& clientAddr) {
  size_t n = packet.size();
  if (n < kHeaderSize) return base::Fail(base::Errorf("packet too short: {} bytes", n));
  if (packet[0] != MagicByte)
    return base::Fail(base::Errorf("invalid magic byte: {}", base::Hex02(packet[0])));
  if (packet[1] != ExchangeVersion) return errorResponse(StatusVersionUnsupported);
  size_t idLen = packet[2];
  if (n < kHeaderSize + idLen) {
    return base::Fail(base::Errorf("packet too short for device_id({}): {} bytes", idLen, n));
  }
  base::ByteView idRaw = packet.subspan(kHeaderSize, idLen);
  std::string_view deviceID(reinterpret_cast<const char*>(idRaw.data()), idRaw.size());
  base::ByteView payload = packet.subspan(kHeaderSize + idLen);
  switch (payload.size()) {
    case 0:
      return handleHello(deviceID);
    case HelloTokenSize: {
      // A live token vouches for its sender whichever device owned it; the
      // answer still depends only on the identity named here. A device
      // spending its own token has its AUTH follow: the spend's write also
      // stores the tokens that AUTH hands out. A spend not on disk gets no
      // answer: after a crash the file would bring the token back to life.
      // The device's HELLO sent again finds the token spent and is answered
      // as a HELLO without one.
      base::Result<void> stored = base::Ok();
      if (tokens_->Consume(payload, deviceID, &stored)) {
        if (!stored) return base::Fail(base::Wrap("store spent hello token", stored.error()));
        helloVouch_->Add(clientAddr);
      }
      return handleHello(deviceID);
    }
    case AuthPayloadSize:
      return handleAuth(deviceID, payload);
    default:
      return base::Fail(base::Errorf("unexpected payload length: {} bytes after device_id", payload.size()));
  }
}

base::Result<base::Bytes> Handler::handleHello(std::string_view deviceID) {
  if (!config_.GetDevice(deviceID)) return errorResponse(StatusUnknownDevice);
  Challenge c = challenges_.Generate(deviceID);
  base::ByteWriter w(kChallengeReplySize);
  w.U8(MagicByte).U8(ExchangeVersion).U8(StatusOK).Raw(c);
  return w.take();
}

base::Result<base::Bytes> Handler::handleAuth(std::string_view deviceID, base::ByteView payload) {
  base::ByteView serverKey = config_.ServerKey();
  if (serverKey.size() != kEd25519PrivateKeySize) {
    return base::Fail(base::Errorf("no server identity key: have {} bytes, want {}", serverKey.size(),
                                   kEd25519PrivateKeySize));
  }
  base::ByteView deviceEphemeral = payload.subspan(kAuthEphemeralOffset, kX25519KeySize);
  base::ByteView challenge = payload.subspan(kAuthChallengeOffset, kChallengeSize);
  base::ByteView signature = payload.subspan(kAuthSignatureOffset, kEd25519SignatureSize);

  if (!challenges_.Verify(deviceID, challenge)) return errorResponse(StatusBadChallenge);
  auto device = config_.GetDevice(deviceID);
  if (!device || device->PublicKey.empty()) return errorResponse(StatusUnknownDevice);
  auto devicePub = config::DecodeDeviceKey(device->PublicKey);
  if (!devicePub) {
    base::log::Warn("key exchange: device has an unusable public key; re-pair it",
                    {{"device_id", std::string(deviceID)}, {"error", devicePub.error()}});
    return errorResponse(StatusUnknownDevice);
  }
  base::Bytes signedPart = concat({challenge, deviceEphemeral, textBytes(deviceID)});
  auto verifier = deviceKey(*devicePub);
  if (!verifier || !verifier->Verify(signedPart, signature)) return errorResponse(StatusBadSignature);
  // Checked again under the lock: a replay, or the challenge aged past its
  // lifetime since the first check.
  if (!challenges_.Redeem(deviceID, challenge)) return errorResponse(StatusBadChallenge);
  auto signer = serverSigner(serverKey);
  if (!signer) return base::Fail(base::Wrap("sign session reply", signer.error()));
  return sealSession(deviceID, challenge, deviceEphemeral, *signer);
}

base::Result<Ed25519Signer> Handler::serverSigner(base::ByteView serverKey) {
  std::lock_guard lock(keysMu_);
  if (!signer_ || !ConstantTimeEqual(signerKey_.view(), serverKey)) {
    auto made = Ed25519Signer::New(serverKey);
    if (!made) return made;
    signer_ = std::move(*made);
    signerKey_ = base::SecretBytes(serverKey);
  }
  return *signer_;
}

base::Result<Ed25519PublicKey> Handler::deviceKey(base::ByteView publicKey) {
  std::string raw(publicKey.begin(), publicKey.end());
  std::lock_guard lock(keysMu_);
  if (auto it = deviceKeys_.find(raw); it != deviceKeys_.end()) return it->second;
  auto made = Ed25519PublicKey::New(publicKey);
  if (!made) return made;
  // Keys of devices paired again or removed stay until the cache is full;
  // then it starts afresh.
  if (deviceKeys_.size() >= kDeviceKeyCache) deviceKeys_.clear();
  deviceKeys_.emplace(std::move(raw), *made);
  return made;
}

base::Result<base::Bytes> Handler::sealSession(std::string_view deviceID, base::ByteView challenge,
                                               base::ByteView deviceEphemeral, const Ed25519Signer& signer) {
  base::SecretBytes ephemeralPrivate(kX25519KeySize);
  if (auto r = random_(std::span(ephemeralPrivate.data(), ephemeralPrivate.size())); !r) {
    return base::Fail(base::Wrap("generate ephemeral private key", r.error()));
  }
  // One parse of the private key gives both the public key and the agreement.
  auto ephemeral = X25519KeyPair::New(ephemeralPrivate.view());
  if (!ephemeral) return base::Fail(base::Wrap("derive ephemeral public key", ephemeral.error()));
  base::ByteView ephemeralPublic = ephemeral->PublicKey();
  auto shared = ephemeral->SharedSecret(deviceEphemeral);
  if (!shared) return base::Fail(base::Wrap("compute shared secret", shared.error()));
  auto key = wrapKey(shared->view());
  if (!key) return base::Fail(key.error());
  auto aead = ChaChaAEAD::New(key->view());
  if (!aead) return base::Fail(base::Wrap("init aead", aead.error()));

  uint8_t nonce[kChaChaNonceSize];
  if (auto r = random_(nonce); !r) return base::Fail(base::Wrap("generate nonce", r.error()));
  base::SecretBytes plaintext(kSessionKeySize + HelloTokenSize * HelloTokenBatch);
  base::ByteView psk(plaintext.data(), kSessionKeySize);
  if (auto r = random_(std::span(plaintext.data(), kSessionKeySize)); !r) {
    return base::Fail(base::Wrap("generate session PSK", r.error()));
  }
  // The new tokens are on disk before the device can learn them, so a
  // device never holds a token the server would forget on restart.
  auto tokens = tokens_->Refill(deviceID);
  if (!tokens) return base::Fail(tokens.error());
  std::copy(tokens->view().begin(), tokens->view().end(), plaintext.data() + kSessionKeySize);

  auto box = aead->Seal(nonce, plaintext.view());
  if (!box) return base::Fail(base::Wrap("seal session", box.error()));
  base::Bytes transcript = concat({challenge, deviceEphemeral, ephemeralPublic, nonce, *box});
  auto signature = signer.Sign(transcript);
  if (!signature) return base::Fail(base::Wrap("sign session reply", signature.error()));

  store_.Store(deviceID, psk);

  base::ByteWriter w(AuthResponseSize);
  w.U8(MagicByte).U8(ExchangeVersion).U8(StatusOK).Raw(ephemeralPublic).Raw(nonce).Raw(*box).Raw(*signature);
  return w.take();
}

}  // namespace kavrin::keyexchange
