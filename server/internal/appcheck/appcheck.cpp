/*
 * Finds the check whose identities include the given application, reads that application's
 * settings file and yields a finding only when the verdict is blocked. Inspect orders its tests so
 * that the file is opened last, after identity, suppression and the memory of processes. The Krita
 * functions fill one row of the table it searches, and their verdict comes from scanning the file
 * through readLine until the key, a section or the end. A missing path, a failed open or an
 * unknown verdict all end as no finding.
 */
#include "server/internal/appcheck/appcheck.h"

#include <fstream>
#include <vector>

#include "base/text.h"

namespace kavrin::appcheck {
namespace {

// Lines longer than this end the reading as a failure.
constexpr size_t maxLineBytes = 1 << 20;

char lowerASCII(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (lowerASCII(a[i]) != lowerASCII(b[i])) return false;
  }
  return true;
}

enum class lineResult { kLine, kEnd, kFailed };

// One line without its terminator, at most maxLineBytes long.
lineResult readLine(std::istream& in, std::string& line) {
  line.clear();
  std::streambuf* buf = in.rdbuf();
  if (buf == nullptr) return lineResult::kFailed;
  bool any = false;
  for (;;) {
    int c = buf->sbumpc();
    // A last line without a newline is still delivered; the call after it reports kEnd.
    if (c == std::char_traits<char>::eof()) return any ? lineResult::kLine : lineResult::kEnd;
    any = true;
    if (c == '\n') return lineResult::kLine;
    // Tested after the newline, so exactly 1048576 bytes and then '\n' still pass, while one more
    // byte fails.
    if (line.size() == maxLineBytes) return lineResult::kFailed;
    line.push_back(char(c));
  }
}

}  // namespace

base::Result<std::unique_ptr<std::istream>> OpenReadOnly(const std::string& path) {
  auto f = std::make_unique<std::ifstream>(path, std::ios::in | std::ios::binary);
  if (!f->is_open()) return base::Fail(base::Errorf("open {}", path));
  return std::unique_ptr<std::istream>(std::move(f));
}

std::optional<Finding> Checker::Inspect(const std::string& appID, uint32_t pid) {
  if (appID.empty()) return std::nullopt;
  const Check* row = nullptr;
  for (const Check& c : checks_) {
    for (std::string_view id : c.AppIDs) {
      if (equalFoldASCII(id, appID)) {
        row = &c;
        break;
      }
    }
    if (row != nullptr) break;
  }
  if (row == nullptr) return std::nullopt;
  if (Suppressed && Suppressed(appID)) return std::nullopt;
  if (pid != 0) {
    // The lock ends with this block, so no file is read under it. The pid is stored before the
    // reading, so a process whose file fails to open is not tried again.
    std::lock_guard lock(mu_);
    if (seen_.contains(pid)) return std::nullopt;
    if (seen_.size() >= maxSeenPIDs) seen_.clear();
    seen_.insert(pid);
  }
  std::optional<std::string> path = row->ConfigPath();
  if (!path) return std::nullopt;
  auto file = open_ ? open_(*path) : OpenReadOnly(*path);
  if (!file || !*file) return std::nullopt;
  const appcheck::Verdict v = row->Judge(file->get());
  if (v != VerdictBlocked) return std::nullopt;
  return row->Describe(appID, VerdictBlocked);
}

Check KritaCheck() { return {{"krita", "krita.exe"}, kritarcPath, KritaVerdict, KritaFinding}; }

std::vector<Check> PlatformChecks() {
  if (!kritaPointerInputApplies) return {};
  return {KritaCheck()};
}

appcheck::Verdict KritaVerdict(std::istream* reader) {
  return kritaVerdictWithDefault(reader, kritaMissingKeyVerdict);
}

appcheck::Verdict kritaVerdictWithDefault(std::istream* reader, appcheck::Verdict missingKey) {
  if (reader == nullptr) return VerdictUnknown;
  std::string raw;
  lineResult r;
  while ((r = readLine(*reader, raw)) == lineResult::kLine) {
    std::string_view line = base::TrimASCIISpace(raw);
    if (line.empty() || line.starts_with('#')) continue;
    // Only the settings before the first section are Krita's general ones.
    if (line.starts_with('[')) break;
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    // Split at the first '=', so "useWin8PointerInput=true=1" has the value "true=1" and counts as
    // blocked. The first matching line decides.
    if (!equalFoldASCII(base::TrimASCIISpace(line.substr(0, eq)), "useWin8PointerInput")) continue;
    return equalFoldASCII(base::TrimASCIISpace(line.substr(eq + 1)), "true") ? VerdictOK : VerdictBlocked;
  }
  // Stopping at a section leaves r at kLine, so that case gets missingKey just as a normal end
  // does.
  if (r == lineResult::kFailed || reader->bad()) return VerdictUnknown;
  return missingKey;
}

Finding KritaFinding(const std::string& appID, appcheck::Verdict verdict) {
  Finding f{appID, "Krita", verdict, ""};
  if (verdict == VerdictBlocked) {
    f.Remedy =
        "Krita is set to use WinTab, which cannot see kavrin's pen. In Krita, open Settings \u2192 Configure "
        "Krita \u2192 Tablet settings and choose \u201cWindows 8+ Pointer Input (Windows Ink)\u201d, then "
        "restart "
        "Krita.";
  }
  return f;
}

}  // namespace kavrin::appcheck
