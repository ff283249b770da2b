/*
 * Wraps OpenSSL's EVP calls in functions and small key objects that turn the library's queued
 * errors into base::Error values. Raw keys are parsed into an EVP_PKEY or a keyed EVP_MAC_CTX and
 * held in a shared_ptr<void>, which keeps OpenSSL types out of the header. The one-shot Ed25519
 * and sealing functions go through those objects, and HKDFSHA256 runs on two HMACSHA256Key
 * objects, one for each stage. Parsed keys are only read after setup, each operation working in a
 * context of its own; ChaChaAEAD instead reuses a single context, which every Seal changes.
 */
#include "server/internal/keyexchange/crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

namespace kavrin::keyexchange {

namespace {

// These deleters let the early returns below release OpenSSL objects without cleanup code on each
// path.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
struct MacCtxFree {
  void operator()(EVP_MAC_CTX* p) const { EVP_MAC_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;
using MacCtx = std::unique_ptr<EVP_MAC_CTX, MacCtxFree>;

// The error of a failed OpenSSL call: the call's name and the library's
// first queued reason. The queue is emptied so that it does not leak into
// later errors.
base::Error sslError(std::string_view call) {
  // The code has to be taken before the queue is emptied; 0 means that OpenSSL queued no reason,
  // so only the call's name is reported.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return base::Errorf("{} failed", call);
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return base::Errorf("{}: {}", call, text);
}

// A failed parse gives an empty pointer and leaves its reason queued, so the caller must call
// sslError before doing anything else with OpenSSL.
Pkey rawPrivate(int type, base::ByteView key) {
  return Pkey(EVP_PKEY_new_raw_private_key(type, nullptr, key.data(), key.size()));
}
Pkey rawPublic(int type, base::ByteView key) {
  return Pkey(EVP_PKEY_new_raw_public_key(type, nullptr, key.data(), key.size()));
}

// The 32-byte public half of a key.
base::Result<base::Bytes> publicHalf(EVP_PKEY* key) {
  // X25519 and Ed25519 public keys are both 32 bytes, so one size serves both types.
  base::Bytes pub(32);
  size_t n = pub.size();
  // n goes in as the room available and comes back as the length written, hence the second test.
  if (EVP_PKEY_get_raw_public_key(key, pub.data(), &n) != 1 || n != pub.size()) {
    return base::Fail(sslError("EVP_PKEY_get_raw_public_key"));
  }
  return pub;
}

// `what` only names the key in the error text, since rawPrivate serves both key types.
base::Result<base::Bytes> publicOf(int type, base::ByteView privateKey, std::string_view what) {
  Pkey key = rawPrivate(type, privateKey);
  if (!key) return base::Fail(sslError(what));
  return publicHalf(key.get());
}

// The X25519 agreement of a private key with a peer's 32-byte public key; an
// all-zero result (a low-order peer key) is an error.
base::Result<base::SecretBytes> agree(EVP_PKEY* priv, base::ByteView peerPublicKey) {
  Pkey peer = rawPublic(EVP_PKEY_X25519, peerPublicKey);
  if (!peer) return base::Fail(sslError("X25519 peer key"));
  PkeyCtx ctx(EVP_PKEY_CTX_new(priv, nullptr));
  // The order matters: the context must be initialized for derivation before it accepts a peer.
  // The || chain stops at the first failure, so a null context is never passed on.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1) {
    return base::Fail(sslError("X25519 derive init"));
  }
  base::SecretBytes secret(kX25519KeySize);
  size_t n = secret.size();
  if (EVP_PKEY_derive(ctx.get(), secret.data(), &n) != 1 || n != secret.size()) {
    return base::Fail(sslError("X25519"));
  }
  static constexpr uint8_t kZero[kX25519KeySize] = {};
  // An all-zero secret would be the same for every private key and so known to anyone. The
  // comparison reads all 32 bytes, so its time does not tell where a nonzero byte stands.
  if (CRYPTO_memcmp(secret.data(), kZero, kX25519KeySize) == 0) {
    return base::Fail("bad input point: low order point");
  }
  return secret;
}

// Algorithm implementations are fetched once: OpenSSL looks one up by name
// (under its locks) on every use of a legacy handle such as EVP_sha256(),
// while a fetched handle is used as it is and is safe to share between
// threads.
const EVP_CIPHER* chacha20Poly1305() {
  // A local static is initialized once even when threads race to it, and the handle is kept for
  // the life of the process. If the fetch fails, the null is kept too and every call falls back to
  // the legacy handle.
  static EVP_CIPHER* fetched = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  return fetched != nullptr ? fetched : EVP_chacha20_poly1305();
}

// An HMAC-SHA256 context without a key, copied for every key: setting the
// digest by name looks it up each time.
EVP_MAC_CTX* hmacTemplate() {
  // Built once and never freed. A null result is kept as well, after which every
  // HMACSHA256Key::New fails.
  static EVP_MAC_CTX* tmpl = [] {
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, OSSL_MAC_NAME_HMAC, nullptr);
    if (mac == nullptr) return static_cast<EVP_MAC_CTX*>(nullptr);
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
    EVP_MAC_free(mac);  // the context holds its own reference
    // A writable array, because the parameter constructor takes a non-const char pointer; the
    // length 0 passed with it makes OpenSSL measure the string itself.
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_construct_end()};
    if (ctx != nullptr && EVP_MAC_CTX_set_params(ctx, params) != 1) {
      EVP_MAC_CTX_free(ctx);
      ctx = nullptr;
    }
    ERR_clear_error();
    return ctx;
  }();
  return tmpl;
}

// shared_ptr<void> cannot know how to free what it holds, so these functions are stored with the
// pointer and cast it back to its real type.
void freePkey(void* p) { EVP_PKEY_free(static_cast<EVP_PKEY*>(p)); }
void freeMacCtx(void* p) { EVP_MAC_CTX_free(static_cast<EVP_MAC_CTX*>(p)); }

// If allocating the control block throws, the shared_ptr constructor calls freePkey itself, so the
// released key is not leaked.
std::shared_ptr<void> sharedPkey(Pkey key) { return std::shared_ptr<void>(key.release(), freePkey); }

}  // namespace

