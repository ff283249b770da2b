/*
 * Recognises our driver packages in the text of a driver-store listing and decides what an
 * uninstall may remove. The listing becomes blocks of values, and a block counts as ours only when
 * it names the package's INF and the digest of the stored INF is an accepted one. The choice of
 * device nodes is separate and works on plain data. Nothing here changes the system, and the only
 * state kept between calls is two compiled patterns.
 */
#include "server/internal/drvinstall/drvinstall.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <regex>
#include <set>

namespace kavrin::drvinstall {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast matters: tolower is undefined for a negative char, which a byte above 127 can be.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

const std::regex& oemINF() {
  // Compiled once, on the first call, since building a regex is costly.
  static const std::regex re("^oem[0-9]+\\.inf$");
  return re;
}

const std::regex& driverVerRE() {
  static const std::regex re("\\b[0-9]+\\.[0-9]+\\.[0-9]+\\.[0-9]+\\b");
  return re;
}

}  // namespace

std::vector<std::string> shippedDigests(std::string_view infName) {
  struct known {
    std::string_view inf, digest;
  };
  // Filled in by the build from the driver files it was given.
  static constexpr known digests[] = {
      {"vmulti.inf", KAVRIN_VMULTI_INF_SHA256},
      {"ViGEmBus.inf", KAVRIN_VIGEM_INF_SHA256},
  };
  // The INF name must match in exact case here. A digest left empty counts as none, and the empty
  // result makes ourPackages fail.
  for (const known& k : digests) {
    if (k.inf == infName && !k.digest.empty()) return {std::string(k.digest)};
  }
  return {};
}

bool Differs(std::string_view installed, std::string_view shipped) {
  return installed.empty() || installed != shipped;
}

bool storeEntry::has(std::string_view name) const {
  const std::string want = lower(name);
  return std::any_of(values.begin(), values.end(), [&](const std::string& v) { return lower(v) == want; });
}

std::string storeEntry::version() const {
  for (const std::string& v : values) {
    if (std::string found = driverVer(v); !found.empty()) return found;
  }
  return {};
}

std::string driverVer(std::string_view s) {
  std::match_results<std::string_view::const_iterator> m;
  // A date beside the version does not match: "06/21/2006 10.0.19041.1" gives "10.0.19041.1".
  if (!std::regex_search(s.begin(), s.end(), m, driverVerRE())) return {};
  return m.str();
}

bool isOEMINF(std::string_view value) { return std::regex_match(lower(value), oemINF()); }

std::vector<storeEntry> parseEnumDrivers(std::string_view listing) {
  std::vector<storeEntry> out;
  bool inBlock = false;
  while (!listing.empty()) {
    const size_t nl = listing.find('\n');
    // Trimming also takes the '\r' of a CRLF listing, so that a blank line is seen as empty and
    // closes the block.
    const std::string_view line = trim(listing.substr(0, nl));
    listing = nl == std::string_view::npos ? std::string_view() : listing.substr(nl + 1);
    if (line.empty()) {
      inBlock = false;
      continue;
    }
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    // Split at the first colon only; later ones stay in the value.
    const std::string_view value = trim(line.substr(colon + 1));
    if (!inBlock) {
      // Text before the first published name, such as the tool's heading, is passed over. A value
      // "oem12.inf" opens a block, and a following "vmulti.inf" becomes one of its values.
      if (isOEMINF(value)) {
        out.push_back(storeEntry{std::string(value), {}});
        inBlock = true;
      }
      continue;
    }
    out.back().values.emplace_back(value);
  }
  return out;
}

base::Result<std::vector<StorePackage>> ourPackages(const Package& p, std::span<const storeEntry> entries,
                                                    const digestFunc& digestOf) {
  // An error instead of an empty list, so that "cannot tell" is not taken for "none installed".
  if (p.INFDigests.empty()) {
    return base::Fail(base::Error::WithCause(
        fmt::format("{}: no INF digests recorded, so nothing can be identified as ours", p.INFName),
        ErrNoDriverFiles));
  }
  std::set<std::string> wanted;
  for (const std::string& d : p.INFDigests) wanted.insert(lower(trim(d)));
  std::vector<StorePackage> out;
  for (const storeEntry& e : entries) {
    // Tested before the digest, so only INFs with the right original name are read.
    if (!e.has(p.INFName)) continue;
    auto digest = digestOf(e.published);
    if (!digest) continue;  // a stored INF that cannot be read is not ours to judge
    if (wanted.count(lower(*digest)) != 0) out.push_back(StorePackage{e.published, e.version()});
  }
  return out;
}

base::Result<std::string> fileSHA256(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Fail(fmt::format("open {}: cannot read", path.string()));
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(ctx);
    return base::Fail("sha256: cannot start");
  }
  char buf[16384];
  // The last, short read sets the stream's fail state but still delivers bytes; they are hashed
  // before the condition is tested again.
  while (in) {
    in.read(buf, sizeof(buf));
    if (in.gcount() > 0) EVP_DigestUpdate(ctx, buf, static_cast<size_t>(in.gcount()));
  }
  // Reaching the end sets eof and fail but not bad, so bad() singles out a real read error.
  const bool readFailed = in.bad();
  unsigned char md[32];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, md, &len);
  EVP_MD_CTX_free(ctx);
  if (readFailed) return base::Fail(fmt::format("read {}: failed", path.string()));
  std::string hex;
  for (unsigned i = 0; i < len; ++i) hex += fmt::format("{:02x}", md[i]);
  return hex;
}

removalPlan chooseRemoval(std::span<const deviceNode> nodes, bool shared) {
  removalPlan plan;
  bool allOurs = true;
  for (const deviceNode& n : nodes) {
    if (!shared || n.ours) {
      plan.remove.push_back(n.id);
    } else {
      allOurs = false;
    }
  }
  // For a shared package with one node of ours and one foreign, only ours is removed, the store
  // package stays and leftSome is true. With no nodes at all a shared package stays too, as
  // nothing shows that it is unused.
  plan.deleteStore = shared ? (!nodes.empty() && allOurs) : true;
  plan.leftSome = plan.remove.size() < nodes.size();
  return plan;
}

}  // namespace kavrin::drvinstall
