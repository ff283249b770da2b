// The cryptographic primitives of the key exchange, over OpenSSL 3. Shared by
// the server side and the simulated device. Every secret these return lives in
// a base::SecretBytes, and every comparison of secrets or MACs is constant time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"

namespace kavrin::keyexchange {

inline constexpr size_t kX25519KeySize = 32;
inline constexpr size_t kEd25519SeedSize = 32;
inline constexpr size_t kEd25519PublicKeySize = 32;
inline constexpr size_t kEd25519PrivateKeySize = 64;  // seed followed by the public key
inline constexpr size_t kEd25519SignatureSize = 64;
inline constexpr size_t kChaChaKeySize = 32;
inline constexpr size_t kChaChaNonceSize = 12;
inline constexpr size_t kChaChaTagSize = 16;
inline constexpr size_t kHMACSHA256Size = 32;

// Fills `out` from the cryptographic random source.
base::Result<void> RandomBytes(std::span<uint8_t> out);

// Constant-time equality; false when the lengths differ (the length is not secret).
bool ConstantTimeEqual(base::ByteView a, base::ByteView b);

// The X25519 public key of a 32-byte private key.
base::Result<base::Bytes> X25519PublicKey(base::ByteView privateKey);
// The X25519 shared secret; an all-zero result (a low-order peer key) is an error.
base::Result<base::SecretBytes> X25519SharedSecret(base::ByteView privateKey, base::ByteView peerPublicKey);

// An X25519 private key parsed once, for its public key and agreements.
// Parsing derives the public key, as costly as an agreement, so a key used
// for both is parsed once. Safe for concurrent use.
class X25519KeyPair {
 public:
  // An error when `privateKey` is not 32 bytes.
  static base::Result<X25519KeyPair> New(base::ByteView privateKey);

  base::ByteView PublicKey() const { return public_; }
  // As X25519SharedSecret.
  base::Result<base::SecretBytes> SharedSecret(base::ByteView peerPublicKey) const;

 private:
  std::shared_ptr<void> key_;  // EVP_PKEY
  base::Bytes public_;
};

// The Ed25519 public key of a 32-byte seed.
base::Result<base::Bytes> Ed25519PublicKeyFromSeed(base::ByteView seed);
// Plain Ed25519 signature with a 64-byte private key (seed | public key).
base::Result<base::Bytes> Ed25519Sign(base::ByteView privateKey, base::ByteView message);
// Whether `signature` is a valid Ed25519 signature of `message` by `publicKey`.
bool Ed25519Verify(base::ByteView publicKey, base::ByteView message, base::ByteView signature);

// An Ed25519 private key made ready once for any number of signatures:
// making it derives the public half from the seed, which costs as much as a
// signature. Copies share the key; safe for concurrent use.
class Ed25519Signer {
 public:
  // An error when `privateKey` is not 64 bytes (seed | public key).
  static base::Result<Ed25519Signer> New(base::ByteView privateKey);
  // As Ed25519Sign.
  base::Result<base::Bytes> Sign(base::ByteView message) const;

 private:
  std::shared_ptr<void> key_;  // EVP_PKEY
};

// An Ed25519 public key parsed once, for checking any number of signatures.
// Copies share the key; safe for concurrent use.
class Ed25519PublicKey {
 public:
  // An error when `publicKey` is not 32 bytes or not a key.
  static base::Result<Ed25519PublicKey> New(base::ByteView publicKey);
  // As Ed25519Verify.
  bool Verify(base::ByteView message, base::ByteView signature) const;

 private:
  std::shared_ptr<void> key_;  // EVP_PKEY
};

// HKDF-SHA256 (extract and expand) of `length` bytes; an empty salt means none.
base::Result<base::SecretBytes> HKDFSHA256(base::ByteView ikm, base::ByteView salt, std::string_view info,
                                           size_t length);

// A ChaCha20-Poly1305 instance bound to one key, for sealing without
// associated data. Not safe for concurrent use.
class ChaChaAEAD {
 public:
  // An error when the key is not 32 bytes or the cipher cannot be set up.
  static base::Result<ChaChaAEAD> New(base::ByteView key);
  ChaChaAEAD(ChaChaAEAD&&) noexcept;
  ChaChaAEAD& operator=(ChaChaAEAD&&) noexcept;
  ~ChaChaAEAD();

  // The ciphertext followed by the 16-byte tag.
  base::Result<base::Bytes> Seal(base::ByteView nonce, base::ByteView plaintext);

 private:
  explicit ChaChaAEAD(void* ctx) : ctx_(ctx) {}
  void* ctx_ = nullptr;  // EVP_CIPHER_CTX
};

// One-shot ChaChaAEAD::New and Seal.
base::Result<base::Bytes> ChaChaSeal(base::ByteView key, base::ByteView nonce, base::ByteView plaintext);
// Opens what ChaChaSeal made; an error when the tag does not match.
base::Result<base::SecretBytes> ChaChaOpen(base::ByteView key, base::ByteView nonce, base::ByteView sealed);

// An HMAC-SHA256 key set up once, for any number of MACs under it. Copies
// share it; safe for concurrent use.
class HMACSHA256Key {
 public:
  static base::Result<HMACSHA256Key> New(base::ByteView key);
  // The MAC of the concatenation of `parts`.
  base::Result<std::array<uint8_t, kHMACSHA256Size>> Sum(std::initializer_list<base::ByteView> parts) const;

 private:
  std::shared_ptr<void> ctx_;  // EVP_MAC_CTX holding the key, copied for each MAC
};

// HMAC-SHA256 of the concatenation of `parts`.
std::array<uint8_t, kHMACSHA256Size> HMACSHA256(base::ByteView key,
                                                std::initializer_list<base::ByteView> parts);

}  // namespace kavrin::keyexchange