base::Result<void> RandomBytes(std::span<uint8_t> out) {
  if (out.empty()) return base::Ok();
  if (RAND_bytes(out.data(), int(out.size())) != 1) return base::Fail(sslError("RAND_bytes"));
  return base::Ok();
}

bool ConstantTimeEqual(base::ByteView a, base::ByteView b) {
  if (a.size() != b.size()) return false;
  // An empty view may hold a null pointer, so it is settled before any pointer reaches
  // CRYPTO_memcmp.
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

base::Result<base::Bytes> X25519PublicKey(base::ByteView privateKey) {
  if (privateKey.size() != kX25519KeySize) {
    return base::Fail(base::Errorf("bad X25519 private key length {}", privateKey.size()));
  }
  return publicOf(EVP_PKEY_X25519, privateKey, "X25519 private key");
}

base::Result<base::SecretBytes> X25519SharedSecret(base::ByteView privateKey, base::ByteView peerPublicKey) {
  if (privateKey.size() != kX25519KeySize || peerPublicKey.size() != kX25519KeySize) {
    return base::Fail("bad X25519 key length");
  }
  // The private key is parsed anew on each call; X25519KeyPair keeps the parsed key for callers
  // that use it repeatedly.
  Pkey priv = rawPrivate(EVP_PKEY_X25519, privateKey);
  if (!priv) return base::Fail(sslError("X25519 private key"));
  return agree(priv.get(), peerPublicKey);
}

base::Result<X25519KeyPair> X25519KeyPair::New(base::ByteView privateKey) {
  if (privateKey.size() != kX25519KeySize) {
    return base::Fail(base::Errorf("bad X25519 private key length {}", privateKey.size()));
  }
  Pkey key = rawPrivate(EVP_PKEY_X25519, privateKey);
  if (!key) return base::Fail(sslError("X25519 private key"));
  // The public half is read while `key` still owns the parsed key; further down, ownership moves
  // into the pair.
  auto pub = publicHalf(key.get());
  if (!pub) return base::Fail(pub.error());
  X25519KeyPair pair;
  pair.public_ = std::move(*pub);
  pair.key_ = sharedPkey(std::move(key));
  return pair;
}

base::Result<base::SecretBytes> X25519KeyPair::SharedSecret(base::ByteView peerPublicKey) const {
  if (peerPublicKey.size() != kX25519KeySize) return base::Fail("bad X25519 key length");
  return agree(static_cast<EVP_PKEY*>(key_.get()), peerPublicKey);
}

base::Result<base::Bytes> Ed25519PublicKeyFromSeed(base::ByteView seed) {
  if (seed.size() != kEd25519SeedSize)
    return base::Fail(base::Errorf("bad Ed25519 seed length {}", seed.size()));
  return publicOf(EVP_PKEY_ED25519, seed, "Ed25519 private key");
}

base::Result<base::Bytes> Ed25519Sign(base::ByteView privateKey, base::ByteView message) {
  auto signer = Ed25519Signer::New(privateKey);
  if (!signer) return base::Fail(signer.error());
  return signer->Sign(message);
}

bool Ed25519Verify(base::ByteView publicKey, base::ByteView message, base::ByteView signature) {
  // A key of the wrong length or one that does not parse gives false, just as a bad signature
  // does.
  auto key = Ed25519PublicKey::New(publicKey);
  return key && key->Verify(message, signature);
}

base::Result<Ed25519Signer> Ed25519Signer::New(base::ByteView privateKey) {
  if (privateKey.size() != kEd25519PrivateKeySize) {
    return base::Fail(base::Errorf("bad Ed25519 private key length {}", privateKey.size()));
  }
  // Only the 32-byte seed goes to OpenSSL, which derives the public half from it; the last 32
  // bytes of the input count for the length check alone.
  Pkey key = rawPrivate(EVP_PKEY_ED25519, privateKey.first(kEd25519SeedSize));
  if (!key) return base::Fail(sslError("Ed25519 private key"));
  Ed25519Signer s;
  s.key_ = sharedPkey(std::move(key));
  return s;
}

base::Result<base::Bytes> Ed25519Signer::Sign(base::ByteView message) const {
  // A new context for each signature leaves key_ as the only thing calls share, and that is not
  // modified, so Sign can be const and run concurrently.
  MdCtx md(EVP_MD_CTX_new());
  // The digest argument stays null because Ed25519 does its own hashing and OpenSSL rejects a
  // digest here. For the same reason the message goes in whole through EVP_DigestSign, not in
  // pieces.
  if (!md || EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, static_cast<EVP_PKEY*>(key_.get())) != 1) {
    return base::Fail(sslError("EVP_DigestSignInit"));
  }
  base::Bytes sig(kEd25519SignatureSize);
  size_t n = sig.size();
  if (EVP_DigestSign(md.get(), sig.data(), &n, message.data(), message.size()) != 1 || n != sig.size()) {
    return base::Fail(sslError("EVP_DigestSign"));
  }
  return sig;
}

