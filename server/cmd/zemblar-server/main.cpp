// zemblar-server: the desktop half of kavrin.
//
// The start-up here is the device side's: flags, logging, the configuration
// store, the input backend, the hub with the device server listening on the
// configured port (the hub captures the screen while a device is in pencil
// mode), and an orderly stop when the system asks (platform.h).
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "server/cmd/zemblar-server/app.h"
#include "server/cmd/zemblar-server/flags.h"
#include "server/cmd/zemblar-server/platform.h"
#include "server/internal/config/config.h"
#include "server/internal/server/server.h"
#include "server/internal/window/window.h"

#ifndef KAVRIN_VERSION
#define KAVRIN_VERSION "dev"
#endif

namespace {

using namespace kavrin;

base::Result<int> run() {
  base::log::Info("starting kavrin Server", {{"version", KAVRIN_VERSION}, {"ruvo", ""}});

  auto cfg = config::Load();
  if (!cfg) return base::Fail(base::Wrap("load config", cfg.error()));
  config::Manager& conf = **cfg;
  base::log::Info("config loaded", {{"server_id", conf.Get().ServerID}});

  std::shared_ptr<input::Backend> in;
  if (auto b = newInputBackend(); b) {
    in = std::move(*b);
  } else {
    base::log::Error("input backend initialization failed", {{"error", b.error()}});
    return base::Fail(base::Wrap("input backend", b.error()));
  }

  // The watcher opens its display or hook at each watch, so making it cannot fail.
  std::shared_ptr<window::Backend> windows = window::New();
  App app(conf);
  auto srv = server::Server::New(conf, in, nullptr, windows, app.eventCallbacks());
  if (!srv) return base::Fail(srv.error());
  app.srv = std::move(*srv);
  server::Server& s = *app.srv;

  int port = conf.Get().Port;
  if (auto r = s.StartListening(uint16_t(port)); !r) {
    base::log::Error("DTLS server error", {{"error", r.error()}});
    base::log::Error("cannot listen; exiting", {{"port", port}, {"error", r.error()}});
    std::fprintf(stderr,
                 "kavrin cannot listen on port %d.\n\nAnother program is using that port. kavrin will now close.\n",
                 port);
    (void)s.Close();
    (void)in->Close();
    return 0;
  }
  base::log::Info("server listening", {{"port", port}});
  app.capture.startWarmUp();
  auto c = conf.Get();
  base::log::Info("kavrin Server ready",
                  {{"friendly_name", c.FriendlyName}, {"port", port}, {"devices", c.Devices.size()}});

  const std::string what = waitForStopRequest();
  base::log::Info("received signal", {{"signal", what}});

  base::log::Info("shutting down");
  s.StopListening();
  base::log::Info("server stopped listening");
  (void)s.Close();
  app.capture.stopScreenCapture();
  if (auto r = in->Close(); !r) base::log::Warn("input backend close failed", {{"error", r.error()}});
  base::log::Info("shutdown complete");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  kavrin::prepareStopRequests();

  std::vector<std::string_view> args(argv + 1, argv + argc);
  auto flags = kavrin::parseFlags(args);
  if (!flags) {
    std::fputs(flags.error().message().c_str(), stderr);
    std::fputs(kavrin::kUsage, stderr);
    return 2;
  }
  if (flags->help) {
    std::fputs(kavrin::kUsage, stderr);
    return 0;
  }
  base::log::SetLevel(flags->verbose ? base::log::Level::kDebug : base::log::Level::kInfo);

  auto code = run();
  kavrin::stopCompleted();
  if (!code) {
    base::log::Error("fatal", {{"error", code.error()}});
    return 1;
  }
  return *code;
}
