#include "base/log.h"

#include <atomic>
#include <cstdio>
#include <mutex>

#include "base/text.h"

namespace base::log {
namespace {

// A handler is dropped after this many failed writes in a row.
constexpr int kMaxFailures = 3;

struct Entry {
  int id;
  std::shared_ptr<Handler> handler;
  int failures = 0;  // guarded by State::writeMu
};

struct State {
  std::mutex mu;  // guards entries and nextId
  std::vector<std::shared_ptr<Entry>> entries;
  int nextId = 1;

  // Held while records are handed to handlers, so that every handler sees
  // records one at a time and in the same order. Taken before mu.
  std::mutex writeMu;

  std::atomic<int> level{static_cast<int>(Level::kInfo)};
  std::atomic<Clock*> clock{nullptr};
};

// Never destroyed, so that records logged during static destruction still work.
State& S() {
  static State* s = new State;
  return *s;
}

// Set while this thread hands a record to handlers; a handler that logs
// would otherwise deadlock on writeMu.
thread_local bool tInDispatch = false;

// slog's needsQuoting, with DEL also quoted since it is not printable.
bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (size_t i = 0, w = 0; i < s.size(); i += w) {
    const auto b = static_cast<uint8_t>(s[i]);
    if (b < 0x80) {
      w = 1;
      if (b == ' ' || b == '=' || b == '"' || b < 0x20 || b == 0x7F) return true;
      continue;
    }
    const char32_t r = DecodeRune(s.substr(i), w);
    if (r == kRuneError || !IsPrint(r)) return true;
  }
  return false;
}

void AppendMaybeQuoted(std::string& out, std::string_view s) {
  if (NeedsQuoting(s)) {
    out.append(Quote(s));
  } else {
    out.append(s);
  }
}

// Go's slog level names: a level between the named ones is written as the
// name below it plus the distance ("INFO+2", "DEBUG-1").
std::string LevelName(Level l) {
  const int v = static_cast<int>(l);
  Level base = Level::kError;
  if (v < static_cast<int>(Level::kInfo)) {
    base = Level::kDebug;
  } else if (v < static_cast<int>(Level::kWarn)) {
    base = Level::kInfo;
  } else if (v < static_cast<int>(Level::kError)) {
    base = Level::kWarn;
  }
  std::string out(LevelText(base));
  const int delta = v - static_cast<int>(base);
  if (delta != 0) out += fmt::format("{:+d}", delta);
  return out;
}

void Dispatch(const Record& r) {
  State& s = S();
  if (tInDispatch) return;
  struct Reentry {
    Reentry() { tInDispatch = true; }
    ~Reentry() { tInDispatch = false; }
  } reentry;
  std::lock_guard write(s.writeMu);
  std::vector<std::shared_ptr<Entry>> entries;
  {
    std::lock_guard lock(s.mu);
    entries = s.entries;
  }
  if (entries.empty()) DefaultHandler().Handle(r);
  for (const auto& e : entries) {
    if (e->handler->Handle(r)) {
      e->failures = 0;
      continue;
    }
    if (++e->failures < kMaxFailures) continue;
    std::lock_guard lock(s.mu);
    std::erase(s.entries, e);
  }
}

}  // namespace

std::string_view LevelText(Level l) {
  const int v = static_cast<int>(l);
  if (v < static_cast<int>(Level::kInfo)) return "DEBUG";
  if (v < static_cast<int>(Level::kWarn)) return "INFO";
  if (v < static_cast<int>(Level::kError)) return "WARN";
  return "ERROR";
}

Attr::Attr(std::string_view k, std::string_view v) : key(k), value(v) {}
Attr::Attr(std::string_view k, bool v) : key(k), value(v ? "true" : "false") {}
Attr::Attr(std::string_view k, int64_t v, int) : key(k), value(std::to_string(v)) {}
Attr::Attr(std::string_view k, uint64_t v, unsigned) : key(k), value(std::to_string(v)) {}
Attr::Attr(std::string_view k, double v) : key(k), value(FormatFloat(v)) {}
Attr::Attr(std::string_view k, Duration v) : key(k), value(FormatDuration(v)) {}
Attr::Attr(std::string_view k, WallTime v) : key(k), value(FormatRFC3339Millis(v)) {}
Attr::Attr(std::string_view k, const base::Error& v) : key(k), value(v.message()) {}

