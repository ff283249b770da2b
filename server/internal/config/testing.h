// Test helpers: a temporary settings folder and a file system that fails on
// demand.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "server/internal/config/config.h"
#include "server/internal/config/fs.h"

namespace kavrin::config::testing {

// A fresh folder removed with everything in it at the end of the test.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kavrin-config-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) ADD_FAILURE() << "mkdtemp failed";
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // On Windows a file that another thread is just replacing cannot be
  // opened for a moment (its old self is still being deleted); a test that
  // reads while the store writes tries again (a missing file a few
  // thousand times too, which costs a few milliseconds).
  for (int tries = 0; !in.is_open() && tries < 10000; tries++) {
    std::this_thread::yield();
    in.open(path, std::ios::binary);
  }
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void writeFile(const std::string& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

inline bool exists(const std::string& path) { return std::filesystem::exists(path); }

// A new store over a copy of the files in `folder` (in its sub-folder
// "restart", replaced each time): what a restart would find if the process
// ended now, loaded without touching the files of the store still running
// there (a load folds the spend log into "server.json" and removes it).
inline base::Result<std::unique_ptr<Manager>> LoadCopy(const std::string& folder) {
  const std::filesystem::path copy = std::filesystem::path(folder) / "restart";
  std::filesystem::remove_all(copy);
  std::filesystem::create_directories(copy);
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    if (e.is_regular_file()) std::filesystem::copy_file(e.path(), copy / e.path().filename());
  }
  return Load({WithPath((copy / "server.json").string())});
}

inline unsigned permissions(const std::string& path) {
  return static_cast<unsigned>(std::filesystem::status(path).permissions()) & 0777u;
}

// A random source that fills every buffer with `byte`: identities become
// predictable (16 bytes of 0x01 are "AQEBAQEBAQEBAQEBAQEBAQ").
inline RandomSource fixedRandom(uint8_t byte = 0x01) {
  return [byte](std::span<uint8_t> out) -> base::Result<void> {
    std::fill(out.begin(), out.end(), byte);
    return base::Ok();
  };
}

inline HostNameSource fixedHostName(std::string name) {
  return [name]() -> base::Result<std::string> { return name; };
}

// The real file system with one injected failure: operation `op` ("read",
// "mkdir", "owner-only", "create", "append" (opening a file to append to),
// "write", "sync", "close", "rename", "remove", "syncdir" (a folder's flush)) on a path ending in `suffix`
// (for a rename, either path)
// fails. A failing write first writes half of the data, as a full disk would. Counts the files created.
class FaultyFileSystem final : public FileSystem {
 public:
  void FailOn(std::string op, std::string suffix) {
    std::lock_guard lock(mu_);
    op_ = std::move(op);
    suffix_ = std::move(suffix);
  }
  void Heal() { FailOn("", ""); }
  // Operation `op` ("sync" or "rename") on a path ending in `suffix` (for a
  // rename, either path) waits until Release, before it is tried.
  void Hold(std::string op, std::string suffix) {
    std::lock_guard lock(mu_);
    holdOp_ = std::move(op);
    holdSuffix_ = std::move(suffix);
  }
  // Flushes of files whose path ends in `suffix` wait until Release.
  void HoldSyncs(std::string suffix) { Hold("sync", std::move(suffix)); }
  void Release() {
    std::lock_guard lock(mu_);
    holdOp_.clear();
    holdSuffix_.clear();
    released_.notify_all();
  }
  int Creates() const {
    std::lock_guard lock(mu_);
    return creates_;
  }
  // Flushes of files that succeeded: the durable writes made, whether of a
  // whole file or of a record appended to one.
  int Syncs() const {
    std::lock_guard lock(mu_);
    return syncs_;
  }
  // Called after every rename ("rename", with the target path) and folder
  // flush ("syncdir") that succeeded, on the thread that made it; set it
  // while nothing writes.
  std::function<void(std::string_view op, const std::string& path)> onDone;
  // Called after every flush of a file that succeeded, with the file's path,
  // on the thread that made it; set it while nothing writes.
  std::function<void(const std::string& path)> onSynced;

