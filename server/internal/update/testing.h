// Test helpers: release-signing keys made at test time, and manifests
// signed with them as the release tool signs them.
#pragma once

#include <openssl/evp.h>

#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/text.h"
#include "server/internal/update/update.h"

namespace kavrin::update::testing {

class signingKey {
 public:
  signingKey() {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(ctx);
    EVP_PKEY_keygen(ctx, &key_);
    EVP_PKEY_CTX_free(ctx);
  }
  ~signingKey() { EVP_PKEY_free(key_); }
  signingKey(const signingKey&) = delete;
  signingKey& operator=(const signingKey&) = delete;

  // The public key as the program holds it.
  std::string pub() const {
    base::Bytes raw(32);
    size_t n = raw.size();
    EVP_PKEY_get_raw_public_key(key_, raw.data(), &n);
    return base::Base64URLEncode(raw);
  }
  // The signature text over the label and `body`.
  std::string sign(std::string_view body) const {
    std::string msg = std::string(signatureLabel) + std::string(body);
    base::Bytes sig(64);
    size_t n = sig.size();
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_);
    EVP_DigestSign(ctx, sig.data(), &n, reinterpret_cast<const uint8_t*>(msg.data()), msg.size());
    EVP_MD_CTX_free(ctx);
    return base::Base64URLEncode(sig);
  }

 private:
  EVP_PKEY* key_ = nullptr;
};

inline base::ByteView bytesOf(std::string_view s) {
  return base::ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

}  // namespace kavrin::update::testing
