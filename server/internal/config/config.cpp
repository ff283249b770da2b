/*
 * Loads, repairs and saves the server's configuration, which a Manager keeps in memory as cfg_
 * under mu_. A setter changes cfg_, joins a shared Commit and waits; one of the waiters writes for
 * them all, through a temporary file and a rename. UpdateHelloTokens normally appends a short
 * record to the spend log instead, and Load applies that log to the record at the next start. mu_
 * is taken before logMu_ and commitMu_, and syncMu_ before logMu_; taking them the other way round
 * could deadlock.
 */
#include "server/internal/config/config.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <algorithm>
#include <mutex>

#include "base/log.h"
#include "base/text.h"
#include "server/internal/config/codec.h"
#include "server/internal/config/fs.h"
#include "server/internal/config/key.h"
#include "server/internal/config/spendlog.h"

namespace kavrin::config {
namespace {

constexpr std::string_view kConfigFileName = "server.json";
constexpr std::string_view kSpendLogFileName = "server.spends";
// Appended to the path for a write's temporary file; the second is for a
// write that prepares while the one before it still publishes in the first.
constexpr std::string_view kTempSuffix = ".tmp";
constexpr std::string_view kOverlapTempSuffix = ".1.tmp";
constexpr std::string_view kFallbackFriendlyName = "kavrin Server";
constexpr std::string_view kDefaultThemeMode = "dark";
constexpr size_t kServerIDSize = 16;
constexpr uint32_t kDirPerm = 0700;
constexpr uint32_t kFilePerm = 0600;

// RAND_bytes succeeds only with 1, so 0 and -1 both count as failure. If OpenSSL has queued no
// error code, the text preset in buf is reported.
base::Result<void> opensslRandom(std::span<uint8_t> out) {
  if (out.empty()) return base::Ok();
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    char buf[256] = "random source failed";
    if (const unsigned long code = ERR_get_error(); code != 0) ERR_error_string_n(code, buf, sizeof buf);
    return base::Fail(base::Error(buf));
  }
  return base::Ok();
}

}  // namespace

// The limits apply on reading and the stored number stays as it is. Only an absent value gives the
// default; a stored 0 is a set value and is clamped.
int Config::TypeKeyDelay() const {
  return TypeKeyDelayMS ? ClampTypeKeyDelay(*TypeKeyDelayMS) : DefaultTypeKeyDelayMS;
}

// Each entry is fingers, direction and keys: {3, 2, {125, 29, 105}} answers three fingers in
// direction 2 with Meta, Ctrl and Left.
std::vector<GestureMapping> defaultGestureMappings() {
  // Linux key codes: 125 KEY_LEFTMETA, 15 KEY_TAB, 32 KEY_D, 29 KEY_LEFTCTRL,
  // 105 KEY_LEFT, 106 KEY_RIGHT.
  return {
      {3, 0, {125, 15}},
      {3, 1, {125, 32}},
      {3, 2, {125, 29, 105}},
      {3, 3, {125, 29, 106}},
  };
}

Option WithPath(std::string path) {
  return [path = std::move(path)](Manager& m) { m.path_ = path; };
}
// Keeps a pointer, so fs must outlive the Manager, whose destructor may still write through it.
Option WithFileSystem(FileSystem& fs) {
  return [&fs](Manager& m) { m.fs_ = &fs; };
}
Option WithRandom(RandomSource random) {
  return [random = std::move(random)](Manager& m) { m.random_ = random; };
}
Option WithHostName(HostNameSource hostName) {
  return [hostName = std::move(hostName)](Manager& m) { m.hostName_ = hostName; };
}
Option WithClock(base::Clock& clock) {
  return [&clock](Manager& m) { m.clock_ = &clock; };
}

base::Result<std::string> ConfigDir() { return platformConfigDir(); }

// Works without a Manager, so nothing is created or repaired. A missing file, invalid JSON and an
// absent theme_mode all give an empty string; the default theme is not filled in.
std::string ReadThemeMode(const std::string& folder) {
  auto text = RealFileSystem().ReadFile(folder + kPathSeparator + std::string(kConfigFileName));
  if (!text) return {};
  auto cfg = decodeConfig(*text);
  if (!cfg) return {};
  return cfg->ThemeMode;
}

