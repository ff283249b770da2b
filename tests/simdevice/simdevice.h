// A simulated paired device for end-to-end tests: it holds a device identity
// and Ed25519 key as the phone application does, and speaks the device side
// of the key exchange (HELLO, AUTH, checking and opening the session reply).
// The device side is written from the wire format alone; it shares only the
// cryptographic primitives with the server.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "server/internal/keyexchange/crypto.h"

namespace kavrin::config {
class Manager;
}
namespace kavrin::keyexchange {
class HelloTokens;
}

namespace kavrin::simdevice {

// A device's pairing: its identity text, its Ed25519 key, and the server's
// public key and hello tokens it learnt.
struct Identity {
  std::string deviceID;          // 16 random bytes, unpadded base64url
  base::SecretBytes privateKey;  // Ed25519 seed followed by the public key
  base::Bytes publicKey;         // Ed25519, 32 bytes
  base::Bytes serverPublicKey;   // the server's Ed25519 key from the pairing code
  std::vector<base::SecretBytes> helloTokens;

  // The device's public_key as the configuration stores it.
  std::string PublicKeyText() const;
};

// A fresh identity with a random device ID and key.
base::Result<Identity> NewIdentity();

// Registers a new device in the configuration (its record with the device's
// public key, no hello token) and gives it the server's public key: a device
// that authenticates without spending a token.
base::Result<Identity> Register(config::Manager& cfg, std::string name = "sim");

// Pairs a new device the way the application shell does: one hello token
// (NewBatch, EncodeBatch), the device record in the configuration, and the
// token made live with Adopt.
base::Result<Identity> Pair(config::Manager& cfg, keyexchange::HelloTokens& tokens, std::string name = "sim");

// A request datagram: 0xFE, version, identity length, identity, payload.
base::Bytes MakeRequest(uint8_t version, std::string_view deviceID, base::ByteView payload = {});
// A HELLO, with a 32-byte hello token when one is given.
base::Bytes MakeHello(std::string_view deviceID, base::ByteView token = {});

// The status byte of a reply (0xFE, 0x02, status, ...); nullopt when it is not a reply.
std::optional<uint8_t> ReplyStatus(base::ByteView reply);
// The error for a status reply; its code is the status.
base::Error StatusError(uint8_t status);

// The 32-byte challenge of a challenge reply, or StatusError.
base::Result<base::Bytes> ParseChallengeReply(base::ByteView reply);

struct AuthRequest {
  base::Bytes datagram;
  base::Bytes challenge;
  base::SecretBytes ephemeralPrivate;  // X25519
  base::Bytes ephemeralPublic;
  // The ephemeral key as parsed for its public key, kept for the agreement
  // with the server's (as a phone keeps it); none in a hand-made request.
  std::optional<keyexchange::X25519KeyPair> ephemeral;
};

// An AUTH for `challenge` with a new ephemeral key, signed with the device's key.
base::Result<AuthRequest> MakeAuth(const Identity& id, base::ByteView challenge);

struct Session {
  base::SecretBytes psk;
  std::vector<base::SecretBytes> helloTokens;
};

// Checks the server's signature over the session reply with `serverPublicKey`
// and opens the sealed box; StatusError for a status reply.
base::Result<Session> OpenSessionReply(const AuthRequest& auth, base::ByteView reply,
                                       base::ByteView serverPublicKey);

// Sends one datagram to the server and returns its answer.
using RoundTrip = std::function<base::Result<base::Bytes>(base::ByteView request)>;

// The whole exchange: HELLO (spending the first held token, if any), AUTH,
// and the reply opened. On success the identity holds the five new tokens.
base::Result<Session> Exchange(Identity& id, const RoundTrip& roundTrip);

}  // namespace kavrin::simdevice
