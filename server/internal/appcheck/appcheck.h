// Package appcheck: recognises a drawing application that is set up so that
// the pen this server injects cannot reach it as a tablet, by reading the
// application's own settings file when it comes to the foreground.
//
// Inspect may be called from any thread; a Checker's lock guards only the
// set of processes already inspected.
#pragma once

#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/error.h"

namespace kavrin::appcheck {

enum Verdict : int {
  VerdictUnknown = 0,  // the settings could not be read
  VerdictOK = 1,
  VerdictBlocked = 2,  // the pen cannot reach the application as a tablet
};

struct Finding {
  std::string AppID;  // the identity inspected, as the caller passed it
  std::string App;    // display name
  appcheck::Verdict Verdict = VerdictUnknown;
  std::string Remedy;  // empty unless Verdict is VerdictBlocked

  bool operator==(const Finding&) const = default;
};

// Opens a settings file for reading; the stream is closed when it is dropped.
using Opener = std::function<base::Result<std::unique_ptr<std::istream>>(const std::string& path)>;
// The checker's own Opener: the file, read-only.
base::Result<std::unique_ptr<std::istream>> OpenReadOnly(const std::string& path);

// The number of remembered processes at which the memory starts afresh.
inline constexpr size_t maxSeenPIDs = 256;

// One application the checker knows: its identities (compared without
// regard to case), where its settings file is, the verdict on the file's
// contents and the finding for a verdict.
struct Check {
  std::vector<std::string_view> AppIDs;
  std::function<std::optional<std::string>()> ConfigPath;
  std::function<appcheck::Verdict(std::istream*)> Judge;
  std::function<Finding(const std::string& appID, appcheck::Verdict)> Describe;
};

// Krita, whose pointer-input setting decides whether it sees the pen.
Check KritaCheck();
// The applications checked on this platform: Krita where its pointer-input
// setting matters (kritaPointerInputApplies), else none.
std::vector<Check> PlatformChecks();

class Checker {
 public:
  Checker() = default;
  // `open` replaces opening the file read-only, `checks` this platform's
  // applications (for tests).
  explicit Checker(Opener open) : open_(std::move(open)) {}
  Checker(Opener open, std::vector<Check> checks) : open_(std::move(open)), checks_(std::move(checks)) {}

  // True: the user asked not to be told about this application again.
  std::function<bool(const std::string& appID)> Suppressed;

  // A finding when the application is known, not suppressed, its process was
  // not inspected before, and its settings are found blocked. Never fails.
  std::optional<Finding> Inspect(const std::string& appID, uint32_t pid);

 private:
  Opener open_;
  std::vector<Check> checks_ = PlatformChecks();
  std::mutex mu_;
  std::unordered_set<uint32_t> seen_;  // guarded by mu_
};

// Krita's verdict on its settings file's contents (null: unknown). Only the
// settings before the first section count.
appcheck::Verdict KritaVerdict(std::istream* reader);
appcheck::Verdict kritaVerdictWithDefault(std::istream* reader, appcheck::Verdict missingKey);
Finding KritaFinding(const std::string& appID, appcheck::Verdict verdict);
// Where Krita keeps its settings file on this platform, if anywhere.
std::optional<std::string> kritarcPath();

// What the verdict is when the pointer-input key is absent: Krita's own
// default on this platform.
extern const appcheck::Verdict kritaMissingKeyVerdict;
// Whether Krita's pointer-input setting matters on this platform: on
// Windows it chooses between WinTab and Windows Ink; Krita on Linux reads
// the pen through XInput2 whatever it says, so there nothing is checked.
extern const bool kritaPointerInputApplies;

}  // namespace kavrin::appcheck