base::Result<base::Bytes> DecodeDeviceKey(std::string_view publicKey) {
  auto raw = base::Base64URLDecode(publicKey);
  if (!raw) return base::Fail(base::Wrap("decode device public key", raw.error()));
  if (raw->size() != kPublicKeySize) {
    return base::Fail(base::Errorf("device public key is {} bytes, want {}", raw->size(), kPublicKeySize));
  }
  return raw;
}

std::string ClampFriendlyName(std::string_view name) {
  return std::string(base::TruncateRunes(name, MaxFriendlyNameLength));
}

int ClampTypeKeyDelay(int ms) { return std::clamp(ms, MinTypeKeyDelayMS, MaxTypeKeyDelayMS); }

// ---- Load ----

Manager::Manager()
    : fs_(&RealFileSystem()),
      random_(opensslRandom),
      hostName_(platformHostName),
      clock_(&base::Clock::Real()) {}

// Folding here spares the next Load a replay. A destructor cannot return an error, so a failure is
// only logged.
Manager::~Manager() {
  if (auto r = Compact(); !r) {
    base::log::Warn("config: could not fold the spend log into the config file",
                    {{"path", spendLogPath_}, {"error", r.error()}});
  }
}

base::Result<void> Manager::Compact() {
  {
    std::lock_guard lock(logMu_);
    // Without an open or broken log there is nothing to fold, and no save is made. logBroken_ is
    // tested too because a log kept by foldAfterLoad was never opened.
    if (log_ == nullptr && !logBroken_) return base::Ok();
  }
  return foldNow();
}

// The order matters: the spend log is applied before the record is saved and removed only after
// that save, so a stop in between loses no spent token.
base::Result<std::unique_ptr<Manager>> Load(std::vector<Option> options) {
  std::unique_ptr<Manager> m(new Manager());
  for (const auto& opt : options) opt(*m);
  if (m->path_.empty()) {
    auto dir = platformConfigDir();
    if (!dir) return base::Fail(base::Wrap("config dir", dir.error()));
    m->path_ = *dir + kPathSeparator + std::string(kConfigFileName);
  }

  // Derived after the options have run, so a path from WithPath moves the log along with the
  // config file.
  m->spendLogPath_ = parentDir(m->path_) + kPathSeparator + std::string(kSpendLogFileName);

  // The folder is made owner-only at every start, so a loosened one is
  // tightened again.
  const std::string dir = parentDir(m->path_);
  if (auto r = m->fs_->MkdirAll(dir, kDirPerm); !r)
    return base::Fail(base::Wrap("create config dir", r.error()));
  if (auto r = m->fs_->SetOwnerOnly(dir, true); !r) {
    return base::Fail(base::Wrap("set dir permissions", r.error()));
  }

  if (auto r = m->loadOrCreateServerKey(); !r) return base::Fail(r.error());

  auto text = m->fs_->ReadFile(m->path_);
  if (!text) {
    // Only a missing file means a first start. After any other read error, going on with defaults
    // would replace a file that may still be intact.
    if (!base::Is(text.error(), ErrNotExist)) return base::Fail(base::Wrap("read config", text.error()));
    auto cfg = m->defaultConfig();
    if (!cfg) return base::Fail(cfg.error());
    m->cfg_ = std::move(*cfg);
    auto found = m->replaySpendLog();
    if (!found) return base::Fail(found.error());
    bool flushed = false;
    if (auto r = m->save(&flushed); !r) return base::Fail(r.error());
    if (*found) m->foldAfterLoad(flushed);
    base::log::Info("config: created new config", {{"server_id", m->cfg_.ServerID}});
    return m;
  }

  auto parsed = decodeConfig(*text);
  if (!parsed) {
    auto cfg = m->handleCorruptedFile(parsed.error());
    if (!cfg) return base::Fail(cfg.error());
    m->cfg_ = std::move(*cfg);
    auto found = m->replaySpendLog();
    if (!found) return base::Fail(found.error());
    bool flushed = false;
    if (auto r = m->save(&flushed); !r) return base::Fail(r.error());
    if (*found) m->foldAfterLoad(flushed);
    return m;
  }

  m->cfg_ = std::move(*parsed);
  bool changed = false;
  if (auto r = m->normalise(m->cfg_, changed); !r) return base::Fail(r.error());
  auto found = m->replaySpendLog();
  if (!found) return base::Fail(found.error());
  if (changed || *found) {
    bool flushed = false;
    // Unlike in the two cases above, a failed save does not end Load: the file on disk is readable
    // and the completed record is in memory.
    auto r = m->save(&flushed);
    if (!r) {
      base::log::Warn("config: could not persist load-time defaults",
                      {{"path", m->path_}, {"error", r.error()}});
    }
    if (*found) m->foldAfterLoad(r.has_value() && flushed);
  }
  for (const auto& d : m->cfg_.Devices) {
    if (auto key = DecodeDeviceKey(d.PublicKey); !key) {
      base::log::Warn("config: device has an unusable public key and cannot connect; re-pair it",
                      {{"device_id", d.DeviceID}, {"name", d.Name}, {"error", key.error()}});
    }
  }
  base::log::Info("config: loaded config", {{"server_id", m->cfg_.ServerID},
                                            {"devices", static_cast<int64_t>(m->cfg_.Devices.size())}});
  return m;
}

