#include "server/internal/systheme/systheme.h"

#include "base/log.h"

namespace kavrin::systheme {

std::string_view String(Scheme s) {
  switch (s) {
    case SchemeLight:
      return "light";
    case SchemeDark:
      return "dark";
    case SchemeUnknown:
      break;
  }
  return "unknown";
}

namespace {

class noopDetector final : public Detector {
 public:
  base::Result<void> Close() override { return base::Ok(); }
  systheme::Scheme Scheme() override { return SchemeUnknown; }
  void Watch(std::function<void(systheme::Scheme)>) override {}
};

}  // namespace

std::unique_ptr<Detector> newNoop() { return std::make_unique<noopDetector>(); }

Scheme watched::get() {
  std::lock_guard lock(mu_);
  return scheme_;
}

void watched::initial(systheme::Scheme s) {
  std::lock_guard lock(mu_);
  scheme_ = s;
}

void watched::watch(std::function<void(systheme::Scheme)> onChange) {
  std::lock_guard lock(mu_);
  if (closed_) return;
  watcher_ = std::move(onChange);
}

void watched::set(systheme::Scheme s) {
  std::function<void(systheme::Scheme)> cb;
  {
    std::lock_guard lock(mu_);
    if (closed_ || s == scheme_) return;
    scheme_ = s;
    cb = watcher_;
  }
  base::log::Debug("system colour scheme changed", {{"scheme", std::string(String(s))}});
  if (cb) cb(s);
}

bool watched::close() {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  closed_ = true;
  watcher_ = nullptr;
  return true;
}

}  // namespace kavrin::systheme
