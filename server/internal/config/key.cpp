/*
 * Gives Manager its Ed25519 private key, from a seed kept as Base64URL text beside the config
 * file, or from a new random seed when that file is missing or damaged. Only the seed is stored;
 * privateKeyFromSeed derives the public half on both paths. A new seed is written to a temporary
 * file, restricted to its owner and then renamed, so a failed write leaves no partial key under
 * the final name. The path, file system and random source in Manager must be set before the load.
 */
#include "server/internal/config/key.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <memory>

#include "base/log.h"
#include "base/text.h"
#include "server/internal/config/codec.h"
#include "server/internal/config/config.h"
#include "server/internal/config/fs.h"

namespace kavrin::config {
namespace {

constexpr std::string_view kKeyFileName = "server_key";
constexpr uint32_t kKeyFilePerm = 0600;

// Reports the oldest error in the thread's OpenSSL queue and drops the rest, so a later failure is
// not blamed on a stale entry.
base::Error opensslError(std::string_view what) {
  char buf[256] = "unknown error";
  if (const unsigned long code = ERR_get_error(); code != 0) ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  return base::Errorf("{}: {}", what, buf);
}

std::string keyPathFor(const std::string& configPath) {
  return parentDir(configPath) + kPathSeparator + std::string(kKeyFileName);
}

}  // namespace

base::Result<base::SecretBytes> privateKeyFromSeed(base::ByteView seed) {
  if (seed.size() != kSeedSize)
    return base::Fail(base::Errorf("seed is {} bytes, want {}", seed.size(), kSeedSize));
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()), &EVP_PKEY_free);
  if (!pkey) return base::Fail(opensslError("ed25519 key"));
  base::SecretBytes key(kPrivateKeySize);
  std::copy(seed.begin(), seed.end(), key.data());
  size_t publicSize = kPublicKeySize;
  // publicSize goes in as the room left after the seed and comes back as the length written.
  if (EVP_PKEY_get_raw_public_key(pkey.get(), key.data() + kSeedSize, &publicSize) != 1 ||
      publicSize != kPublicKeySize) {
    return base::Fail(opensslError("ed25519 public key"));
  }
  return key;
}

base::Result<void> Manager::loadOrCreateServerKey() {
  const std::string path = keyPathFor(path_);
  auto text = fs_->ReadFile(path);
  if (text) {
    auto seed = base::Base64URLDecode(trimSpace(*text));
    base::Wipe(text->data(), text->size());
    base::SecretBytes secret(seed ? base::ByteView(*seed) : base::ByteView());
    if (seed) base::Wipe(seed->data(), seed->size());
    // Text that decodes to the wrong length, say 31 bytes, counts as damaged just like text that
    // does not decode.
    if (seed && secret.size() == kSeedSize) {
      auto key = privateKeyFromSeed(secret.view());
      if (!key) return base::Fail(key.error());
      serverKey_ = std::move(*key);
      return base::Ok();
    }
    // Damaged: keep it beside the new key rather than losing it.
    std::vector<base::log::Attr> attrs{{"path", path}};
    if (!seed) attrs.emplace_back("error", seed.error());
    base::log::Log(
        base::log::Level::kWarn,
        "config: corrupted server key file, backing up and regenerating; paired devices must re-pair",
        std::move(attrs));
    // Without a backup the load stops here, because the final rename below would replace the
    // damaged file.
    if (auto r = fs_->Rename(path, path + ".bak"); !r) {
      return base::Fail(base::Wrap("backup corrupted server key", r.error()));
    }
  } else if (!base::Is(text.error(), ErrNotExist)) {
    // Only a missing file leads to a new key; after another read error the stored identity may
    // still be intact.
    return base::Fail(base::Wrap("read server key", text.error()));
  }

  base::SecretBytes seed(kSeedSize);
  if (auto r = random_(std::span<uint8_t>(seed.data(), seed.size())); !r) {
    return base::Fail(base::Wrap("generate server key", r.error()));
  }
  auto key = privateKeyFromSeed(seed.view());
  if (!key) return base::Fail(base::Wrap("generate server key", key.error()));
  serverKey_ = std::move(*key);

  std::string encoded = base::Base64URLEncode(seed.view()) + "\n";
  const std::string tmp = path + ".tmp";
  auto written = writeFileSync(*fs_, tmp, encoded, kKeyFilePerm);
  base::Wipe(encoded.data(), encoded.size());
  if (!written) {
    (void)fs_->Remove(tmp);
    return base::Fail(base::Wrap("write server key", written.error()));
  }
  // Done before the rename, so the key is already restricted when it appears under its final name.
  if (auto r = fs_->SetOwnerOnly(tmp, false); !r) {
    (void)fs_->Remove(tmp);
    return base::Fail(base::Wrap("set server key permissions", r.error()));
  }
  if (auto r = fs_->Rename(tmp, path); !r) {
    (void)fs_->Remove(tmp);
    return base::Fail(base::Wrap("rename server key", r.error()));
  }
  (void)fs_->SyncDir(parentDir(path));
  base::log::Info("config: generated server identity key", {{"path", path}});
  return base::Ok();
}

}  // namespace kavrin::config
