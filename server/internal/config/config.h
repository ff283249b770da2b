// The configuration store: the server's lasting state.
//
// One Manager per process, made by Load at start-up and shared by reference
// until the process ends. It holds the server's identity (server_id, friendly
// name, Ed25519 key), its network settings, the paired devices with their
// public keys and hello tokens, the gesture mappings and the user's interface
// and update preferences. Two files in the settings folder hold the state:
// "server.json" (everything but the key) and "server_key" (the Ed25519 seed).
// Every write is durable (temporary file, flush, rename) and owner-only.
//
// A change of a device's hello tokens alone (UpdateHelloTokens) is durable
// through a third file instead, the spend log "server.spends" (spendlog.h):
// one record appended and flushed. "server.json" keeps the tokens it had
// until a save folds the log into it: Load does, before anything else runs;
// a save does when the log has grown past kSpendLogFoldSize, Compact (at the
// shell's orderly stop) and the store's destructor make one. Until then the store's state on disk is
// "server.json" with the log's records applied. After a failed append (or a
// log that could not be removed once folded) token changes save the whole
// file, until a save has folded the log, so no record is ever written after
// one that may be torn.
//
// Concurrency: safe for concurrent use. Readers (Get, ServerKey,
// ServerPublicKey, GetDevice, GetGestureMapping) share one read-write lock and
// get deep copies; every setter changes the record under it exclusively, then
// returns only once a durable write of the whole file that holds its change
// has completed, up to its rename and the folder's flush after it. Setters
// that arrive while a write prepares share the next single write (one flush
// for all of them).
//
// A write goes through two steps, each taken by one write at a time: it
// prepares (encodes the record, writes a temporary file and flushes it), then
// publishes (renames that file over "server.json" and flushes the folder).
// While one write publishes, the next one already prepares, in a temporary
// file of its own ("server.json.tmp", or "server.json.1.tmp" when the
// publishing write has that one); it renames only once the earlier write's
// rename and folder flush have finished. Writes publish in the order they
// encoded the record, so the file never goes back to older data.
//
// A failed write fails every setter that waited on it and no other, and
// leaves the file as it was. A later write was encoded after every change an
// earlier one holds, so it still publishes when the earlier one failed: when
// it succeeds, the file is as new as the record was when it was encoded.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/error.h"

namespace kavrin::config {

class FileSystem;
class WritableFile;
struct Spend;

inline constexpr int DefaultMaxConnections = 3;
inline constexpr int MinMaxConnections = 1;
inline constexpr int MaxConnectionsCap = 16;
inline constexpr size_t MaxFriendlyNameLength = 64;  // code points
inline constexpr int DefaultTypeKeyDelayMS = 2;
inline constexpr int MinTypeKeyDelayMS = 1;
inline constexpr int MaxTypeKeyDelayMS = 50;
inline constexpr int DefaultPort = 4444;
// A spend log this long is folded into "server.json" by the next append's
// caller (a spend record is about 500 bytes).
inline constexpr size_t kSpendLogFoldSize = 64 * 1024;

// Sizes of the key material kept for the server and the devices.
inline constexpr size_t kSeedSize = 32;        // Ed25519 seed
inline constexpr size_t kPublicKeySize = 32;   // Ed25519 public key
inline constexpr size_t kPrivateKeySize = 64;  // seed followed by the public key

// One paired device.
struct Device {
  std::string DeviceID;  // 16 bytes as unpadded base64url
  std::string Name;
  std::string PublicKey;                 // Ed25519 public key as unpadded base64url; may be empty
  std::string LastSeen;                  // RFC 3339 text as the writer gave it; empty until first seen
  std::vector<std::string> HelloTokens;  // unspent one-time tokens, unpadded base64url

  bool operator==(const Device&) const = default;
};

// A multi-finger swipe and the key chord it plays.
struct GestureMapping {
  uint8_t Fingers = 0;
  uint8_t Direction = 0;       // 0 up, 1 down, 2 left, 3 right
  std::vector<uint16_t> Keys;  // Linux input key codes, pressed in order

  bool operator==(const GestureMapping&) const = default;
};

// The record behind "server.json"; members in file order.
struct Config {
  std::string ServerID;
  std::string FriendlyName;
  int Port = 0;
  int MaxConnections = 0;
  bool AutoStart = false;
  std::vector<Device> Devices;
  std::vector<GestureMapping> GestureMappings;
  std::string CosmicDisplayMap;
  std::string CaptureDisplay;
  std::optional<bool> SuppressNativeVKB;
  std::string ThemeMode;
  std::optional<bool> TextInjection;
  std::optional<int> TypeKeyDelayMS;
  std::string FirewallAskedFor;
  std::vector<std::string> SuppressedAppNotices;
  std::optional<bool> UpdateCheck;
  bool UpdateAutoApply = false;
  // Empty means never (the zero time, written "0001-01-01T00:00:00Z").
  std::optional<base::WallTime> LastUpdateCheck;
  std::string LatestVersion;

  // The pause between typed keystrokes in milliseconds: 2 when unset, else
  // the stored value limited to 1..50.
  int TypeKeyDelay() const;