std::string FormatText(const Record& r) {
  std::string out;
  out.reserve(64 + r.msg.size() + r.attrs.size() * 24);
  // A record without a time (the zero WallTime) leaves the field out, as slog does.
  if (r.time.time_since_epoch().count() != 0) {
    out.append("time=").append(FormatRFC3339Millis(r.time)).push_back(' ');
  }
  out.append("level=").append(LevelName(r.level));
  out.append(" msg=");
  AppendMaybeQuoted(out, r.msg);
  for (const Attr& a : r.attrs) {
    out.push_back(' ');
    AppendMaybeQuoted(out, a.key);
    out.push_back('=');
    AppendMaybeQuoted(out, a.value);
  }
  return out;
}

void SetLevel(Level l) { S().level.store(static_cast<int>(l), std::memory_order_relaxed); }
Level GetLevel() { return static_cast<Level>(S().level.load(std::memory_order_relaxed)); }
bool Enabled(Level l) { return static_cast<int>(l) >= S().level.load(std::memory_order_relaxed); }

int AddHandler(std::shared_ptr<Handler> h) {
  State& s = S();
  std::lock_guard lock(s.mu);
  const int id = s.nextId++;
  s.entries.push_back(std::make_shared<Entry>(Entry{id, std::move(h)}));
  return id;
}

void RemoveHandler(int id) {
  State& s = S();
  std::lock_guard lock(s.mu);
  std::erase_if(s.entries, [id](const std::shared_ptr<Entry>& e) { return e->id == id; });
}

void SetClock(Clock* c) { S().clock.store(c, std::memory_order_release); }

void Log(Level l, std::string_view msg, std::initializer_list<Attr> attrs) {
  if (!Enabled(l)) return;
  Log(l, msg, std::vector<Attr>(attrs));
}

void Log(Level l, std::string_view msg, std::vector<Attr> attrs) {
  if (!Enabled(l)) return;
  Clock* c = S().clock.load(std::memory_order_acquire);
  Record r{(c ? *c : Clock::Real()).Now(), l, std::string(msg), std::move(attrs)};
  Dispatch(r);
}

bool StderrHandler::Handle(const Record& r) {
  std::string line = FormatText(r);
  line.push_back('\n');
  // One call per line: stdio locks the stream, so concurrent lines from
  // elsewhere in the process do not interleave with it.
  if (std::fwrite(line.data(), 1, line.size(), stderr) != line.size()) return false;
  return std::fflush(stderr) == 0;
}

struct Capture::Sink final : Handler {
  bool Handle(const Record& r) override {
    std::lock_guard lock(mu);
    records.push_back(r);
    return true;
  }
  mutable std::mutex mu;  // guards records
  std::vector<Record> records;
};

Capture::Capture() : sink_(std::make_shared<Sink>()), id_(AddHandler(sink_)) {}
Capture::~Capture() { RemoveHandler(id_); }

std::vector<Record> Capture::Records() const {
  std::lock_guard lock(sink_->mu);
  return sink_->records;
}

bool Capture::Has(std::string_view msg) const { return Find(msg).has_value(); }

bool Capture::Has(Level l, std::string_view msg) const {
  std::lock_guard lock(sink_->mu);
  for (const Record& r : sink_->records) {
    if (r.level == l && r.msg == msg) return true;
  }
  return false;
}

std::optional<Record> Capture::Find(std::string_view msg) const {
  std::lock_guard lock(sink_->mu);
  for (const Record& r : sink_->records) {
    if (r.msg == msg) return r;
  }
  return std::nullopt;
}

std::optional<std::string> Capture::AttrOf(const Record& r, std::string_view key) {
  for (const Attr& a : r.attrs) {
    if (a.key == key) return a.value;
  }
  return std::nullopt;
}

}  // namespace base::log
