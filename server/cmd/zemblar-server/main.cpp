// zemblar-server: the desktop half of kavrin.
//
// The start-up here is the device side's: flags, logging, the configuration
// store, the input backend, the hub with the device server listening on the
// configured port (the hub captures the screen while a device is in pencil
// mode), and an orderly stop on SIGINT or SIGTERM.
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "server/cmd/zemblar-server/app.h"
#include "server/cmd/zemblar-server/flags.h"
#include "server/internal/config/config.h"
#include "server/internal/input/x11/backend.h"
#include "server/internal/server/server.h"
#include "server/internal/window/window.h"

#ifndef KAVRIN_VERSION
#define KAVRIN_VERSION "dev"
#endif

namespace {

using namespace kavrin;

int waitForSignal() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  int sig = 0;
  sigwait(&set, &sig);
  return sig;
}

base::Result<int> run() {
  base::log::Info("starting kavrin Server", {{"version", KAVRIN_VERSION}, {"ruvo", ""}});

  auto cfg = config::Load();
  if (!cfg) return base::Fail(base::Wrap("load config", cfg.error()));
  config::Manager& conf = **cfg;
  base::log::Info("config loaded", {{"server_id", conf.Get().ServerID}});

  std::shared_ptr<input::Backend> in;
  if (auto b = input::x11::New(); b) {
    in = std::move(*b);
  } else {
    base::log::Error("input backend initialization failed", {{"error", b.error()}});
    return base::Fail(base::Wrap("input backend", b.error()));
  }

  // The X11 watcher opens its display at each watch, so making it cannot fail.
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

  int sig = waitForSignal();
  base::log::Info("received signal", {{"signal", std::string(strsignal(sig))}});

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
  // Every thread inherits the blocked signals; only the waiting call takes them.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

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
  if (!code) {
    base::log::Error("fatal", {{"error", code.error()}});
    return 1;
  }
  return *code;
}