// Sets changed when it alters something but does not clear it, so the caller starts it at false.
// Only drawing a server ID can fail.
base::Result<void> Manager::normalise(Config& c, bool& changed) {
  if (c.ServerID.empty()) {
    auto id = generateServerID();
    if (!id) return base::Fail(id.error());
    c.ServerID = std::move(*id);
    changed = true;
  }
  if (c.Port == 0) {
    c.Port = DefaultPort;
    changed = true;
  }
  if (trimSpace(c.FriendlyName).empty()) {
    c.FriendlyName = defaultFriendlyName();
    changed = true;
  } else if (std::string clamped = ClampFriendlyName(c.FriendlyName); clamped != c.FriendlyName) {
    c.FriendlyName = std::move(clamped);
    changed = true;
  }
  // An absent device list already reads as empty and is written as [].
  if (c.MaxConnections <= 0) {
    // Zero also stands for an absent member. A number above the cap is lowered to the cap, not
    // reset to the default.
    c.MaxConnections = DefaultMaxConnections;
    changed = true;
  } else if (c.MaxConnections > MaxConnectionsCap) {
    c.MaxConnections = MaxConnectionsCap;
    changed = true;
  }
  // Tests presence, not truth: a stored false stays false and only an absent value becomes true.
  // UpdateCheck below works the same way.
  if (!c.SuppressNativeVKB) {
    c.SuppressNativeVKB = true;
    changed = true;
  }
  if (!c.UpdateCheck) {
    c.UpdateCheck = true;
    changed = true;
  }
  if (c.ThemeMode.empty()) {
    c.ThemeMode = kDefaultThemeMode;
    changed = true;
  }
  if (c.GestureMappings.empty()) {
    c.GestureMappings = defaultGestureMappings();
    changed = true;
  }
  return base::Ok();
}

// The unreadable file is moved to the same path plus ".bak" before defaults are saved in its
// place. If the move fails, Load fails as well, so the file is not overwritten.
base::Result<Config> Manager::handleCorruptedFile(const base::Error& parseError) {
  base::log::Warn("config: corrupted config file, backing up", {{"error", parseError}, {"path", path_}});
  if (auto r = fs_->Rename(path_, path_ + ".bak"); !r) {
    return base::Fail(base::Wrap("backup corrupted config", r.error()));
  }
  return defaultConfig();
}

