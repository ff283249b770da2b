// The four kinds of trouble the user is told about once: a drawing
// application that cannot receive the pen as a tablet, a desktop that
// discards injected input, a pen that does not go out as a tablet, and text
// that could not be typed.
#include <utility>

#include "base/log.h"
#include "server/cmd/zemblar-server/app.h"

namespace kavrin {

namespace log = base::log;

bool appNotice::observe(const window::Info& info,
                        const std::function<void(std::string, std::string)>& notify) {
  // The checker asks the suppression hook first and inspects each process
  // of a known application only once.
  auto f = checker->Inspect(info.AppID, info.PID);
  if (!f) return false;
  log::Warn("appcheck: this application cannot receive the pen as a tablet",
            {{"app", f->App}, {"app_id", f->AppID}, {"pid", info.PID}, {"remedy", f->Remedy}});
  bool fresh = false;
  {
    std::lock_guard lock(mu_);
    current_ = *f;
    fresh = notified_.insert(f->AppID).second;
  }
  if (fresh && notify)
    notify(f->App + " cannot see your kavrin pen", f->Remedy + " Open kavrin to see how to change it.");
  return fresh;
}

std::optional<appcheck::Finding> appNotice::finding() {
  std::lock_guard lock(mu_);
  return current_;
}

void appNotice::dismiss() {
  std::lock_guard lock(mu_);
  current_.reset();
}

void inputBlockedNotice::report(const std::string& program,
                                const std::function<void(std::string, std::string)>& notify) {
  {
    std::lock_guard lock(mu_);
    if (!seen_.insert(program).second) return;
  }
  log::Error("the desktop is discarding injected mouse input; telling the user once", {{"program", program}});
  constexpr const char* kRemedy =
      " Close it, or run the kavrin installer again to put back the pen tablet driver, which sends the mouse "
      "in a "
      "way Windows does not block.";
  std::string body =
      program.empty()
          ? std::string(
                "A program running with administrator rights has focus, and Windows will "
                "not let kavrin send the mouse to it.") +
                kRemedy
          : "Windows is blocking it because " + program + " runs with administrator rights." + kRemedy;
  if (notify) notify("kavrin cannot move the pointer right now", body);
}

void penDegradedNotice::report(input::Backend* b,
                               const std::function<void(std::string, std::string)>& notify) {
  input::PenSupport support = input::PenTablet;
  if (auto* r = dynamic_cast<input::PenReporter*>(b)) support = r->PenSupport();
  if (support == input::PenTablet) return;
  // The first report that is not a tablet spends the guard and decides the text.
  once_.Do([&] {
    log::Error("pen input is not going out as a tablet; telling the user once",
               {{"support", input::String(support)}});
    NoticeText t = penSupportNotice(support);
    if (notify) notify(t.summary, t.body);
  });
}

void textFailureNotice::report(const std::string& /*text*/, const base::Error& err,
                               const std::function<void(std::string, std::string)>& notify) {
  // The text itself is neither logged nor shown.
  once_.Do([&] {
    log::Info("text could not be typed; telling the user once", {{"error", err}});
    if (notify) {
      notify("kavrin could not type that",
             "Some characters, such as emoji, cannot be typed on this desktop. Everything your keyboard "
             "layout can "
             "produce works normally.");
    }
  });
}

}  // namespace kavrin
