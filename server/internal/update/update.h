// Package update: whether a newer release exists, what it consists of, and
// the hand-over of its installer.
//
// The read side fetches the release manifest and its detached signature from
// the update server, verifies the signature against the verification keys
// built into the program, checks the manifest's age and every address in it,
// and orders version texts. The hand-over side downloads the installer with
// its size and digest verified, decides whether the installer must touch the
// drivers, and starts a script that waits for this process to end, runs the
// installer and starts the new version.
//
// Nothing here is cached or shared: a Checker is not changed after it is
// made, and every call works on its arguments on the caller's thread, so any
// thread may use any of it at once.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/error.h"
#include "server/internal/update/http.h"

namespace kavrin::update {

// Largest manifest or signature body.
inline constexpr int64_t maxManifestBytes = 65536;
// The default client's limit for one whole request.
inline constexpr base::Duration requestTimeout = std::chrono::seconds(15);
inline constexpr base::Duration maxAge = std::chrono::hours(24 * 30);
inline constexpr base::Duration futureSkew = std::chrono::hours(1);
// Largest installer (200 MiB).
inline constexpr int64_t maxArtifactBytes = 209715200;

// Put in front of the manifest's bytes before signing and verifying; the
// release signing tool uses the same 19 bytes.
inline constexpr std::string_view signatureLabel = "kavrin manifest v01";
static_assert(signatureLabel.size() == 19);

// The artifact this build installs.
#if defined(_WIN32)
inline constexpr std::string_view platformKey = "windows-amd64";
#else
inline constexpr std::string_view platformKey = "linux-amd64";
#endif

// The environment variable that points a check at another manifest (a
// rehearsal of a release).
inline constexpr const char* kURLVariable = "ZEMBLAR_UPDATE_URL";

inline const base::Sentinel ErrStale{"manifest is stale"};

struct Artifact {
  std::string URL;
  // 64 hexadecimal characters; surrounding blanks allowed.
  std::string SHA256;
  int64_t Size = 0;

  bool operator==(const Artifact&) const = default;
};

struct Manifest {
  // None: the manifest left it out (the zero time, which is always stale).
  std::optional<base::WallTime> Generated;
  // The zone offset "generated" was written with, in seconds east of UTC.
  int GeneratedZone = 0;
  std::string Version;
  bool Security = false;
  std::string NotesURL;
  std::string Summary;
  // Driver name ("vmulti", "vigem") to the version the installer ships.
  std::map<std::string, std::string> Drivers;
  // By platform ("windows-amd64", "linux-amd64").
  std::map<std::string, Artifact> Artifacts;

  bool operator==(const Manifest&) const = default;
};

// Fetches and verifies manifests; not changed after it is made.
struct Checker {
  std::string ManifestURL;
  std::string SignatureURL;
  // Unpadded base64url texts of 32-byte Ed25519 public keys, tried in order.
  std::vector<std::string> Keys;
  // None: a new client whose whole request is limited to requestTimeout.
  std::shared_ptr<Client> HTTP;
  // None: the wall clock.
  std::function<base::WallTime()> Now;