// Has to agree with the values normalise fills in, or a new record and a completed one would start
// with different settings.
base::Result<Config> Manager::defaultConfig() {
  auto id = generateServerID();
  if (!id) return base::Fail(id.error());
  Config c;
  c.ServerID = std::move(*id);
  c.FriendlyName = defaultFriendlyName();
  c.Port = DefaultPort;
  c.MaxConnections = DefaultMaxConnections;
  c.GestureMappings = defaultGestureMappings();
  c.SuppressNativeVKB = true;
  c.UpdateCheck = true;
  c.ThemeMode = kDefaultThemeMode;
  return c;
}

std::string Manager::defaultFriendlyName() {
  auto host = hostName_();
  if (!host || trimSpace(*host).empty()) return std::string(kFallbackFriendlyName);
  return std::string(base::TruncateRunes(*host, MaxFriendlyNameLength));
}

base::Result<std::string> Manager::generateServerID() {
  uint8_t raw[kServerIDSize];
  if (auto r = random_(raw); !r) return base::Fail(base::Wrap("generate server ID", r.error()));
  return base::Base64URLEncode(raw);
}

// ---- the spend log ----

base::Result<bool> Manager::replaySpendLog() {
  auto text = fs_->ReadFile(spendLogPath_);
  if (!text) {
    if (base::Is(text.error(), ErrNotExist)) return false;
    // Without its records, tokens spent since the last save would be live
    // again.
    return base::Fail(base::Wrap("read spend log", text.error()));
  }
  SpendLog log = decodeSpendLog(*text);
  if (log.DamagedLine != 0) {
    base::log::Warn("config: damaged spend log record; the records after it are not applied",
                    {{"path", spendLogPath_}, {"line", static_cast<int64_t>(log.DamagedLine)}});
  }
  const size_t applied = applySpends(cfg_, log.Records);
  base::log::Info("config: applied spend log", {{"records", static_cast<int64_t>(log.Records.size())},
                                                {"applied", static_cast<int64_t>(applied)},
                                                {"torn_tail", log.TornTail}});
  return true;
}

// Removes the log once its records are in a saved file. Setting logBroken_ otherwise makes
// appendSpend refuse new records, and lets a later flushed save remove the log through
// foldSpendLog.
void Manager::foldAfterLoad(bool saved) {
  // Nothing else runs yet; a log that stays keeps its records (maybe a torn
  // one last), and nothing is appended behind them.
  if (!saved) {
    logBroken_ = true;
    return;
  }
  if (auto r = fs_->Remove(spendLogPath_); !r && !base::Is(r.error(), ErrNotExist)) {
    base::log::Warn("config: could not remove the spend log",
                    {{"path", spendLogPath_}, {"error", r.error()}});
    logBroken_ = true;
  }
}

// Writes one record without flushing it and returns the generation and index syncSpend needs. The
// caller holds mu_, so records stand in the order of the changes. An empty result means the whole
// record must be saved.
std::optional<Manager::Appended> Manager::appendSpend(const Spend& s) {
  std::lock_guard lock(logMu_);
  if (logBroken_) return std::nullopt;
  if (!log_) {
    auto f = fs_->OpenAppend(spendLogPath_, kFilePerm);
    if (!f) {
      base::log::Warn("config: could not open the spend log; token changes rewrite the config file",
                      {{"path", spendLogPath_}, {"error", f.error()}});
      logBroken_ = true;
      return std::nullopt;
    }
    log_ = std::move(*f);
    logNew_ = true;
  }
  const std::string line = encodeSpend(s);
  // Counted whether or not the write succeeds: part of it may be in the file.
  appended_++;
  if (auto r = log_->Write(line); !r) {
    base::log::Warn("config: could not append to the spend log; token changes rewrite the config file",
                    {{"path", spendLogPath_}, {"error", r.error()}});
    logBroken_ = true;
    return std::nullopt;
  }
  logSize_ += line.size();
  return Appended{logGen_, appended_};
}

