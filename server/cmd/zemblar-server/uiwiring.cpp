// The program's windows wired into the start-up's hub slots.
#include <memory>

#include "server/cmd/zemblar-server/apphub.h"
#include "server/cmd/zemblar-server/mainwin.h"
#include "server/cmd/zemblar-server/msgdialog.h"
#include "server/cmd/zemblar-server/settingswin.h"
#include "server/cmd/zemblar-server/testingwin.h"
#include "server/cmd/zemblar-server/uiwiring.h"
#include "server/cmd/zemblar-server/windows.h"
#include "server/internal/ui/kit/registry.h"

namespace kavrin {

namespace {

// Builds the window objects in dependency order and points the env.hub slots at them. The runtime
// works on the registry, the hub carries the openers for the other windows, and the main windows
// use both hub and runtime. A call to a slot then goes to the main windows, the runtime or the
// registry, while the windows reach the App through p.app at the time of the call.
struct programWindows {
  std::unique_ptr<ui::WindowRegistry> registry = ui::NewWindowRegistry();
  std::unique_ptr<windowRuntime> runtime;
  std::unique_ptr<appWindowHub> hub;
  std::unique_ptr<mainWindows> main;
};

}  // namespace

void installWindows(RunEnv& env, Program& p) {
  // Never destroyed: window tasks may still run while the process exits.
  programWindows& w = *new programWindows;
  // Falls back to the default theme until p.app is set. The cast carries the number over, so both
  // ThemeMode enums must give the same modes the same values.
  w.runtime = std::make_unique<windowRuntime>(*w.registry, [&p] {
    return p.app ? static_cast<ui::ThemeMode>(p.app->effectiveThemeMode()) : ui::DefaultThemeMode;
  });
  otherWindows others;
  const settingsOpeners settings = installSettingsWindows(env, p, *w.runtime);
  others.about = settings.about;
  others.settings = settings.settings;
  others.testing = installTestingWindow(env.hub, *w.runtime, [&p] {
    return p.app && p.app->srv ? connectedInputModes(p.app->srv->Devices()) : std::vector<uint8_t>{};
  });
  // Copies settings because the local is gone when this runs; holding st keeps the window state
  // alive for the toast.
  others.changeScreen = [settings](std::shared_ptr<ui::ConfigWindowState> st) {
    settings.changeScreen(screen::Displays(),
                          [st](const std::string& text, bool isError) { st->Toast.Show(text, isError); });
  };
  // Dereferences p.app unchecked, so it may be called only once p.app is set.
  w.hub = std::make_unique<appWindowHub>([&p]() -> App& { return *p.app; }, std::move(others));
  w.main = std::make_unique<mainWindows>(*w.hub, runtimeOps(*w.runtime));

  env.hub.openConfigWindow = [&w](std::function<void()> firstFrame) {
    w.main->openConfigWindow(std::move(firstFrame));
  };
  env.hub.refreshConfigWindow = [&w] { w.main->refreshConfigWindow(); };
  env.hub.invalidateAll = [&w] { w.registry->InvalidateAll(); };
  env.hub.invalidateSettings = [&w] { w.runtime->invalidateSettings(); };
  env.hub.invalidateTesting = [&w] { w.runtime->invalidateTesting(); };
  env.hub.showDialog = dialogShower();
}

}  // namespace kavrin
