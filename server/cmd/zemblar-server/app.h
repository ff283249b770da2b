// The hub: one per process. It owns the configuration store's use, the device
// server and the screen capture, and answers the device server's events.
//
// Handlers run on the server's tasks (a device's connection task, or whichever
// task tears a device down); none waits for the user and none holds a lock
// across a call out.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/clock.h"
#include "server/cmd/zemblar-server/capture.h"
#include "server/internal/config/config.h"
#include "server/internal/server/server.h"

namespace kavrin {

class App {
 public:
  // Empty server and settings slots of `env` are bound to `srv` and `cfg`.
  App(config::Manager& cfg, CaptureEnv env = {});
  // Stops listening and closes the server before the capture goes: the
  // server's teardown of its devices calls the disconnect handler.
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // The device server's callbacks, bound to this hub.
  server::EventCallbacks eventCallbacks();

  void onDeviceConnected(const std::string& deviceID);
  void onDeviceDisconnected(const std::string& deviceID);
  void onModeSwitch(const std::string& deviceID, uint8_t mode);

  config::Manager& cfg;
  // Set once, right after the server is made and before it listens.
  std::unique_ptr<server::Server> srv;
  // Declared after srv: its tasks call into the server, so it goes first.
  ScreenCapture capture;

 private:
  static CaptureEnv bind(App* app, CaptureEnv env);
  void refreshConfigWindow();

  base::Clock& clock_;
  std::function<void()> refreshConfigWindow_;
};

}  // namespace kavrin