// Returns true once the record's change is on the disk. If records 5, 6 and 7 are written and the
// first caller flushes, synced_ becomes 7 and the callers for 6 and 7 return without a flush of
// their own.
bool Manager::syncSpend(Appended a) {
  bool fold = false;
  {
    // One flush at a time; those who wait meanwhile find their record
    // flushed by the next one (or the one before) and share it.
    std::lock_guard sync(syncMu_);
    std::unique_lock lock(logMu_);
    // Folded since: the save that removed the log was encoded after the
    // record was appended, and holds its change on the disk.
    if (logGen_ != a.gen) return true;
    // Another append failed after this one was written; whether a flush
    // would still cover this one is not known.
    if (logBroken_ || !log_) return false;
    if (synced_ >= a.index) return true;
    // Read before the lock is released: a record appended during the flush may miss it and must
    // not count as flushed.
    const uint64_t upTo = appended_;
    const bool fresh = logNew_;
    WritableFile& file = *log_;  // closed only under syncMu_
    // Appends may go on during the slow flush. syncMu_ stays held, which keeps foldSpendLog from
    // closing the file.
    lock.unlock();
    base::Result<void> r = base::Ok();
    if (fresh) {
      // The log's name is flushed once, before its first record counts.
      r = fs_->SetOwnerOnly(spendLogPath_, false);
      if (r) r = fs_->SyncDir(parentDir(spendLogPath_));
    }
    if (r) r = file.Sync();
    lock.lock();
    if (!r) {
      base::log::Warn("config: could not flush the spend log; token changes rewrite the config file",
                      {{"path", spendLogPath_}, {"error", r.error()}});
      logBroken_ = true;
      return false;
    }
    if (fresh) logNew_ = false;
    synced_ = upTo;
    fold = logSize_ >= kSpendLogFoldSize;
  }
  // Done after syncMu_ is released, because the fold ends in foldSpendLog, which takes it again. A
  // failed fold does not change the result, as the record is already flushed.
  if (fold) {
    if (auto r = foldNow(); !r) {
      base::log::Warn("config: could not fold the spend log into the config file",
                      {{"path", spendLogPath_}, {"error", r.error()}});
    }
  }
  return true;
}

// Called after a published save, with the record count from the moment that save was encoded.
// Unless a fold was asked for or the log is broken, the log stays and keeps growing.
void Manager::foldSpendLog(uint64_t appended, bool folderFlushed) {
  std::lock_guard sync(syncMu_);
  std::lock_guard lock(logMu_);
  if (!foldWanted_ && !logBroken_) return;
  if (!folderFlushed) {
    // A power loss could still bring the earlier file back: the log keeps
    // its records until a save whose rename is sure to last, and changes are
    // saved whole meanwhile, so nothing grows behind them.
    logBroken_ = true;
    return;
  }
  // Records appended after the save encoded the record stay: a later save
  // folds them.
  if (appended_ != appended) return;
  if (log_) {
    (void)log_->Close();
    log_.reset();
  }
  if (auto r = fs_->Remove(spendLogPath_); !r && !base::Is(r.error(), ErrNotExist)) {
    base::log::Warn("config: could not remove the spend log",
                    {{"path", spendLogPath_}, {"error", r.error()}});
    logBroken_ = true;
    return;
  }
  logNew_ = false;
  logSize_ = 0;
  // Tells callers waiting in syncSpend that the config file now holds their change. The counters
  // run on across logs: after a fold at 7 the next record is 8, above synced_, and gets its own
  // flush.
  logGen_++;
  logBroken_ = false;
  foldWanted_ = false;
}

base::Result<void> Manager::foldNow() {
  std::shared_ptr<Commit> c;
  {
    std::unique_lock lock(mu_);
    {
      std::lock_guard log(logMu_);
      // Set before joining, so the write this call waits for sees it. It stays set until a fold
      // succeeds, so later saves try again.
      foldWanted_ = true;
    }
    c = joinCommit();
  }
  return awaitCommit(c);
}

