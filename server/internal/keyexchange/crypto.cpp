#include "server/internal/keyexchange/crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <cstring>
#include <memory>
#include <string>
#include <utility>

namespace kavrin::keyexchange {

namespace {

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
struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* p) const { EVP_KDF_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;
using KdfCtx = std::unique_ptr<EVP_KDF_CTX, KdfCtxFree>;

// The error of a failed OpenSSL call: the call's name and the library's
// first queued reason. The queue is emptied so that it does not leak into
// later errors.
base::Error sslError(std::string_view call) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return base::Errorf("{} failed", call);
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return base::Errorf("{}: {}", call, text);
}

Pkey rawPrivate(int type, base::ByteView key) {
  return Pkey(EVP_PKEY_new_raw_private_key(type, nullptr, key.data(), key.size()));
}
Pkey rawPublic(int type, base::ByteView key) {
  return Pkey(EVP_PKEY_new_raw_public_key(type, nullptr, key.data(), key.size()));
}

base::Result<base::Bytes> publicOf(int type, base::ByteView privateKey, std::string_view what) {
  Pkey key = rawPrivate(type, privateKey);
  if (!key) return base::Fail(sslError(what));
  base::Bytes pub(32);
  size_t n = pub.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &n) != 1 || n != pub.size()) {
    return base::Fail(sslError("EVP_PKEY_get_raw_public_key"));
  }
  return pub;
}

// The HKDF implementation is fetched once; fetching is costly and the
// handle is safe to share between threads.
EVP_KDF* hkdf() {
  static EVP_KDF* kdf = EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_HKDF, nullptr);
  return kdf;
}

}  // namespace

base::Result<void> RandomBytes(std::span<uint8_t> out) {
  if (out.empty()) return base::Ok();
  if (RAND_bytes(out.data(), int(out.size())) != 1) return base::Fail(sslError("RAND_bytes"));
  return base::Ok();
}

bool ConstantTimeEqual(base::ByteView a, base::ByteView b) {
  if (a.size() != b.size()) return false;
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
  Pkey priv = rawPrivate(EVP_PKEY_X25519, privateKey);
  if (!priv) return base::Fail(sslError("X25519 private key"));
  Pkey peer = rawPublic(EVP_PKEY_X25519, peerPublicKey);
  if (!peer) return base::Fail(sslError("X25519 peer key"));
  PkeyCtx ctx(EVP_PKEY_CTX_new(priv.get(), nullptr));
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1) {
    return base::Fail(sslError("X25519 derive init"));
  }
  base::SecretBytes secret(kX25519KeySize);
  size_t n = secret.size();
  if (EVP_PKEY_derive(ctx.get(), secret.data(), &n) != 1 || n != secret.size()) {
    return base::Fail(sslError("X25519"));
  }
  static constexpr uint8_t kZero[kX25519KeySize] = {};
  if (ConstantTimeEqual(secret.view(), kZero)) return base::Fail("bad input point: low order point");
  return secret;
}

base::Result<base::Bytes> Ed25519PublicKeyFromSeed(base::ByteView seed) {
  if (seed.size() != kEd25519SeedSize)
    return base::Fail(base::Errorf("bad Ed25519 seed length {}", seed.size()));
  return publicOf(EVP_PKEY_ED25519, seed, "Ed25519 private key");
}

base::Result<base::Bytes> Ed25519Sign(base::ByteView privateKey, base::ByteView message) {
  if (privateKey.size() != kEd25519PrivateKeySize) {
    return base::Fail(base::Errorf("bad Ed25519 private key length {}", privateKey.size()));
  }
  Pkey key = rawPrivate(EVP_PKEY_ED25519, privateKey.first(kEd25519SeedSize));
  if (!key) return base::Fail(sslError("Ed25519 private key"));
  MdCtx md(EVP_MD_CTX_new());
  if (!md || EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    return base::Fail(sslError("EVP_DigestSignInit"));
  }
  base::Bytes sig(kEd25519SignatureSize);
  size_t n = sig.size();
  if (EVP_DigestSign(md.get(), sig.data(), &n, message.data(), message.size()) != 1 || n != sig.size()) {
    return base::Fail(sslError("EVP_DigestSign"));
  }
  return sig;
}