base::Result<Ed25519PublicKey> Ed25519PublicKey::New(base::ByteView publicKey) {
  if (publicKey.size() != kEd25519PublicKeySize) {
    return base::Fail(base::Errorf("bad Ed25519 public key length {}", publicKey.size()));
  }
  Pkey key = rawPublic(EVP_PKEY_ED25519, publicKey);
  if (!key) return base::Fail(sslError("Ed25519 public key"));
  Ed25519PublicKey k;
  k.key_ = sharedPkey(std::move(key));
  return k;
}

bool Ed25519PublicKey::Verify(base::ByteView message, base::ByteView signature) const {
  if (signature.size() != kEd25519SignatureSize) return false;
  MdCtx md(EVP_MD_CTX_new());
  bool ok = md &&
            EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, static_cast<EVP_PKEY*>(key_.get())) == 1 &&
            EVP_DigestVerify(md.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
  // A rejected signature can leave entries in the queue; without this they would turn up in the
  // next sslError on this thread.
  ERR_clear_error();
  return ok;
}

// RFC 5869 over the prepared HMAC: OpenSSL's HKDF looks its digest up by
// name on every derivation.
base::Result<base::SecretBytes> HKDFSHA256(base::ByteView ikm, base::ByteView salt, std::string_view info,
                                           size_t length) {
  // The block counter is one byte and starts at 1, so there are at most 255 blocks of 32 bytes,
  // 8160 in all. At exactly 8160 the loop below ends after block 255, before a wrapped counter
  // could be used.
  if (length > 255 * kHMACSHA256Size) return base::Fail(base::Errorf("HKDF: {} bytes is too long", length));
  // Extract; no salt is a salt of zeros.
  static constexpr uint8_t kZeroSalt[kHMACSHA256Size] = {};
  auto saltKey = HMACSHA256Key::New(salt.empty() ? base::ByteView(kZeroSalt) : salt);
  if (!saltKey) return base::Fail(base::Wrap("HKDF", saltKey.error()));
  // The salt is the HMAC key and the input keying material the message, not the other way round.
  auto prk = saltKey->Sum({ikm});
  if (!prk) return base::Fail(base::Wrap("HKDF", prk.error()));
  auto prkKey = HMACSHA256Key::New(*prk);
  // Wiped before prkKey is checked, so that the success and failure paths both clear it; prkKey
  // already has the key in its own context.
  OPENSSL_cleanse(prk->data(), prk->size());
  if (!prkKey) return base::Fail(base::Wrap("HKDF", prkKey.error()));
  // Expand: T(i) = HMAC(PRK, T(i-1) | info | i).
  base::SecretBytes out(length);
  base::ByteView infoBytes(reinterpret_cast<const uint8_t*>(info.data()), info.size());
  std::array<uint8_t, kHMACSHA256Size> t{};
  size_t have = 0;
  // For a length of 42, block 1 supplies 32 bytes and block 2 the remaining 10. A length of 0
  // never enters the loop and gives an empty result.
  for (uint8_t i = 1; have < length; i++) {
    const uint8_t counter[1] = {i};
    // The first block has no predecessor; feeding in the zeros that t starts with would change the
    // output.
    base::ByteView previous = i == 1 ? base::ByteView() : base::ByteView(t);
    auto block = prkKey->Sum({previous, infoBytes, counter});
    if (!block) {
      OPENSSL_cleanse(t.data(), t.size());
      return base::Fail(base::Wrap("HKDF", block.error()));
    }
    // t keeps the whole block even when only part of it is copied out, since the next block is
    // computed over all 32 bytes.
    t = *block;
    OPENSSL_cleanse(block->data(), block->size());
    const size_t n = std::min(t.size(), length - have);
    std::memcpy(out.data() + have, t.data(), n);
    have += n;
  }
  OPENSSL_cleanse(t.data(), t.size());
  return out;
}

