// The Windows side of the default log sink: a windowed program started from
// the shell has no standard error, so its records go to the debugger output
// (OutputDebugStringW), where a debugger or a viewer of that output shows them.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/log.h"
#include "base/win32_windows.h"

namespace base::log {

// Whether `h`, a standard-error handle, can take records: neither null (no
// handle at all) nor INVALID_HANDLE_VALUE.
bool HasStandardError(HANDLE h);

// One line of log text as the NUL-terminated UTF-16 the debugger output takes
// (invalid UTF-8 becomes U+FFFD). Text holding a NUL cannot be passed whole
// and is an error.
Result<std::wstring> DebugOutputText(std::string_view line);

// Writes every record's text form without its time (the debugger output
// stamps its own), ending in a line feed, with one call per record. A record
// that cannot be converted is dropped and its write reported as failed.
class DebugOutputHandler final : public Handler {
 public:
  using Output = std::function<void(const wchar_t*)>;
  // `out` defaults to OutputDebugStringW.
  explicit DebugOutputHandler(Output out = nullptr);
  bool Handle(const Record& r) override;

 private:
  Output out_;
};

// The default sink of a process whose standard-error handle is `h`: standard
// error when it has one, else the debugger output.
std::unique_ptr<Handler> NewDefaultHandler(HANDLE h);

}  // namespace base::log
