// The installer's download: size and digest verified on the way to disk.
#include <openssl/evp.h>

#include <string>

#include "base/log.h"
#include "base/text.h"
#include "server/internal/update/platform.h"
#include "server/internal/update/update.h"

namespace kavrin::update {

namespace {

constexpr size_t sha256Size = 32;
// Attempts at a free random file name.
constexpr int downloadNameTries = 10000;

// Takes both letter cases. An odd length or another character gives nullopt, but an empty string
// gives empty bytes, so the caller has to check the length. For "a5" the byte is 10 << 4 | 5 =
// 165.
std::optional<base::Bytes> hexDecode(std::string_view s) {
  if (s.size() % 2 != 0) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  base::Bytes out;
  for (size_t i = 0; i < s.size(); i += 2) {
    const int hi = nibble(s[i]), lo = nibble(s[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(uint8_t(hi << 4 | lo));
  }
  return out;
}

base::Result<std::pair<newFile, std::filesystem::path>> createIn(const std::filesystem::path& folder,
                                                                 const std::string& ext) {
  // Only a name that is taken leads to another try. Other errors, such as a missing folder, end
  // the loop at once, since a new name would not help.
  for (int i = 0; i < downloadNameTries; i++) {
    std::filesystem::path p = folder / fmt::format("kavrin-update-{}{}", randomNumber(), ext);
    bool exists = false;
    auto f = newFile::create(p, exists);
    if (f) return std::make_pair(std::move(*f), p);
    if (!exists) return base::Fail(f.error());
  }
  return base::Fail(base::Errorf("no free file name in {}", folder.string()));
}

// The SHA-256 of what goes by.
class sha256Sum {
 public:
  sha256Sum() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~sha256Sum() { EVP_MD_CTX_free(ctx_); }
  // A copy would free the same context twice.
  sha256Sum(const sha256Sum&) = delete;
  sha256Sum& operator=(const sha256Sum&) = delete;
  void add(base::ByteView b) { EVP_DigestUpdate(ctx_, b.data(), b.size()); }
  // Call it once, after the last add: the final step ends the digest, and the context takes no
  // more data without a new init.
  base::Bytes sum() {
    base::Bytes out(sha256Size);
    unsigned n = 0;
    EVP_DigestFinal_ex(ctx_, out.data(), &n);
    return out;
  }

 private:
  EVP_MD_CTX* ctx_;
};

}  // namespace

base::Result<std::filesystem::path> Download(std::stop_token st, Client* c, const std::string& url,
                                             std::string_view sha256, int64_t size,
                                             const std::filesystem::path& folder) {
  std::shared_ptr<Client> own;
  // own keeps the default client alive until the return; a client passed in stays the caller's.
  if (!c) {
    own = NewClient();
    c = own.get();
  }
  // The URL, size and digest are checked before the file is created, so bad arguments leave
  // nothing on disk.
  if (auto r = checkHTTPS(url); !r) return base::Fail(r.error());
  if (size > maxArtifactBytes || size < 0) {
    return base::Fail(base::Errorf("artifact declares {} bytes, cap is {}", size, maxArtifactBytes));
  }
  auto want = hexDecode(base::TrimASCIISpace(sha256));
  if (!want || want->size() != sha256Size) {
    return base::Fail(base::Errorf("artifact sha256 {} is not a sha-256 digest", base::Quote(sha256)));
  }

  auto created = createIn(folder, safeExt(url));
  if (!created) return base::Fail(created.error());
  // These are references into created, which therefore has to live as long as they are used.
  auto& [file, path] = *created;
  // Every failure from here removes the file.
  auto failed = [&](base::Error e) -> base::Result<std::filesystem::path> {
    // Closed first, since on Windows an open file can block its own removal.
    file.close();
    std::error_code ec;
    std::filesystem::remove(path, ec);
    return base::Fail(std::move(e));
  };

  sha256Sum sum;
  int64_t copied = 0;
  std::optional<base::Error> writeErr;
  // One byte more than declared, so a longer body shows without being stored whole: with size 100
  // the copy stops at 101, and 101 != 100 fails below.
  const int64_t limit = size + 1;
  auto status = c->Get(url, st, [&](base::ByteView b) {
    const size_t take = size_t(std::min<int64_t>(int64_t(b.size()), limit - copied));
    base::ByteView part = b.first(take);
    if (auto r = file.write(part); !r) {
      writeErr = r.error();
      return false;
    }
    sum.add(part);
    copied += int64_t(take);
    return copied < limit;
  });
  if (!status) return failed(status.error());
  if (status->code != 200) return failed(base::Errorf("{}: {}", url, status->line()));
  // Comes before the size check: after a failed write copied falls short, and the size message
  // would hide the disk error.
  if (writeErr) return failed(*writeErr);
  if (copied != size) return failed(base::Errorf("artifact is {} bytes, manifest says {}", copied, size));
  const base::Bytes got = sum.sum();
  if (got != *want) {
    return failed(base::Errorf("artifact sha256 is {}, manifest says {}", base::HexEncode(got),
                               base::HexEncode(*want)));
  }
  if (auto r = file.sync(); !r) return failed(r.error());
  // Linux refuses to run a file that is still open for writing, so the installer must be closed
  // before its path goes out.
  file.close();
  return path;
}

}  // namespace kavrin::update