base::Result<ChaChaAEAD> ChaChaAEAD::New(base::ByteView key) {
  if (key.size() != kChaChaKeySize) return base::Fail("chacha20poly1305: bad key length");
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  // Sets the cipher and key but no nonce; Seal supplies a nonce for each message and reuses this
  // key setup.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), chacha20Poly1305(), nullptr, key.data(), nullptr) != 1) {
    return base::Fail(sslError("EVP_EncryptInit_ex"));
  }
  return ChaChaAEAD(ctx.release());
}

// The source is left with a null context: its destructor then frees nothing, and its Seal returns
// an error.
ChaChaAEAD::ChaChaAEAD(ChaChaAEAD&& o) noexcept : ctx_(std::exchange(o.ctx_, nullptr)) {}

ChaChaAEAD& ChaChaAEAD::operator=(ChaChaAEAD&& o) noexcept {
  // Without this test, self-assignment would free the context and then store the dangling pointer
  // again.
  if (this != &o) {
    EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(ctx_));
    ctx_ = std::exchange(o.ctx_, nullptr);
  }
  return *this;
}

// EVP_CIPHER_CTX_free wipes the key schedule.
ChaChaAEAD::~ChaChaAEAD() { EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(ctx_)); }

// Nonces are not tracked here: the caller must never seal two different messages with the same key
// and nonce, which would expose how their plaintexts differ and undermine the tag.
base::Result<base::Bytes> ChaChaAEAD::Seal(base::ByteView nonce, base::ByteView plaintext) {
  auto* ctx = static_cast<EVP_CIPHER_CTX*>(ctx_);
  if (ctx == nullptr) return base::Fail("chacha20poly1305: no key");
  if (nonce.size() != kChaChaNonceSize) return base::Fail("chacha20poly1305: bad nonce length");
  base::Bytes out(plaintext.size() + kChaChaTagSize);
  int n = 0, fin = 0;
  // Null cipher and key arguments keep those set by New, so only the nonce changes and the context
  // starts a new message. The tag can be read only after EVP_EncryptFinal_ex. The ciphertext is as
  // long as the plaintext, so 192 bytes fill out[0..191] and the tag goes to out[192..207].
  if (EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data()) != 1 ||
      EVP_EncryptUpdate(ctx, out.data(), &n, plaintext.data(), int(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx, out.data() + n, &fin) != 1 || size_t(n + fin) != plaintext.size() ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, int(kChaChaTagSize), out.data() + plaintext.size()) !=
          1) {
    return base::Fail(sslError("chacha20poly1305 seal"));
  }
  return out;
}

