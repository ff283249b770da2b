// The main window's view of the hub, over the program's App.
#include "server/cmd/zemblar-server/apphub.h"

#include "base/log.h"
#include "server/internal/net/localaddr.h"
#include "server/internal/screen/screen.h"

namespace kavrin {

// Passes the main window's requests on to the App, which is fetched anew through a callback for
// each one. Calls about devices first check that there is a server, as the App may have none. Slow
// actions are spawned as tasks, so the click that starts them returns at once.
appWindowHub::appWindowHub(std::function<App&()> app, otherWindows others)
    : app_(std::move(app)), others_(std::move(others)) {}

std::optional<server::DeviceSnapshot> appWindowHub::device(const std::string& deviceID) {
  App& a = app_();
  if (!a.srv) return std::nullopt;
  return a.srv->Device(deviceID);
}

base::Result<void> appWindowHub::disconnect(const std::string& deviceID) {
  App& a = app_();
  // With no server no device can be connected, so the caller gets an ordinary failure.
  if (!a.srv) return base::Fail("device not connected: " + deviceID);
  return a.srv->Disconnect(deviceID);
}

void appWindowHub::revokeDevice(const std::string& deviceID) {
  App& a = app_();
  if (a.srv) a.srv->RevokeDevice(deviceID);
}

void appWindowHub::adoptHelloTokens(const std::string& deviceID, const std::vector<std::string>& tokens) {
  App& a = app_();
  if (a.srv) a.srv->AdoptHelloTokens(deviceID, tokens);
}

base::Result<std::string> appWindowHub::localAddr(int port) {
  return net::LocalAddr(static_cast<uint16_t>(port));
}

bool appWindowHub::canReshareScreen() {
  std::shared_ptr<screen::Backend> b = app_().capture.currentBackend();
  // With no capture running the pointer is null, the cast gives null too and the answer is false.
  auto* r = dynamic_cast<screen::Resharer*>(b.get());
  return r != nullptr && r->CanReshare();
}

ui::UpdateBar appWindowHub::updateBar() {
  const UpdateBar b = app_().updates.updateBar();
  return {b.HowTo, b.CanInstall, b.Installing};
}

void appWindowHub::toggleServer() {
  tasks_.spawn([this] { app_().toggleServer(); });
}

void appWindowHub::updateNow() {
  tasks_.spawn([this] { app_().updates.updateNow(); });
}

void appWindowHub::reshareScreen(std::shared_ptr<ui::ConfigWindowState> st) {
  tasks_.spawn([this, st] {
    // The picker needs at least two displays and a handler for it; with one display, or no
    // handler, the capture is cycled instead and reports through the window's toast. The task
    // holds its own reference to the state.
    if (screen::Displays().size() >= 2 && others_.changeScreen) {
      others_.changeScreen(st);
      return;
    }
    app_().capture.cycleScreen(
        [st](const std::string& text, bool isError) { st->Toast.Show(text, isError); });
  });
}

void appWindowHub::openAbout() {
  if (others_.about) others_.about();
}

void appWindowHub::openSettings() {
  if (others_.settings) others_.settings();
}

void appWindowHub::openTesting() {
  if (others_.testing) others_.testing();
}

}  // namespace kavrin