// Changes the tokens in memory first, then makes the change last through the log or, failing that,
// a full save. change runs under mu_ and must not call back into the Manager.
base::Result<void> Manager::UpdateHelloTokens(std::string_view deviceID,
                                              const std::function<void(std::vector<std::string>&)>& change) {
  std::shared_ptr<Commit> c;
  {
    std::unique_lock lock(mu_);
    auto it = std::ranges::find_if(cfg_.Devices, [&](const Device& d) { return d.DeviceID == deviceID; });
    if (it == cfg_.Devices.end()) return base::Fail(base::Errorf("device not found: {}", deviceID));
    Spend s{it->DeviceID, it->HelloTokens, {}};
    change(it->HelloTokens);
    s.After = it->HelloTokens;
    // A record whose tokens before are empty could match a device again
    // later (every device that spends its last token has none): such a
    // change is saved whole, so every record names tokens that exist once.
    std::optional<Appended> appended;
    if (!s.Before.empty()) appended = appendSpend(s);
    if (appended) {
      // Releases mu_ for the flush so others can work. The iterator must not be used from here on,
      // as the device list may change.
      lock.unlock();
      if (syncSpend(*appended)) return base::Ok();
      lock.lock();
    }
    // The change is still in the record (or one after it that holds it).
    c = joinCommit();
  }
  return awaitCommit(c);
}

// ---- saving ----

base::Result<void> Manager::save(bool* folderFlushed) {
  // Reads cfg_ without taking mu_, so it belongs in Load, before the Manager is shared; later
  // writes go through awaitCommit.
  return writeConfig(encodeConfig(cfg_), folderFlushed);
}

base::Result<void> Manager::writeConfig(const std::string& data, bool* folderFlushed) {
  if (folderFlushed) *folderFlushed = false;
  const std::string tmp = path_ + std::string(kTempSuffix);
  if (auto r = prepare(tmp, data); !r) return r;
  return publish(tmp, folderFlushed);
}

base::Result<void> Manager::prepare(const std::string& tmp, const std::string& data) {
  if (auto r = writeFileSync(*fs_, tmp, data, kFilePerm); !r) {
    (void)fs_->Remove(tmp);
    return base::Fail(base::Wrap("write temp config", r.error()));
  }
  // Done before the rename, so the file does not appear under its final name with wider access.
  if (auto r = fs_->SetOwnerOnly(tmp, false); !r) {
    (void)fs_->Remove(tmp);
    return base::Fail(base::Wrap("set file permissions", r.error()));
  }
  return base::Ok();
}

base::Result<void> Manager::publish(const std::string& tmp, bool* folderFlushed) {
  if (folderFlushed) *folderFlushed = false;
  if (auto r = fs_->Rename(tmp, path_); !r) {
    (void)fs_->Remove(tmp);
    return base::Fail(base::Wrap("rename config", r.error()));
  }
  // The rename is done; a folder that cannot be flushed only risks it
  // after a power loss, so this is best effort.
  const bool flushed = fs_->SyncDir(parentDir(path_)).has_value();
  if (folderFlushed) *folderFlushed = flushed;
  return base::Ok();
}

// One write shared by all who joined it. It collects callers until a leader sets started; its
// fields are guarded by commitMu_.
struct Manager::Commit {
  bool started = false;  // a leader took it
  bool done = false;
  base::Result<void> result = base::Ok();
};

// Call it once the change is in the record: a commit joined earlier could be encoded without that
// change.
std::shared_ptr<Manager::Commit> Manager::joinCommit() {
  std::lock_guard lock(commitMu_);
  if (!nextCommit_) nextCommit_ = std::make_shared<Commit>();
  return nextCommit_;
}

