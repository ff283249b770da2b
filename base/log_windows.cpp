/*
 * Chooses a process's log sink by its standard-error handle and, for the debugger output, formats
 * a record, converts the line to UTF-16 and passes it to the output function.
 */
#include "base/log_windows.h"

#include "base/widetext_windows.h"

namespace base::log {

bool HasStandardError(HANDLE h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }

Result<std::wstring> DebugOutputText(std::string_view line) {
  // The output stops at the first NUL, so "before\0after" would arrive as "before" with no sign of
  // the loss.
  if (line.find('\0') != std::string_view::npos) {
    return Fail("log: a record holding a NUL cannot go to the debugger output");
  }
  return ToWide(line);
}

DebugOutputHandler::DebugOutputHandler(Output out) : out_(std::move(out)) {
  if (!out_) out_ = [](const wchar_t* s) { ::OutputDebugStringW(s); };
}

bool DebugOutputHandler::Handle(const Record& r) {
  Record timeless = r;
  timeless.time = {};
  std::string line = FormatText(timeless);
  line.push_back('\n');
  auto text = DebugOutputText(line);
  if (!text) return false;
  out_(text->c_str());
  return true;
}

std::unique_ptr<Handler> NewDefaultHandler(HANDLE h) {
  if (HasStandardError(h)) return std::make_unique<StderrHandler>();
  return std::make_unique<DebugOutputHandler>();
}

// The handle is read once, on the first call; replacing standard error later does not change the
// sink.
Handler& DefaultHandler() {
  // Never destroyed: records logged during static destruction still arrive.
  static Handler* h = NewDefaultHandler(::GetStdHandle(STD_ERROR_HANDLE)).release();
  return *h;
}

}  // namespace base::log