  // The verified manifest. `st` bounds both requests.
  base::Result<Manifest> Check(std::stop_token st) const;
};

// A checker with this build's server addresses and verification keys, or
// the addresses that ZEMBLAR_UPDATE_URL names (logged, since it is meant only
// for rehearsals). With neither, the addresses stay empty and a check fails
// without a request.
Checker Default();
// Whether there is a server to ask: this build names one, or the environment
// variable does. Without one, updates are not offered at all.
bool Offered();
// The same with the environment variable's value and the build's host given.
bool offeredWith(const char* envValue, std::string_view host);
// The same with the environment variable's value given.
Checker defaultWith(const char* envValue, std::string_view host, std::vector<std::string> keys);

// Verifies `signature` (unpadded base64url) over the label and `body` with
// the first key that verifies, decodes the manifest and checks its age and
// addresses against `now`.
base::Result<Manifest> Parse(base::ByteView body, std::string_view signature,
                             const std::vector<std::string>& keys, base::WallTime now);

// -1, 0 or 1; a text that does not parse is older than one that does.
int Compare(std::string_view a, std::string_view b);
// Whether `offered` parses, `running` parses, and `offered` is the newer.
bool Newer(std::string_view running, std::string_view offered);

// ---- Internals, exposed for tests ----

struct version {
  uint64_t major = 0, minor = 0, patch = 0, commits = 0;
  auto operator<=>(const version&) const = default;
};
std::optional<version> parseVersion(std::string_view text);

// The scheme (lower-cased), host and path of an absolute or relative URL.
struct parsedURL {
  std::string scheme;
  std::string host;
  std::string path;
};
base::Result<parsedURL> parseURL(std::string_view raw);
// An https address with a host, or the error saying why not.
base::Result<void> checkHTTPS(std::string_view raw);

// GETs `url` into at most maxManifestBytes bytes.
base::Result<base::Bytes> fetch(Client& c, const std::string& url, std::stop_token st);

// ---- Download and hand-off ----

// Downloads `url` into a new file in `folder` named "kavrin-update-", a
// random number and the address's extension, verifying `size` and the
// SHA-256 digest `sha256`; returns its path. A failure leaves no file. With
// no client, one without a time limit of its own (`st` bounds the transfer).
base::Result<std::filesystem::path> Download(std::stop_token st, Client* c, const std::string& url,
                                             std::string_view sha256, int64_t size,
                                             const std::filesystem::path& folder);

// The address's file extension when it is a dot and one to four letters or
// digits; else empty.
std::string safeExt(std::string_view url);

// Reads the installed version of one driver; empty when it is not installed.
using VersionReader = std::function<base::Result<std::string>()>;
using VersionReaders = std::map<std::string, VersionReader, std::less<>>;
// "vmulti" and "vigem" to the readers of their installed versions.
const VersionReaders& driverVersionReaders();

struct driverChoice {
  bool skip = false;  // the installer may leave the drivers alone
  std::string reason;
};
// Whether the installer may leave the drivers alone, and why.
driverChoice skipDrivers(const Manifest& m, const VersionReaders& readers = driverVersionReaders());

// This process as the hand-off script knows it.
struct processIdentity {
  int64_t pid = 0;
  // Linux: the start time of /proc/<pid>/stat, so that a later process with
  // the same number is not mistaken for this one. Unused on Windows.
  uint64_t startTime = 0;
};
// This process's identity.
base::Result<processIdentity> selfIdentity();

// How the Linux script waits: `looks` checks with `pause` (a sleep(1)
// argument) between them.
struct scriptWait {
  int looks = 60;
  std::string pause = "1";
};

// The hand-off script: waits for `self` to end, runs the installer, starts
// `exe` in the tray and removes the installer, itself and its folder; when
// `self` is still running at the last look it removes them without
// installing. Fails for a path that cannot be written into the script safely.
base::Result<std::string> updateScript(const processIdentity& self, const std::filesystem::path& installer,
                                       const std::filesystem::path& exe, bool skipDrivers,
                                       const scriptWait& wait = {});

// The script's file name in the installer's folder.
inline constexpr const char* windowsScriptName = "kavrin-update.cmd";
inline constexpr const char* linuxScriptName = "kavrin-update.sh";
#if defined(_WIN32)
inline constexpr const char* scriptName = windowsScriptName;
#else
inline constexpr const char* scriptName = linuxScriptName;
#endif

// What apply reaches outside through; the defaults are the real effects.
struct applyEnv {
  VersionReaders readers = driverVersionReaders();
  std::function<base::Result<processIdentity>()> self = selfIdentity;
  std::function<base::Result<std::filesystem::path>()> executable;
  // Starts the script detached from this process; empty: the real start.
  std::function<base::Result<void>(const std::filesystem::path& script)> start;
  scriptWait wait;
};

// Writes the hand-off script next to `installer` and starts it; the caller
// quits right after.
base::Result<void> apply(const std::filesystem::path& installer, const struct Manifest& m,
                         const applyEnv& env = {});

// Makes a new private folder "kavrin-update-..." in the temporary folder.
base::Result<std::filesystem::path> makeWorkDir();

}  // namespace kavrin::update
