// An in-memory file system for the configuration store, for the benchmark and
// the fuzz target: saves cost only the encoding, nothing touches the disk.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "server/internal/config/fs.h"

namespace kavrin::keyexchange::testing {

// Maps whole paths to contents, with no notion of folders, so creating or syncing one has nothing
// to do and succeeds. The files it hands out keep a plain pointer back to it and must not outlive
// it.
class MemFileSystem final : public config::FileSystem {
 public:
  base::Result<std::string> ReadFile(const std::string& path) override {
    std::lock_guard lock(mu_);
    auto it = files_.find(path);
    if (it == files_.end()) return base::Fail(base::Wrap("open " + path, config::ErrNotExist));
    return it->second;
  }
  base::Result<void> MkdirAll(const std::string&, uint32_t) override { return base::Ok(); }
  base::Result<void> SetOwnerOnly(const std::string&, bool) override { return base::Ok(); }
  // Leaves the map alone: an existing file keeps its old content until the new one is closed.
  base::Result<std::unique_ptr<config::WritableFile>> Create(const std::string& path, uint32_t) override {
    return std::unique_ptr<config::WritableFile>(std::make_unique<File>(this, path));
  }
  base::Result<std::unique_ptr<config::WritableFile>> OpenAppend(const std::string& path, uint32_t) override {
    std::lock_guard lock(mu_);
    // Creates an empty file if there is none and keeps the content of one that exists.
    files_.try_emplace(path);
    return std::unique_ptr<config::WritableFile>(std::make_unique<Appender>(this, path));
  }
  base::Result<void> Rename(const std::string& from, const std::string& to) override {
    std::lock_guard lock(mu_);
    auto it = files_.find(from);
    if (it == files_.end()) return base::Fail(base::Wrap("rename " + from, config::ErrNotExist));
    // Replaces an existing target. The move and the erase happen under one lock, so no reader sees
    // both names or neither.
    files_[to] = std::move(it->second);
    files_.erase(from);
    return base::Ok();
  }
  base::Result<void> Remove(const std::string& path) override {
    std::lock_guard lock(mu_);
    // Removing a path that does not exist succeeds too.
    files_.erase(path);
    return base::Ok();
  }
  base::Result<void> SyncDir(const std::string&) override { return base::Ok(); }

 private:
  // Collects its data privately and publishes it on Close, so a file dropped unclosed leaves no
  // trace.
  class File final : public config::WritableFile {
   public:
    File(MemFileSystem* fs, std::string path) : fs_(fs), path_(std::move(path)) {}
    base::Result<void> Write(std::string_view data) override {
      data_.append(data);
      return base::Ok();
    }
    base::Result<void> Sync() override { return base::Ok(); }
    base::Result<void> Close() override {
      std::lock_guard lock(fs_->mu_);
      // Moves the buffer out, so a file is to be closed once, after its last write.
      fs_->files_[path_] = std::move(data_);
      return base::Ok();
    }

   private:
    MemFileSystem* fs_;
    std::string path_;
    std::string data_;
  };

  // Each write lands in the file at once.
  class Appender final : public config::WritableFile {
   public:
    Appender(MemFileSystem* fs, std::string path) : fs_(fs), path_(std::move(path)) {}
    base::Result<void> Write(std::string_view data) override {
      std::lock_guard lock(fs_->mu_);
      // Looks the path up afresh on each write: after a rename, further data goes to a new file
      // under the old name and does not follow the renamed one.
      fs_->files_[path_].append(data);
      return base::Ok();
    }
    base::Result<void> Sync() override { return base::Ok(); }
    base::Result<void> Close() override { return base::Ok(); }

   private:
    MemFileSystem* fs_;
    std::string path_;
  };

  // Also taken by the open files' writes and closes. It is not recursive, so no method may call
  // another that locks while holding it.
  std::mutex mu_;
  std::map<std::string, std::string> files_;  // guarded by mu_
};

}  // namespace kavrin::keyexchange::testing