// Waits for the write or leads it. Say A is preparing while B and C join the next commit. When A
// begins to publish, B wakes and encodes both changes into the second temporary file, then renames
// it after A has finished. C only waits and returns B's result.
base::Result<void> Manager::awaitCommit(const std::shared_ptr<Commit>& c) {
  std::unique_lock lock(commitMu_);
  commitDone_.wait(lock, [&] { return c->done || (!c->started && !preparing_); });
  if (c->done) return c->result;
  // No write prepares and ours has not started: lead it. Every waiter joined
  // before this point changed the record first, so the copy taken below holds
  // all their changes (and maybe later ones, which is harmless).
  c->started = true;
  preparing_ = true;
  // Later callers now get a new commit, since the copy for this one may be taken before their
  // change.
  nextCommit_.reset();
  std::string tmp = path_ + std::string(kTempSuffix);
  // One write at most prepares while one publishes, so two names are enough.
  if (publishing_ == tmp) tmp = path_ + std::string(kOverlapTempSuffix);
  // Must come before mu_ is taken below: setters hold mu_ when they ask for commitMu_.
  lock.unlock();
  std::string data;
  uint64_t appended = 0;
  {
    // The copy and the count are read under one lock. Appends happen with mu_ held exclusively, so
    // the count covers exactly the records whose changes are in the copy.
    std::shared_lock read(mu_);
    data = encodeConfig(cfg_);
    appended = appended_;
  }
  // Setters keep changing the record (and joining the next write) meanwhile,
  // and the write before this one may still publish.
  base::Result<void> r = prepare(tmp, data);
  lock.lock();
  if (r) {
    // Renames go in the order of encoding: after the earlier write's rename
    // and folder flush, whether it succeeded or not.
    commitDone_.wait(lock, [&] { return publishing_.empty(); });
    // Set before preparing_ is cleared, so the next leader sees this name in use and picks the
    // other.
    publishing_ = tmp;
  }
  preparing_ = false;
  commitDone_.notify_all();  // the next write may prepare
  if (r) {
    lock.unlock();
    bool flushed = false;
    r = publish(tmp, &flushed);
    // Folds while publishing_ is still set, so no later write can rename or fold at the same time.
    // A failed rename leaves the log alone.
    if (r) foldSpendLog(appended, flushed);
    lock.lock();
    publishing_.clear();
  }
  c->result = r;
  c->done = true;
  commitDone_.notify_all();
  return r;
}

// ---- readers ----

Config Manager::Get() const {
  std::shared_lock lock(mu_);
  return cfg_;
}

// Returns a view into the Manager's own key, not a copy, so it must not be kept longer than the
// Manager.
base::ByteView Manager::ServerKey() const {
  std::shared_lock lock(mu_);
  return serverKey_.view();
}

// The public key is the part of the private key after the seed. The size is checked first, because
// subspan must not start beyond the end.
std::string Manager::ServerPublicKey() const {
  std::shared_lock lock(mu_);
  if (serverKey_.size() != kPrivateKeySize) return {};
  return base::Base64URLEncode(serverKey_.view().subspan(kSeedSize));
}

std::optional<Device> Manager::GetDevice(std::string_view deviceID) const {
  std::shared_lock lock(mu_);
  for (const auto& d : cfg_.Devices) {
    if (d.DeviceID == deviceID) return d;
  }
  return std::nullopt;
}

// The first matching entry counts. An empty result means either no mapping or one without keys.
std::vector<uint16_t> Manager::GetGestureMapping(uint8_t fingers, uint8_t direction) const {
  std::shared_lock lock(mu_);
  for (const auto& m : cfg_.GestureMappings) {
    if (m.Fingers == fingers && m.Direction == direction) return m.Keys;
  }
  return {};
}

// ---- setters ----

base::Result<void> Manager::store(const std::function<void(Config&)>& set) {
  // set runs under mu_ and must not call back into the Manager. A failed write does not undo the
  // change: it stays in memory and goes out with the next save.
  std::shared_ptr<Commit> c;
  {
    std::unique_lock lock(mu_);
    set(cfg_);
    c = joinCommit();
  }
  return awaitCommit(c);
}

base::Result<void> Manager::SetFriendlyName(std::string_view name) {
  std::string clamped = ClampFriendlyName(name);
  return store([&](Config& c) { c.FriendlyName = std::move(clamped); });
}

// A 0 given here becomes MinMaxConnections, whereas a 0 in the file becomes DefaultMaxConnections
// on loading.
base::Result<void> Manager::SetMaxConnections(int n) {
  const int limited = std::clamp(n, MinMaxConnections, MaxConnectionsCap);
  return store([&](Config& c) { c.MaxConnections = limited; });
}