  base::Result<std::string> ReadFile(const std::string& path) override {
    if (fails("read", path)) return base::Fail(injected("read", path));
    return real().ReadFile(path);
  }
  base::Result<void> MkdirAll(const std::string& path, uint32_t perm) override {
    if (fails("mkdir", path)) return base::Fail(injected("mkdir", path));
    return real().MkdirAll(path, perm);
  }
  base::Result<void> SetOwnerOnly(const std::string& path, bool inherit) override {
    if (fails("owner-only", path)) return base::Fail(injected("chmod", path));
    return real().SetOwnerOnly(path, inherit);
  }
  base::Result<std::unique_ptr<WritableFile>> Create(const std::string& path, uint32_t perm) override {
    {
      std::lock_guard lock(mu_);
      creates_++;
    }
    if (fails("create", path)) return base::Fail(injected("open", path));
    auto f = real().Create(path, perm);
    if (!f) return f;
    return std::unique_ptr<WritableFile>(std::make_unique<File>(this, path, std::move(*f)));
  }
  base::Result<std::unique_ptr<WritableFile>> OpenAppend(const std::string& path, uint32_t perm) override {
    if (fails("append", path)) return base::Fail(injected("open", path));
    auto f = real().OpenAppend(path, perm);
    if (!f) return f;
    return std::unique_ptr<WritableFile>(std::make_unique<File>(this, path, std::move(*f)));
  }
  base::Result<void> Rename(const std::string& from, const std::string& to) override {
    waitIfHeld("rename", from);
    waitIfHeld("rename", to);
    if (fails("rename", from) || fails("rename", to)) return base::Fail(injected("rename", to));
    auto r = real().Rename(from, to);
    if (r && onDone) onDone("rename", to);
    return r;
  }
  base::Result<void> Remove(const std::string& path) override {
    if (fails("remove", path)) return base::Fail(injected("remove", path));
    return real().Remove(path);
  }
  base::Result<void> SyncDir(const std::string& path) override {
    if (fails("syncdir", path)) return base::Fail(injected("syncdir", path));
    auto r = real().SyncDir(path);
    if (r && onDone) onDone("syncdir", path);
    return r;
  }

 private:
  class File final : public WritableFile {
   public:
    File(FaultyFileSystem* fs, std::string path, std::unique_ptr<WritableFile> f)
        : fs_(fs), path_(std::move(path)), f_(std::move(f)) {}
    base::Result<void> Write(std::string_view data) override {
      if (fs_->fails("write", path_)) {
        (void)f_->Write(data.substr(0, data.size() / 2));
        return base::Fail(injected("write", path_));
      }
      return f_->Write(data);
    }
    base::Result<void> Sync() override {
      fs_->waitIfHeld("sync", path_);
      if (fs_->fails("sync", path_)) return base::Fail(injected("sync", path_));
      auto r = f_->Sync();
      if (r) {
        std::lock_guard lock(fs_->mu_);
        fs_->syncs_++;
      }
      if (r && fs_->onSynced) fs_->onSynced(path_);
      return r;
    }
    base::Result<void> Close() override {
      auto r = f_->Close();
      if (fs_->fails("close", path_)) return base::Fail(injected("close", path_));
      return r;
    }

   private:
    FaultyFileSystem* fs_;
    std::string path_;
    std::unique_ptr<WritableFile> f_;
  };

  static FileSystem& real() { return RealFileSystem(); }
  static base::Error injected(std::string_view op, const std::string& path) {
    return base::Errorf("{} {}: injected failure", op, path);
  }
  bool fails(std::string_view op, const std::string& path) const {
    std::lock_guard lock(mu_);
    return op == op_ && path.ends_with(suffix_);
  }
  void waitIfHeld(std::string_view op, const std::string& path) {
    std::unique_lock lock(mu_);
    released_.wait(lock, [&] { return op != holdOp_ || !path.ends_with(holdSuffix_); });
  }

  mutable std::mutex mu_;
  std::string op_;          // guarded by mu_
  std::string suffix_;      // guarded by mu_
  int creates_ = 0;         // guarded by mu_
  int syncs_ = 0;           // guarded by mu_
  std::string holdOp_;      // guarded by mu_
  std::string holdSuffix_;  // guarded by mu_
  std::condition_variable released_;
};

}  // namespace kavrin::config::testing
