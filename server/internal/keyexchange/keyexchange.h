// Key exchange: how a paired device obtains the short-lived pre-shared key
// for its DTLS session.
//
// Over plain UDP datagrams (first byte MagicByte) the device sends HELLO and
// gets a challenge, then AUTH with an ephemeral X25519 key, the challenge and
// an Ed25519 signature by its paired key. The server answers with a random
// session key and five fresh hello tokens, sealed under an X25519 agreement
// and signed with the server's identity key, and keeps the session key for
// the DTLS layer's pre-shared-key lookup.
//
// Concurrency: HandleRequest is safe for concurrent use (the serving loop's
// workers answer several AUTHs at once, so their durable writes are shared);
// the stores it uses are safe for concurrent use by the other server tasks.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <span>
#include <string_view>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/net.h"
#include "server/internal/keyexchange/challenge.h"
#include "server/internal/keyexchange/crypto.h"
#include "server/internal/keyexchange/session.h"
#include "server/internal/keyexchange/tokens.h"
#include "server/internal/keyexchange/vouch.h"

namespace kavrin::config {
class Manager;
}

namespace kavrin::keyexchange {

inline constexpr uint8_t MagicByte = 0xFE;
inline constexpr uint8_t ExchangeVersion = 2;

inline constexpr uint8_t StatusOK = 0;
inline constexpr uint8_t StatusUnknownDevice = 1;
inline constexpr uint8_t StatusVersionUnsupported = 2;
inline constexpr uint8_t StatusBadSignature = 3;
inline constexpr uint8_t StatusBadChallenge = 4;

inline constexpr size_t AuthPayloadSize = 128;
inline constexpr size_t AuthResponseSize = 319;
inline constexpr size_t kChallengeReplySize = 35;
inline constexpr size_t kSessionKeySize = 32;

// Offsets in the AUTH payload and in the session reply.
inline constexpr size_t kAuthEphemeralOffset = 0;
inline constexpr size_t kAuthChallengeOffset = 32;
inline constexpr size_t kAuthSignatureOffset = 64;
inline constexpr size_t kReplyEphemeralOffset = 3;
inline constexpr size_t kReplyNonceOffset = 35;
inline constexpr size_t kReplyBoxOffset = 47;
inline constexpr size_t kReplySignatureOffset = 255;
inline constexpr size_t kSealedBoxSize = 208;

// The HKDF info label of the wrap key; the device application uses the same.
inline constexpr std::string_view kWrapKeyInfo = "kavrin kex wrap2";

// The key that seals the session reply: HKDF-SHA256 of the X25519 shared
// secret, no salt, 32 bytes.
base::Result<base::SecretBytes> wrapKey(base::ByteView sharedSecret);

// A 3-byte status reply.
base::Bytes errorResponse(uint8_t status);

using RandomSource = std::function<base::Result<void>(std::span<uint8_t>)>;

class Handler {
 public:
  // The stores are shared with the server and outlive the handler. `random`
  // is the cryptographic random source (replaceable in tests).
  Handler(config::Manager& cfg, SessionStore& store, ChallengeStore& challenges, base::Clock& clock,
          RandomSource random = RandomBytes);

  // The reply to send back to `clientAddr` for one datagram, or an error
  // (then nothing is sent).
  base::Result<base::Bytes> HandleRequest(base::ByteView packet, const base::NetAddr& clientAddr);

  HelloTokens& Tokens() { return *tokens_; }
  AddressVouch& TokenVouchedSources() { return *helloVouch_; }

 private:
  base::Result<base::Bytes> handleHello(std::string_view deviceID);
  base::Result<base::Bytes> handleAuth(std::string_view deviceID, base::ByteView payload);
  base::Result<base::Bytes> sealSession(std::string_view deviceID, base::ByteView challenge,
                                        base::ByteView deviceEphemeral, const Ed25519Signer& signer);
  // The server's identity key and the devices' keys, each parsed once: a
  // parse costs about as much as the signature made or checked with it.
  base::Result<Ed25519Signer> serverSigner(base::ByteView serverKey);
  base::Result<Ed25519PublicKey> deviceKey(base::ByteView publicKey);

  config::Manager& config_;
  SessionStore& store_;
  ChallengeStore& challenges_;
  std::unique_ptr<AddressVouch> helloVouch_;
  std::unique_ptr<HelloTokens> tokens_;
  RandomSource random_;
  // Devices' keys kept at most.
  static constexpr size_t kDeviceKeyCache = 64;
  std::mutex keysMu_;
  std::optional<Ed25519Signer> signer_;                     // guarded by keysMu_
  base::SecretBytes signerKey_;                             // guarded by keysMu_; the key signer_ holds
  std::map<std::string, Ed25519PublicKey, std::less<>> deviceKeys_;  // guarded by keysMu_; raw key -> parsed
};

std::unique_ptr<Handler> NewHandler(config::Manager& cfg, SessionStore& store, ChallengeStore& challenges,
                                    base::Clock& clock = base::Clock::Real());

}  // namespace kavrin::keyexchange