bool Ed25519Verify(base::ByteView publicKey, base::ByteView message, base::ByteView signature) {
  if (publicKey.size() != kEd25519PublicKeySize || signature.size() != kEd25519SignatureSize) return false;
  Pkey key = rawPublic(EVP_PKEY_ED25519, publicKey);
  MdCtx md(EVP_MD_CTX_new());
  bool ok =
      key && md && EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
      EVP_DigestVerify(md.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
  ERR_clear_error();
  return ok;
}

base::Result<base::SecretBytes> HKDFSHA256(base::ByteView ikm, base::ByteView salt, std::string_view info,
                                           size_t length) {
  if (hkdf() == nullptr) return base::Fail(sslError("EVP_KDF_fetch HKDF"));
  KdfCtx ctx(EVP_KDF_CTX_new(hkdf()));
  if (!ctx) return base::Fail(sslError("EVP_KDF_CTX_new"));
  char digest[] = "SHA256";
  OSSL_PARAM params[5];
  int i = 0;
  params[i++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[i++] =
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(ikm.data()), ikm.size());
  if (!salt.empty()) {
    params[i++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<uint8_t*>(salt.data()),
                                                    salt.size());
  }
  params[i++] =
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size());
  params[i] = OSSL_PARAM_construct_end();
  base::SecretBytes out(length);
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) return base::Fail(sslError("HKDF"));
  return out;
}

base::Result<ChaChaAEAD> ChaChaAEAD::New(base::ByteView key) {
  if (key.size() != kChaChaKeySize) return base::Fail("chacha20poly1305: bad key length");
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, key.data(), nullptr) != 1) {
    return base::Fail(sslError("EVP_EncryptInit_ex"));
  }
  return ChaChaAEAD(ctx.release());
}

ChaChaAEAD::ChaChaAEAD(ChaChaAEAD&& o) noexcept : ctx_(std::exchange(o.ctx_, nullptr)) {}

ChaChaAEAD& ChaChaAEAD::operator=(ChaChaAEAD&& o) noexcept {
  if (this != &o) {
    EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(ctx_));
    ctx_ = std::exchange(o.ctx_, nullptr);
  }
  return *this;
}

// EVP_CIPHER_CTX_free wipes the key schedule.
ChaChaAEAD::~ChaChaAEAD() { EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(ctx_)); }

base::Result<base::Bytes> ChaChaAEAD::Seal(base::ByteView nonce, base::ByteView plaintext) {
  auto* ctx = static_cast<EVP_CIPHER_CTX*>(ctx_);
  if (ctx == nullptr) return base::Fail("chacha20poly1305: no key");
  if (nonce.size() != kChaChaNonceSize) return base::Fail("chacha20poly1305: bad nonce length");
  base::Bytes out(plaintext.size() + kChaChaTagSize);
  int n = 0, fin = 0;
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
  if (sealed.size() < kChaChaTagSize) return base::Fail("chacha20poly1305: message authentication failed");
  size_t textLen = sealed.size() - kChaChaTagSize;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx ||
      EVP_DecryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, key.data(), nonce.data()) != 1) {
    return base::Fail(sslError("EVP_DecryptInit_ex"));
  }
  base::SecretBytes out(textLen);
  int n = 0, fin = 0;
  uint8_t tag[kChaChaTagSize];
  std::memcpy(tag, sealed.data() + textLen, sizeof tag);
  bool ok = EVP_DecryptUpdate(ctx.get(), out.data(), &n, sealed.data(), int(textLen)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, int(sizeof tag), tag) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), out.data() + n, &fin) == 1;
  ERR_clear_error();
  if (!ok) return base::Fail("chacha20poly1305: message authentication failed");
  return out;
}

std::array<uint8_t, kHMACSHA256Size> HMACSHA256(base::ByteView key,
                                                std::initializer_list<base::ByteView> parts) {
  size_t total = 0;
  for (auto p : parts) total += p.size();
  base::SecretBytes data(total);
  size_t at = 0;
  for (auto p : parts) {
    if (!p.empty()) std::memcpy(data.data() + at, p.data(), p.size());
    at += p.size();
  }
  std::array<uint8_t, kHMACSHA256Size> mac{};
  unsigned len = 0;
  HMAC(EVP_sha256(), key.data(), int(key.size()), data.data(), data.size(), mac.data(), &len);
  return mac;
}

}  // namespace kavrin::keyexchange