  bool operator==(const Config&) const = default;
};

// The four default three-finger gestures.
std::vector<GestureMapping> defaultGestureMappings();

// Fills a buffer from the cryptographic random source.
using RandomSource = std::function<base::Result<void>(std::span<uint8_t>)>;
// The computer's host name.
using HostNameSource = std::function<base::Result<std::string>()>;

class Manager;
// Given the new store before anything is read.
using Option = std::function<void(Manager&)>;

// Uses this "server.json" path instead of the settings folder's.
Option WithPath(std::string path);
// Replaces the file operations (tests inject failures); the file system must
// outlive the store.
Option WithFileSystem(FileSystem& fs);
// Replaces the random source (tests make identities deterministic).
Option WithRandom(RandomSource random);
// Replaces the host-name lookup behind the default friendly name.
Option WithHostName(HostNameSource hostName);
// Replaces the store's clock; it must outlive the store. Nothing the store
// does is timed at present.
Option WithClock(base::Clock& clock);

// Opens or creates the whole configuration: the settings folder, the server
// key and "server.json". A damaged file is moved aside with ".bak" and
// replaced by defaults.
base::Result<std::unique_ptr<Manager>> Load(std::vector<Option> options = {});

// The settings folder: $XDG_CONFIG_HOME/kavrin (default ~/.config/kavrin) on
// Linux, %APPDATA%\kavrin on Windows.
base::Result<std::string> ConfigDir();

// The theme_mode of "server.json" in `folder`, without locking or changing
// anything; empty when the file cannot be read or is not valid.
std::string ReadThemeMode(const std::string& folder);

// Decodes a device's public_key text; exactly 32 bytes or an error.
base::Result<base::Bytes> DecodeDeviceKey(std::string_view publicKey);

// The name unchanged when it has at most 64 code points, else its first 64.
std::string ClampFriendlyName(std::string_view name);

// 0 or less becomes 1, above 50 becomes 50.
int ClampTypeKeyDelay(int ms);

class Manager {
 public:
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;
  ~Manager();

  // An independent deep copy of the whole record.
  Config Get() const;
  // The 64-byte Ed25519 private key (seed, then public key). Fixed after
  // Load; the view stays valid for the store's life and must not be written.
  base::ByteView ServerKey() const;
  // The public half as unpadded base64url (43 characters).
  std::string ServerPublicKey() const;
  // A copy of the first record with this device_id.
  std::optional<Device> GetDevice(std::string_view deviceID) const;
  // A copy of the keys of the first mapping for these fingers and direction;
  // empty when none matches.
  std::vector<uint16_t> GetGestureMapping(uint8_t fingers, uint8_t direction) const;

  // Setters store the value, then save the whole file under the lock. A
  // failed save is returned while the new value stays in effect in memory.
  base::Result<void> SetFriendlyName(std::string_view name);
  base::Result<void> SetMaxConnections(int n);
  base::Result<void> SetAutoStart(bool on);
  base::Result<void> SetCosmicDisplayMap(std::string_view outputName);
  base::Result<void> SetCaptureDisplay(std::string_view displayID);
  // Only "light", "dark" or "system"; anything else is refused unsaved.
  base::Result<void> SetThemeMode(std::string_view mode);
  base::Result<void> SetUpdateCheck(bool on);
  base::Result<void> SetUpdateAutoApply(bool on);
  base::Result<void> SetLastUpdateCheck(base::WallTime t);
  base::Result<void> SetLatestVersion(std::string_view version);
  base::Result<void> SetSuppressNativeVKB(bool on);
  base::Result<void> SetFirewallAskedFor(std::string_view key);

  // Whether the lower-cased identity is in suppressed_app_notices.
  bool AppNoticeSuppressed(std::string_view appID);
  // Adds the lower-cased identity once; saves only when it was new.
  base::Result<void> SuppressAppNotice(std::string_view appID);

  // Appends the record (no duplicate check) and saves.
  base::Result<void> AddDevice(Device d);
  // Removes every record with this device_id and saves, also when none matched.
  base::Result<void> RemoveDevice(std::string_view deviceID);
  // Runs `change` once on the first record with this device_id, in place,
  // then saves; "device not found: <id>" when there is none. `change` runs
  // under the store's exclusive lock: it must only change the given record
  // and must not call back into the Manager (that would deadlock).
  base::Result<void> UpdateDevice(std::string_view deviceID, const std::function<void(Device&)>& change);
  // Runs `change` once on the hello tokens of the first record with this
  // device_id, under the exclusive lock as UpdateDevice does, and makes the
  // change durable: by a record appended to the spend log and flushed, or,
  // when the tokens were empty before or the log cannot take it, by saving
  // the whole file. "device not found: <id>" when there is no such record.
  base::Result<void> UpdateHelloTokens(std::string_view deviceID,
                                       const std::function<void(std::vector<std::string>&)>& change);

  // Folds the spend log into "server.json" (a save of the whole file that
  // then removes the log), so that the next start reads that file alone;
  // nothing to do without a log. The shell calls it once it has stopped
  // serving devices; the destructor does it too.
  base::Result<void> Compact();

