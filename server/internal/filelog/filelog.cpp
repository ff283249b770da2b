/*
 * Connects the process-wide logger to its destinations. Init builds a fanout over a lateStderr and
 * a rotator and hands it to base::log; Handle then formats each record once and passes the same
 * line to the destinations still in use. The rotator counts the bytes it writes to decide when to
 * change files. Write errors stop at the fanout, which counts them per destination and still
 * reports success to the logger.
 */
#include "server/internal/filelog/filelog.h"

#include <cstdio>

namespace kavrin::filelog {

namespace {

std::mutex initMu;
bool active = false;  // guarded by initMu

}  // namespace

// ---- rotator ----

base::Result<std::unique_ptr<rotator>> rotator::Open(const std::string& path, Opener open) {
  if (!open) open = logfile::OpenAppend;
  auto f = open(path);
  if (!f) return base::Fail(f.error());
  std::unique_ptr<rotator> r(new rotator(path, open));
  auto size = f->Size();
  // A file whose size cannot be read counts as empty, so later writes alone decide when it
  // rotates.
  r->size_ = size ? *size : 0;
  r->f_ = std::move(*f);
  return r;
}

int64_t rotator::size() {
  std::lock_guard lock(mu_);
  return size_;
}

base::Result<size_t> rotator::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  // No size limit applies while records go to the older generation; if the fresh file is refused
  // again, f_ stays as it is and takes the record.
  if (inOlder_) {
    if (auto fresh = open_(path_); fresh) {
      f_ = std::move(*fresh);
      size_ = 0;
      inOlder_ = false;
    }
  } else if (size_ > 0 && size_ + int64_t(data.size()) > maxSize) {
    // An empty file is not rotated, so a record larger than maxSize is still written whole.
    rotate();
  }
  if (!f_.valid()) return base::Fail("filelog: no log file");
  auto n = f_.Write(data);
  if (n) size_ += int64_t(*n);
  return n;
}

// Runs with mu_ already held by Write, so notes go straight to f_: calling Write here would lock
// mu_ twice. They wait in a list because no log file is open between the close and the reopening.
void rotator::rotate() {
  const std::string older = path_ + ".1";
  std::vector<std::string> notes;
  if (auto r = f_.Close(); !r) {
    notes.push_back(fmt::format("closing the log before rotating failed: {}", r.error().message()));
  }
  if (auto r = logfile::Remove(older); !r && !base::Is(r.error(), logfile::ErrNotExist)) {
    notes.push_back(fmt::format("removing the older log {} failed: {}", older, r.error().message()));
  }
  bool moved = true;
  if (auto r = logfile::Rename(path_, older); !r) {
    moved = false;
    notes.push_back(fmt::format("rotating the log failed: {}", r.error().message()));
  }
  auto fresh = open_(path_);
  if (!fresh) {
    // The records keep going to the file that held them (now the older
    // generation, when it was moved), so nothing is lost; a fresh file is
    // tried again at each write.
    auto back = open_(moved ? older : path_);
    if (back) {
      f_ = std::move(*back);
      inOlder_ = moved;
      std::string note = fmt::format("filelog: opening a fresh log failed: {}\n", fresh.error().message());
      if (auto n = f_.Write(note); n) size_ += int64_t(*n);
    }
    return;
  }
  f_ = std::move(*fresh);
  size_ = 0;
  for (const auto& note : notes) {
    if (auto n = f_.Write("filelog: " + note + "\n"); n) size_ += int64_t(*n);
  }
}

// ---- lateStderr ----

base::Result<size_t> lateStderr::Write(std::string_view data) {
  // The flush brings a buffered error out at this write, where the fanout can count it.
  if (std::fwrite(data.data(), 1, data.size(), stderr) != data.size() || std::fflush(stderr) != 0) {
    return base::Fail("write standard error");
  }
  return data.size();
}

// ---- fanout ----

fanout::fanout(std::vector<std::shared_ptr<Writer>> writers) {
  for (auto& w : writers) sinks_.push_back(sink{std::move(w)});
}

bool fanout::Handle(const base::log::Record& r) {
  std::string line = base::log::FormatText(r);
  line.push_back('\n');
  std::lock_guard lock(mu_);
  for (auto& s : sinks_) {
    if (s.dead) continue;
    if (s.w->Write(line)) {
      s.fails = 0;
    } else if (++s.fails >= sinkFailLimit) {
      s.dead = true;
    }
  }
  return true;
}

bool fanout::dead(size_t i) {
  std::lock_guard lock(mu_);
  return i < sinks_.size() && sinks_[i].dead;
}

// ---- Init ----

base::Result<void> Init(const std::string& dir, base::log::Level level) {
  std::lock_guard lock(initMu);
  // Comes before the check of active, which is how a later call still changes the level.
  base::log::SetLevel(level);
  if (active) return base::Ok();
  const std::string path = logfile::Join(dir, "server.log");
  if (auto r = logfile::MkdirAll(dir); !r) return r;
  auto rot = rotator::Open(path);
  if (!rot) return base::Fail(rot.error());
  std::vector<std::shared_ptr<Writer>> writers{std::make_shared<lateStderr>(),
                                               std::shared_ptr<Writer>(std::move(*rot))};
  base::log::AddHandler(std::make_shared<fanout>(std::move(writers)));
  // Set last, so that an Init that failed on the folder or the file can be tried again.
  active = true;
  return base::Ok();
}

}  // namespace kavrin::filelog