base::Result<base::Bytes> ChaChaSeal(base::ByteView key, base::ByteView nonce, base::ByteView plaintext) {
  auto aead = ChaChaAEAD::New(key);
  if (!aead) return base::Fail(aead.error());
  return aead->Seal(nonce, plaintext);
}

base::Result<base::SecretBytes> ChaChaOpen(base::ByteView key, base::ByteView nonce, base::ByteView sealed) {
  if (key.size() != kChaChaKeySize) return base::Fail("chacha20poly1305: bad key length");
  if (nonce.size() != kChaChaNonceSize) return base::Fail("chacha20poly1305: bad nonce length");
  // Input too short to hold a tag gets the same message as a wrong tag. Exactly 16 bytes is
  // allowed and stands for an empty plaintext.
  if (sealed.size() < kChaChaTagSize) return base::Fail("chacha20poly1305: message authentication failed");
  size_t textLen = sealed.size() - kChaChaTagSize;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx ||
      EVP_DecryptInit_ex(ctx.get(), chacha20Poly1305(), nullptr, key.data(), nonce.data()) != 1) {
    return base::Fail(sslError("EVP_DecryptInit_ex"));
  }
  base::SecretBytes out(textLen);
  int n = 0, fin = 0;
  // Copied out because the control call takes a non-const pointer, while `sealed` is read-only.
  uint8_t tag[kChaChaTagSize];
  std::memcpy(tag, sealed.data() + textLen, sizeof tag);
  // Decryption writes into `out` before anything is authenticated. The tag must be set before
  // EVP_DecryptFinal_ex, which does the comparison, so `out` may be returned only once the whole
  // chain has succeeded.
  bool ok = EVP_DecryptUpdate(ctx.get(), out.data(), &n, sealed.data(), int(textLen)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, int(sizeof tag), tag) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), out.data() + n, &fin) == 1;
  ERR_clear_error();
  if (!ok) return base::Fail("chacha20poly1305: message authentication failed");
  return out;
}

base::Result<HMACSHA256Key> HMACSHA256Key::New(base::ByteView key) {
  EVP_MAC_CTX* tmpl = hmacTemplate();
  if (tmpl == nullptr) return base::Fail(sslError("HMAC-SHA256"));
  // The copy already has its digest, so the EVP_MAC_init below needs only the key and no
  // parameters.
  MacCtx ctx(EVP_MAC_CTX_dup(tmpl));
  // OpenSSL takes no key of length 0 through a null pointer.
  static constexpr uint8_t kNoKey[1] = {};
  if (!ctx || EVP_MAC_init(ctx.get(), key.empty() ? kNoKey : key.data(), key.size(), nullptr) != 1) {
    return base::Fail(sslError("HMAC-SHA256 key"));
  }
  HMACSHA256Key k;
  k.ctx_ = std::shared_ptr<void>(ctx.release(), freeMacCtx);
  return k;
}

base::Result<std::array<uint8_t, kHMACSHA256Size>> HMACSHA256Key::Sum(
    std::initializer_list<base::ByteView> parts) const {
  // Works on a copy of the keyed state, because updating and finishing would use up the shared
  // one; this is what allows many MACs, also at once, under one key.
  MacCtx ctx(EVP_MAC_CTX_dup(static_cast<EVP_MAC_CTX*>(ctx_.get())));
  if (!ctx) return base::Fail(sslError("HMAC-SHA256"));
  // Boundaries between parts leave no trace in the MAC: {"ab", "c"} and {"a", "bc"} give the same
  // value. Callers that need the split to count must encode it in the parts themselves.
  for (auto p : parts) {
    if (!p.empty() && EVP_MAC_update(ctx.get(), p.data(), p.size()) != 1) {
      return base::Fail(sslError("HMAC-SHA256"));
    }
  }
  std::array<uint8_t, kHMACSHA256Size> mac{};
  size_t n = 0;
  if (EVP_MAC_final(ctx.get(), mac.data(), &n, mac.size()) != 1 || n != mac.size()) {
    return base::Fail(sslError("HMAC-SHA256"));
  }
  return mac;
}

std::array<uint8_t, kHMACSHA256Size> HMACSHA256(base::ByteView key,
                                                std::initializer_list<base::ByteView> parts) {
  auto k = HMACSHA256Key::New(key);
  if (!k) return {};
  return k->Sum(parts).value_or(std::array<uint8_t, kHMACSHA256Size>{});
}

}  // namespace kavrin::keyexchange
