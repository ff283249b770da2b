// Feeds arbitrary bytes to the update check's parsers: the manifest (signed
// here with a key of the run, so that every input reaches the decoding and
// the checks behind the signature), the address parser and version texts.
// Whatever comes back, an error or a manifest, must come without a crash.
// A manifest that passes holds only https addresses and a version.
#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/text.h"
#include "server/internal/update/update.h"

namespace update = kavrin::update;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

struct signer {
  signer() {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(ctx);
    EVP_PKEY_keygen(ctx, &key);
    EVP_PKEY_CTX_free(ctx);
    base::Bytes raw(32);
    size_t n = raw.size();
    EVP_PKEY_get_raw_public_key(key, raw.data(), &n);
    pub = base::Base64URLEncode(raw);
  }
  std::string sign(std::string_view body) const {
    std::string msg = std::string(update::signatureLabel) + std::string(body);
    base::Bytes sig(64);
    size_t n = sig.size();
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key);
    EVP_DigestSign(ctx, sig.data(), &n, reinterpret_cast<const uint8_t*>(msg.data()), msg.size());
    EVP_MD_CTX_free(ctx);
    return base::Base64URLEncode(sig);
  }
  EVP_PKEY* key = nullptr;
  std::string pub;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const signer s;
  static const base::WallTime now = *base::ParseRFC3339("2026-01-02T03:04:05Z");
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto m = update::Parse(base::ByteView(data, size), s.sign(text), {s.pub}, now);
  if (m) {
    check(!m->Version.empty());
    if (!m->NotesURL.empty()) check(update::checkHTTPS(m->NotesURL).has_value());
    for (const auto& [name, a] : m->Artifacts) check(update::checkHTTPS(a.URL).has_value());
  }
  // The same bytes with the signature of other bytes never pass.
  check(!update::Parse(base::ByteView(data, size), s.sign(std::string(text) + "x"), {s.pub}, now));

  (void)update::checkHTTPS(text);
  const std::string ext = update::safeExt(text);
  check(ext.empty() || (ext.size() >= 2 && ext.size() <= 5 && ext[0] == '.'));
  if (auto v = update::parseVersion(text)) check(update::Compare(text, text) == 0);
  (void)update::Newer(text, "1.0.0");
  return 0;
}
