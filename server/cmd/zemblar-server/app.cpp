#include "server/cmd/zemblar-server/app.h"

#include <chrono>
#include <utility>

#include "base/log.h"
#include "base/text.h"

namespace kavrin {

namespace log = base::log;

App::App(config::Manager& cfg, CaptureEnv env)
    : cfg(cfg), capture(bind(this, env)), clock_(*env.clock), refreshConfigWindow_(env.refreshConfigWindow) {}

App::~App() {
  // The shutdown's order: the server tears every device down (each teardown
  // reaching onDeviceDisconnected and the capture) and is closed while the
  // capture still exists; the capture, declared after srv, goes next and
  // may still hand the closed server "no screen".
  if (srv) {
    srv->StopListening();
    (void)srv->Close();
  }
}

CaptureEnv App::bind(App* app, CaptureEnv env) {
  if (!env.replaceScreen) {
    env.replaceScreen = [app](std::shared_ptr<screen::Backend> b) {
      if (app->srv) app->srv->ReplaceScreen(std::move(b));
    };
  }
  if (!env.devices) {
    env.devices = [app]() -> std::vector<server::DeviceSnapshot> {
      if (!app->srv) return {};
      return app->srv->Devices();
    };
  }
  if (!env.captureDisplay) env.captureDisplay = [app] { return app->cfg.Get().CaptureDisplay; };
  if (!env.setCaptureDisplay) {
    env.setCaptureDisplay = [app](std::string_view id) { return app->cfg.SetCaptureDisplay(id); };
  }
  return env;
}

server::EventCallbacks App::eventCallbacks() {
  server::EventCallbacks ev;
  ev.OnDeviceConnected = [this](const std::string& id) { onDeviceConnected(id); };
  ev.OnDeviceDisconnected = [this](const std::string& id) { onDeviceDisconnected(id); };
  ev.OnModeSwitch = [this](const std::string& id, uint8_t mode) { onModeSwitch(id, mode); };
  return ev;
}

void App::onDeviceConnected(const std::string& deviceID) {
  log::Info("device connected", {{"device_id", deviceID}});
  capture.startWarmUp();
  refreshConfigWindow();
}

void App::onDeviceDisconnected(const std::string& deviceID) {
  log::Info("device disconnected", {{"device_id", deviceID}});
  // The hub's own time of the disconnect replaces the server's time of the
  // last datagram, in local time.
  std::string now = base::FormatRFC3339(std::chrono::floor<std::chrono::seconds>(clock_.Now()));
  if (auto r = cfg.UpdateDevice(deviceID, [&](config::Device& d) { d.LastSeen = now; }); !r) {
    log::Warn("could not record when the device was last seen",
              {{"device_id", deviceID}, {"error", r.error()}});
  }
  capture.stopScreenCaptureUnlessPencil();
  refreshConfigWindow();
}

// Called after the server has recorded the device's new mode.
void App::onModeSwitch(const std::string& /*deviceID*/, uint8_t mode) {
  if (mode == kInputModePencil) {
    capture.startScreenCapture();
  } else {
    capture.stopScreenCaptureUnlessPencil();
  }
}

void App::refreshConfigWindow() {
  if (refreshConfigWindow_) refreshConfigWindow_();
}

}  // namespace kavrin
