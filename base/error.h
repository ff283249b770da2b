// Errors as values.
//
// An Error is an immutable, cheaply copied value: its full text, an optional
// wrapped cause, an optional sentinel identity and an optional platform code.
// Result<T> is std::expected<T, Error>; no exception crosses a module boundary.
//
//   base::Result<Config> Load(...) {
//     auto data = ReadFile(path);
//     if (!data) return base::Fail(base::Wrap("load config", data.error()));
//     ...
//   }
//
// Sentinels are namespace-scope constants compared by identity, also when
// wrapped:
//
//   inline const base::Sentinel ErrDeviceGone{"device gone"};
//   if (base::Is(err, ErrDeviceGone)) ...
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace base {

// A named error identity. Define as a namespace-scope constant; never copy.
struct Sentinel {
  constexpr explicit Sentinel(const char* t) : text(t) {}
  const char* text;
  Sentinel(const Sentinel&) = delete;
  Sentinel& operator=(const Sentinel&) = delete;
};

class Error {
 public:
  // An empty message; prefer a real text.
  Error() : Error(std::string()) {}
  explicit Error(std::string text) : node_(std::make_shared<Node>(Node{std::move(text)})) {}
  explicit Error(const char* text) : Error(std::string(text)) {}
  // The sentinel itself as an error.
  Error(const Sentinel& s)  // NOLINT(google-explicit-constructor): sentinels are errors.
      : node_(std::make_shared<Node>(Node{s.text, nullptr, &s})) {}

  // The full text, causes included ("load config: open server.json: denied").
  const std::string& message() const noexcept { return node_->text; }
  const char* what() const noexcept { return node_->text.c_str(); }

  // The wrapped cause, if any.
  std::optional<Error> cause() const {
    if (!node_->cause) return std::nullopt;
    return Error(node_->cause);
  }
  const Sentinel* sentinel() const noexcept { return node_->sentinel; }
  std::optional<int64_t> code() const noexcept { return node_->code; }

  // A copy of this error carrying a platform code (errno, Win32 error, HRESULT).
  Error WithCode(int64_t code) const {
    Node n = *node_;
    n.code = code;
    return Error(std::make_shared<Node>(std::move(n)));
  }

  // An error whose text is given in full and whose cause is `cause`; use when
  // the cause's text sits inside the text ("ShellExecuteEx: %w (retry: %v)").
  static Error WithCause(std::string text, const Error& cause) {
    return Error(std::make_shared<Node>(Node{std::move(text), cause.node_}));
  }

  friend bool operator==(const Error& a, const Error& b) noexcept { return a.node_ == b.node_; }

 private:
  struct Node {
    std::string text;
    std::shared_ptr<const Node> cause;
    const Sentinel* sentinel = nullptr;
    std::optional<int64_t> code;
  };
  explicit Error(std::shared_ptr<const Node> n) : node_(std::move(n)) {}

  std::shared_ptr<const Node> node_;

  friend bool Is(const Error&, const Sentinel&) noexcept;
  friend bool HasCode(const Error&, int64_t) noexcept;
};

template <typename T = void>
using Result = std::expected<T, Error>;

// "context: cause".
inline Error Wrap(std::string_view context, const Error& cause) {
  std::string text;
  text.reserve(context.size() + 2 + cause.message().size());
  text.append(context).append(": ").append(cause.message());
  return Error::WithCause(std::move(text), cause);
}

// A new error from a {fmt} format string.
template <typename... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}

// For `return base::Fail(...)` from a function returning Result<T>.
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string text) { return Fail(Error(std::move(text))); }
inline std::unexpected<Error> Fail(const char* text) { return Fail(Error(text)); }
inline std::unexpected<Error> Fail(const Sentinel& s) { return Fail(Error(s)); }

// A successful Result<void>.
inline Result<void> Ok() { return {}; }

// Several failures as one: success when there are none, the only one as
// itself, else their texts one per line with the first as the cause (so Is
// and HasCode find the first one's sentinel and code).
inline Result<void> Join(std::span<const Error> errs) {
  if (errs.empty()) return Ok();
  if (errs.size() == 1) return Fail(errs.front());
  std::string text;
  for (const Error& e : errs) {
    if (!text.empty()) text.push_back('\n');
    text += e.message();
  }
  return Fail(Error::WithCause(std::move(text), errs.front()));
}

// Whether `err` or any error it wraps is the sentinel `s`.
inline bool Is(const Error& err, const Sentinel& s) noexcept {
  for (const Error::Node* n = err.node_.get(); n; n = n->cause.get()) {
    if (n->sentinel == &s) return true;
  }
  return false;
}

// Whether `err` or any error it wraps carries the platform code `code`.
inline bool HasCode(const Error& err, int64_t code) noexcept {
  for (const Error::Node* n = err.node_.get(); n; n = n->cause.get()) {
    if (n->code && *n->code == code) return true;
  }
  return false;
}

// An error for a failed system call: "<what>: <strerror(errnum)>" with the errno as its code.
Error FromErrno(std::string_view what, int errnum);

}  // namespace base

template <>
struct fmt::formatter<base::Error> : fmt::formatter<std::string_view> {
  auto format(const base::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