  // The full path of "server.json".
  const std::string& Path() const { return path_; }
  // The full path of the spend log beside it.
  const std::string& SpendLogPath() const { return spendLogPath_; }

 private:
  Manager();

  base::Result<void> loadOrCreateServerKey();
  // Writes the record durably; the caller holds mu_ (or the store is not
  // shared yet) and no other write is in flight. `folderFlushed` as publish.
  base::Result<void> save(bool* folderFlushed = nullptr);
  // Writes this text as "server.json" durably: prepare, then publish.
  base::Result<void> writeConfig(const std::string& data, bool* folderFlushed = nullptr);
  // Writes the text to the temporary file `tmp`, flushes it and makes it
  // owner-only; removes it on failure.
  base::Result<void> prepare(const std::string& tmp, const std::string& data);
  // Renames `tmp` over "server.json" (removing it on failure), then flushes
  // the folder. A failed folder flush does not fail the write, but
  // `folderFlushed` (when given) tells whether the rename is sure to last:
  // only then may the spend log, whose records the file now holds, go.
  base::Result<void> publish(const std::string& tmp, bool* folderFlushed = nullptr);
  // One durable write that waiters share.
  struct Commit;
  // Joins the next write; called with mu_ held exclusively right after a
  // change, so that write is sure to hold it.
  std::shared_ptr<Commit> joinCommit();
  // Waits for the joined write, leading it once no other write prepares;
  // called without mu_.
  base::Result<void> awaitCommit(const std::shared_ptr<Commit>& c);
  base::Result<Config> defaultConfig();
  std::string defaultFriendlyName();
  base::Result<std::string> generateServerID();
  base::Result<Config> handleCorruptedFile(const base::Error& parseError);
  base::Result<void> normalise(Config& cfg, bool& changed);
  // Applies the spend log, if there is one, to cfg_; true when it exists.
  base::Result<bool> replaySpendLog();
  // After Load's save of a replayed log: removes the log, or keeps it and
  // stops appending to it when the save, its folder flush or the removal
  // failed.
  void foldAfterLoad(bool saved);
  // A record appended: the log's generation then, and its number among all
  // appends.
  struct Appended {
    uint64_t gen;
    uint64_t index;
  };
  // Appends the record (mu_ held exclusively, right after the change);
  // nothing when the change must be saved whole instead.
  std::optional<Appended> appendSpend(const Spend& s);
  // Flushes the log up to the record (without mu_); false when it may not
  // be on the disk and a whole save must carry it.
  bool syncSpend(Appended a);
  // After a save that encoded the record when `appended` records had been
  // written has published: removes the log when a fold is due and the save
  // holds every record.
  // With the folder not flushed after the rename, the log stays and nothing
  // is appended to it until a save has folded it.
  void foldSpendLog(uint64_t appended, bool folderFlushed);
  // Saves the whole file, folding the log into it.
  base::Result<void> foldNow();
  // Stores under the exclusive lock and saves.
  base::Result<void> store(const std::function<void(Config&)>& set);

  friend base::Result<std::unique_ptr<Manager>> Load(std::vector<Option> options);
  friend Option WithPath(std::string path);
  friend Option WithFileSystem(FileSystem& fs);
  friend Option WithRandom(RandomSource random);
  friend Option WithHostName(HostNameSource hostName);
  friend Option WithClock(base::Clock& clock);

  mutable std::shared_mutex mu_;
  Config cfg_;  // guarded by mu_

  // Taken after mu_ when both are held.
  std::mutex commitMu_;
  std::condition_variable commitDone_;
  std::shared_ptr<Commit> nextCommit_;  // guarded by commitMu_
  bool preparing_ = false;              // guarded by commitMu_
  // The temporary file of the write that publishes; empty while none does.
  std::string publishing_;  // guarded by commitMu_

  // The spend log. logMu_ is taken after mu_ or syncMu_ when both are held;
  // syncMu_ (one flush of the log at a time) is never taken with mu_; neither
  // is held with commitMu_.
  std::mutex syncMu_;
  std::mutex logMu_;
  // Guarded by logMu_, and closed only under syncMu_ too: open once a record
  // is appended.
  std::unique_ptr<WritableFile> log_;
  uint64_t synced_ = 0;  // guarded by logMu_: appends up to this one are flushed
  bool logNew_ = false;  // guarded by logMu_: created, its name not yet flushed
  size_t logSize_ = 0;   // guarded by logMu_: bytes appended since it was made
  // Appends tried, in all: changed under both mu_ (exclusively) and logMu_,
  // so read under either.
  uint64_t appended_ = 0;
  uint64_t logGen_ = 0;      // guarded by logMu_: grows each time the log is folded away
  bool logBroken_ = false;   // guarded by logMu_: no append until a save has folded the log
  bool foldWanted_ = false;  // guarded by logMu_: the next save folds the log

  // Fixed once Load has finished.
  std::string path_;
  std::string spendLogPath_;
  base::SecretBytes serverKey_;
  FileSystem* fs_;
  RandomSource random_;
  HostNameSource hostName_;
  base::Clock* clock_;
};

}  // namespace kavrin::config
