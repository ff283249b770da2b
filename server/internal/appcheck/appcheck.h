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

class Checker {
 public:
  Checker() = default;
  // `open` replaces opening the file read-only (for tests).
  explicit Checker(Opener open) : open_(std::move(open)) {}

  // True: the user asked not to be told about this application again.
  std::function<bool(const std::string& appID)> Suppressed;

  // A finding when the application is known, not suppressed, its process was
  // not inspected before, and its settings are found blocked. Never fails.
  std::optional<Finding> Inspect(const std::string& appID, uint32_t pid);

 private:
  Opener open_;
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

}  // namespace kavrin::appcheck
