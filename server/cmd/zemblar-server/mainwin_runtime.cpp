// The main window's window operations over the real window runtime.
#include "ruvo/io/system/system.h"
#include "server/cmd/zemblar-server/mainwin.h"

namespace kavrin {

// Each operation forwards to rt, captured by reference, so rt must outlive the returned windowOps.
// A body built by run gets a close callable that performs ActionClose on the runtime's window and
// ignores the result.
windowOps runtimeOps(windowRuntime& rt) {
  windowOps o;
  o.open = [&rt](ui::WindowKind k, std::function<void()> run) { return rt.openWindow(k, std::move(run)); };
  o.refreshIfOpen = [&rt](ui::WindowKind k) { return rt.refreshIfOpen(k); };
  o.invalidate = [&rt](ui::WindowKind k) { rt.invalidate(k); };
  o.run = [&rt](const windowSpec& spec, std::function<windowBody(std::function<void()>)> build) {
    rt.runWindow(spec, [&build](ruvo::app::Window& w) {
      return build([&w] { (void)w.Perform(ruvo::system::ActionClose); });
    });
  };
  return o;
}

}  // namespace kavrin
