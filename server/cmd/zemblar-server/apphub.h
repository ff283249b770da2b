// The main window's view of the hub: windowHub over the program's App. The
// hub's slow actions (the server on or off, an update, a re-share) run on
// tasks of this adapter; finished ones are joined as new ones start, the
// rest when it goes.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "server/cmd/zemblar-server/app.h"
#include "server/cmd/zemblar-server/mainwin.h"
#include "server/cmd/zemblar-server/settingswin.h"

namespace kavrin {

// The windows other parts of the program own, opened from the main window.
struct otherWindows {
  std::function<void()> about, settings, testing;
  // The Change Screen picker for several displays, with the main window's
  // state for its toast.
  std::function<void(std::shared_ptr<ui::ConfigWindowState>)> changeScreen;
};

class appWindowHub final : public windowHub {
 public:
  // `app` is asked for at each use: the hub is made after the windows are
  // wired.
  appWindowHub(std::function<App&()> app, otherWindows others);

  config::Manager& config() override { return app_().cfg; }
  std::optional<server::DeviceSnapshot> device(const std::string& deviceID) override;
  base::Result<void> disconnect(const std::string& deviceID) override;
  void revokeDevice(const std::string& deviceID) override;
  void adoptHelloTokens(const std::string& deviceID, const std::vector<std::string>& tokens) override;
  base::Result<std::string> localAddr(int port) override;
  bool serverRunning() override { return app_().serverRunning(); }
  bool canReshareScreen() override;
  ui::UpdateBar updateBar() override;
  bool busy() override { return app_().updates.isBusy(); }
  void toggleServer() override;
  void updateNow() override;
  void reshareScreen(std::shared_ptr<ui::ConfigWindowState> st) override;
  void requestQuit() override { app_().requestQuit(); }
  void openAbout() override;
  void openSettings() override;
  void openTesting() override;
  bool noTray() override { return app_().noTray(); }
  void notice(const std::string& summary, const std::string& body) override {
    app_().sendNotice(summary, body);
  }

 private:
  std::function<App&()> app_;
  otherWindows others_;
  // Declared last: joined first, while what the tasks use still exists.
  taskSet tasks_;
};

}  // namespace kavrin
