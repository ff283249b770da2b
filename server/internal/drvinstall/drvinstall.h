// Package drvinstall: installs, identifies and removes the driver packages
// that the program's virtual devices rely on, described by one Package record
// each.
//
// On Windows a package is an INF staged in the driver store and bound to one
// root-enumerated device node that carries the package's hardware ID and,
// when this program made it, an owner mark. On Linux the "driver" is the
// access to the kernel's virtual input devices: a udev rule that gives the
// user at the local seat /dev/uinput and /dev/uhid, and a modules-load entry
// that loads their modules at boot; both files carry an owner mark too.
// Clean-up removes only what carries the mark.
//
// Install and Uninstall need an elevated process; InstalledVersion runs in
// the user's. No locks and no state: each call runs to its end on the
// caller's thread.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "server/internal/elevation/elevation.h"

namespace kavrin::drvinstall {

// One driver package; used by value.
struct Package {
  // Used in messages and as the update check's key.
  std::string Name;
  // Device setup class GUID, "{...}".
  std::string ClassGUID;
  std::string ClassName;
  // Hardware identifier of the root-enumerated device node.
  std::string HardwareID;
  // The INF's file name in the source folder and its original name in the
  // driver store.
  std::string INFName;
  // Accepted SHA-256 digests of the INF, 64 hexadecimal characters.
  std::vector<std::string> INFDigests;
  // The driver may also serve device nodes that other programs made: an
  // uninstall removes only the program's own nodes, and the package only
  // when no other node remains.
  bool Shared = false;
  // Whether the device can be opened once the driver is installed.
  std::function<bool()> Opens;
};

// A driver-store package identified as ours.
struct StorePackage {
  // "oemNN.inf" as the store lists it.
  std::string Published;
  // Four dot-separated numbers, or empty when the listing shows none.
  std::string Version;

  friend bool operator==(const StorePackage&, const StorePackage&) = default;
};

// Stages the package from `sourceDir` (the INF and its companions; unused on
// Linux), keeps one device node bound to it, waits for the system to settle
// and proves that the device opens.
base::Result<void> Install(const Package& p, const std::filesystem::path& sourceDir);
// Removes the device nodes (Linux: files) that are ours and our packages.
base::Result<void> Uninstall(const Package& p);
// The version of our installed package; empty with no error when none.
base::Result<std::string> InstalledVersion(const Package& p);

// Whether the driver serves the user who asked for this run (an elevated
// copy answers for the user who started it, not for itself). Windows: its
// device opens. Linux: our udev rule and modules-load entry are in place and
// every device node they open up opens for that user (by its owner, group
// or the seat's access list); with no asking user (root itself), for root.
bool InstalledFor(const Package& p);

// Whether the drivers must be installed for a release that ships `shipped`
// while `installed` is on this computer: a driver that is not installed at
// all (empty version) differs as much as an older one.
bool Differs(std::string_view installed, std::string_view shipped);

// ---- Driver-store listing (pnputil /enum-drivers) ----

// One package block of the listing.
struct storeEntry {
  std::string published;
  std::vector<std::string> values;

  // A value equal to `name`, ignoring case.
  bool has(std::string_view name) const;
  // The first four-part version number among the values, in order.
  std::string version() const;
};

// The listing's blocks, each opened by a value that names a published INF;
// only the values after the colons are read, so the tool's language does
// not matter.
std::vector<storeEntry> parseEnumDrivers(std::string_view listing);

// The first four-part number ("\b[0-9]+\.[0-9]+\.[0-9]+\.[0-9]+\b") in `s`.
std::string driverVer(std::string_view s);
// Whether `value`, lower-cased, is "oem<digits>.inf".
bool isOEMINF(std::string_view value);

// The digest of a stored INF, or an error when it cannot be read.
using digestFunc = std::function<base::Result<std::string>(const std::string& published)>;

// The entries staged from `p.INFName` whose stored INF has one of
// `p.INFDigests`, in listing order.
base::Result<std::vector<StorePackage>> ourPackages(const Package& p, std::span<const storeEntry> entries,
                                                    const digestFunc& digestOf);

// SHA-256 of a file, 64 lower-case hexadecimal characters.
base::Result<std::string> fileSHA256(const std::filesystem::path& path);

// ---- Uninstall's choice ----

struct deviceNode {
  std::string id;
  bool ours = false;

  friend bool operator==(const deviceNode&, const deviceNode&) = default;
};

struct removalPlan {
  // Instance identities to remove.
  std::vector<std::string> remove;
  // Whether our store packages go too.
  bool deleteStore = false;
  // Some found node stays.
  bool leftSome = false;
};

// A shared package loses only its marked nodes, and its store package only
// when nodes were found and every one was ours; any other loses all nodes
// and its store package.
removalPlan chooseRemoval(std::span<const deviceNode> nodes, bool shared);

// A build that carries no driver files records no INF digests, so it can
// tell no driver-store package as its own: the cause of the errors that say so.
inline const base::Sentinel ErrNoDriverFiles{"this build carries no driver files"};

// The SHA-256 digests of the driver package INF named `infName` that this
// build was given (the KAVRIN_DRIVER_FILES folder of the build); none when it
// was given no driver files.
std::vector<std::string> shippedDigests(std::string_view infName);

// The owner mark's text, the same for every writer and reader.
inline constexpr const char* ownerMarker = "KAVRSV";

#if !defined(_WIN32)
// ---- Linux ----

// What the Linux forms touch, replaceable in tests.
struct linuxSystem {
  // The file system root the files and device nodes are under.
  std::filesystem::path root = "/";
  std::function<bool()> elevated;
  // Runs a tool and gives its exit code and output.
  std::function<base::Result<elevation::ToolResult>(std::span<const std::string> argv)> run;
  // The user the devices are for; none: root itself.
  std::optional<uid_t> user;
  // Whether `user` (none: this process) can open the device node for reading
  // and writing.
  std::function<bool(const std::filesystem::path& node, std::optional<uid_t> user)> canOpen;
};

// Opens the node as `user` would (a child process with that user's ids and
// groups when this one is root) and closes it again.
bool openAs(const std::filesystem::path& node, std::optional<uid_t> user);
std::filesystem::path devicePath(const char* device, const std::filesystem::path& root);
bool usableWith(const Package& p, const linuxSystem& sys);

// The version written into the rule.
inline constexpr const char* ruleVersion = "1.0.0.0";
// The kernel devices the rule opens to the user, and their modules.
inline constexpr const char* accessDevices[] = {"uinput", "uhid"};
// The first line of every file this program writes.
std::string markLine();
std::filesystem::path rulePath(const Package& p, const std::filesystem::path& root);
std::filesystem::path modulesPath(const Package& p, const std::filesystem::path& root);
std::string ruleText();
std::string modulesText();

base::Result<void> installWith(const Package& p, const linuxSystem& sys);
base::Result<void> uninstallWith(const Package& p, const linuxSystem& sys);
base::Result<std::string> installedVersionWith(const Package& p, const linuxSystem& sys);
#endif

}  // namespace kavrin::drvinstall
