// Structured logging.
//
// A record is a level, a fixed message and key/value attributes. Its text
// form is one line:
//
//   time=2026-12-14T13:40:38.123+01:00 level=INFO msg="device connected" device_id=abc port=4444
//
// Values are quoted (Go %q rules) when empty or when they hold a space, '=',
// '"' or a non-printable character. Durations print in Go's form ("1.5s").
//
//   base::log::Info("device connected", {{"device_id", id}, {"port", 4444}});
//
// Records go to every installed handler; a handler that fails three writes in
// a row is dropped. With no handler installed, records go to DefaultHandler().
// Safe for concurrent use.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace base::log {

enum class Level : int { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

// "DEBUG", "INFO", "WARN", "ERROR".
std::string_view LevelText(Level l);

// One attribute; the value is rendered to text when the attribute is made.
struct Attr {
  Attr(std::string_view k, std::string_view v);
  Attr(std::string_view k, const std::string& v) : Attr(k, std::string_view(v)) {}
  Attr(std::string_view k, const char* v) : Attr(k, std::string_view(v)) {}
  Attr(std::string_view k, bool v);
  // Every integer type lands on one of these exactly or by promotion (char,
  // short and their unsigned forms promote to int); each passes a tag to
  // reach the shared helper below instead of itself.
  Attr(std::string_view k, int v) : Attr(k, static_cast<int64_t>(v), 0) {}
  Attr(std::string_view k, long v) : Attr(k, static_cast<int64_t>(v), 0) {}
  Attr(std::string_view k, long long v) : Attr(k, static_cast<int64_t>(v), 0) {}
  Attr(std::string_view k, unsigned v) : Attr(k, static_cast<uint64_t>(v), 0u) {}
  Attr(std::string_view k, unsigned long v) : Attr(k, static_cast<uint64_t>(v), 0u) {}
  Attr(std::string_view k, unsigned long long v) : Attr(k, static_cast<uint64_t>(v), 0u) {}
  Attr(std::string_view k, int64_t v, int /*tag*/);
  Attr(std::string_view k, uint64_t v, unsigned /*tag*/);
  Attr(std::string_view k, double v);
  Attr(std::string_view k, Duration v);
  // RFC 3339 with milliseconds, local time.
  Attr(std::string_view k, WallTime v);
  Attr(std::string_view k, const Error& v);

  std::string key;
  std::string value;  // rendered, unquoted
};

struct Record {
  WallTime time;
  Level level = Level::kInfo;
  std::string msg;
  std::vector<Attr> attrs;
};

// The one-line text form, without the line feed.
std::string FormatText(const Record& r);

class Handler {
 public:
  virtual ~Handler() = default;
  // False when the record could not be written. Calls are serialised: a
  // handler never sees two records at once, and must not log itself.
  virtual bool Handle(const Record& r) = 0;
};

// Minimum level that is logged (default kInfo).
void SetLevel(Level l);
Level GetLevel();
bool Enabled(Level l);

// Installs a handler; returns an id for RemoveHandler.
int AddHandler(std::shared_ptr<Handler> h);
void RemoveHandler(int id);

// The clock whose wall time stamps records (default the real clock).
void SetClock(Clock* c);

void Log(Level l, std::string_view msg, std::initializer_list<Attr> attrs = {});
void Log(Level l, std::string_view msg, std::vector<Attr> attrs);
inline void Debug(std::string_view msg, std::initializer_list<Attr> a = {}) { Log(Level::kDebug, msg, a); }
inline void Info(std::string_view msg, std::initializer_list<Attr> a = {}) { Log(Level::kInfo, msg, a); }
inline void Warn(std::string_view msg, std::initializer_list<Attr> a = {}) { Log(Level::kWarn, msg, a); }
inline void Error(std::string_view msg, std::initializer_list<Attr> a = {}) { Log(Level::kError, msg, a); }

// Writes the text form of every record to standard error.
class StderrHandler final : public Handler {
 public:
  bool Handle(const Record& r) override;
};

// Where records go while no handler is installed: standard error; on Windows,
// when the process has no standard-error handle (a windowed program started
// from the shell), the debugger output instead (base/log_windows.h). Chosen
// once, at the first record that needs it.
Handler& DefaultHandler();

// For tests: keeps every record logged while it lives (at every level,
// whatever SetLevel says is not changed: only enabled records arrive).
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<Record> Records() const;
  // Whether a record with this message was logged (and, if given, this level).
  bool Has(std::string_view msg) const;
  bool Has(Level l, std::string_view msg) const;
  // The first record with this message, if any.
  std::optional<Record> Find(std::string_view msg) const;
  // The value of attribute `key` in record `r`, if present.
  static std::optional<std::string> AttrOf(const Record& r, std::string_view key);

 private:
  struct Sink;
  std::shared_ptr<Sink> sink_;
  int id_;
};

}  // namespace base::log