base::Result<void> Manager::SetAutoStart(bool on) {
  return store([&](Config& c) { c.AutoStart = on; });
}

base::Result<void> Manager::SetCosmicDisplayMap(std::string_view outputName) {
  return store([&](Config& c) { c.CosmicDisplayMap = outputName; });
}

base::Result<void> Manager::SetCaptureDisplay(std::string_view displayID) {
  return store([&](Config& c) { c.CaptureDisplay = displayID; });
}

// The names are checked only here; normalise replaces an empty mode but keeps any other text from
// the file.
base::Result<void> Manager::SetThemeMode(std::string_view mode) {
  if (mode != "light" && mode != "dark" && mode != "system") {
    return base::Fail(
        base::Errorf("invalid theme mode {} (want \"light\", \"dark\" or \"system\")", base::Quote(mode)));
  }
  return store([&](Config& c) { c.ThemeMode = mode; });
}

base::Result<void> Manager::SetUpdateCheck(bool on) {
  return store([&](Config& c) { c.UpdateCheck = on; });
}

base::Result<void> Manager::SetUpdateAutoApply(bool on) {
  return store([&](Config& c) { c.UpdateAutoApply = on; });
}

base::Result<void> Manager::SetLastUpdateCheck(base::WallTime t) {
  return store([&](Config& c) { c.LastUpdateCheck = t; });
}

base::Result<void> Manager::SetLatestVersion(std::string_view version) {
  return store([&](Config& c) { c.LatestVersion = version; });
}

base::Result<void> Manager::SetSuppressNativeVKB(bool on) {
  return store([&](Config& c) { c.SuppressNativeVKB = on; });
}

base::Result<void> Manager::SetFirewallAskedFor(std::string_view key) {
  return store([&](Config& c) { c.FirewallAskedFor = key; });
}

// Only the argument is lower-cased, so the list has to hold lower-case IDs, as SuppressAppNotice
// stores them: "Krita.EXE" is found as "krita.exe".
bool Manager::AppNoticeSuppressed(std::string_view appID) {
  if (appID.empty()) return false;
  const std::string id = lowerCase(appID);
  std::unique_lock lock(mu_);
  return std::ranges::find(cfg_.SuppressedAppNotices, id) != cfg_.SuppressedAppNotices.end();
}

// Does not go through store, which would write the file even when the ID is already listed.
base::Result<void> Manager::SuppressAppNotice(std::string_view appID) {
  if (appID.empty()) return base::Ok();
  std::string id = lowerCase(appID);
  std::shared_ptr<Commit> c;
  {
    std::unique_lock lock(mu_);
    if (std::ranges::find(cfg_.SuppressedAppNotices, id) != cfg_.SuppressedAppNotices.end())
      return base::Ok();
    cfg_.SuppressedAppNotices.push_back(std::move(id));
    c = joinCommit();
  }
  return awaitCommit(c);
}

base::Result<void> Manager::AddDevice(Device d) {
  return store([&](Config& c) { c.Devices.push_back(std::move(d)); });
}

// Removes every entry with this ID. An unknown ID is no error, and the record is saved all the
// same.
base::Result<void> Manager::RemoveDevice(std::string_view deviceID) {
  return store(
      [&](Config& c) { std::erase_if(c.Devices, [&](const Device& d) { return d.DeviceID == deviceID; }); });
}

// Looks the device up itself instead of using store, so an unknown ID returns an error without a
// write. change runs under mu_.
base::Result<void> Manager::UpdateDevice(std::string_view deviceID,
                                         const std::function<void(Device&)>& change) {
  std::shared_ptr<Commit> c;
  {
    std::unique_lock lock(mu_);
    auto it = std::ranges::find_if(cfg_.Devices, [&](const Device& d) { return d.DeviceID == deviceID; });
    if (it == cfg_.Devices.end()) return base::Fail(base::Errorf("device not found: {}", deviceID));
    change(*it);
    c = joinCommit();
  }
  return awaitCommit(c);
}

}  // namespace kavrin::config
