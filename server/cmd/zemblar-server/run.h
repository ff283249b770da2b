// The program's start-up sequence, its wait and its shutdown, on the one
// background task that does the application's work. Every step that reaches
// outside goes through RunEnv, so tests run the whole sequence with fakes.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "base/chan.h"
#include "base/error.h"
#include "server/cmd/zemblar-server/app.h"
#include "server/cmd/zemblar-server/capture.h"
#include "server/cmd/zemblar-server/seams.h"
#include "server/internal/config/config.h"
#include "server/internal/input/input.h"
#include "server/internal/window/window.h"

namespace kavrin {

struct RunEnv {
  std::string version = "dev";
  std::string ruvo;  // the toolkit's revision, when known
  // Started by the log-on entry: stay in the tray.
  bool startedByAutostart = false;

  // The single-instance claim. Empty: none is made and start-up goes on.
  std::function<ClaimResult()> claimInstance;
  std::function<base::Result<std::unique_ptr<config::Manager>>()> loadConfig = [] { return config::Load(); };
  std::function<base::Result<std::shared_ptr<input::Backend>>()> newInputBackend;
  std::function<std::shared_ptr<window::Backend>()> newWindowBackend = [] { return window::New(); };
  // The message for settings that cannot be loaded (the load's error), in
  // the window that ends the start. Empty: the error's own text.
  std::function<std::string(const base::Error&)> settingsFailure;
  // Called once start-up can no longer fail (the notices held until then
  // go out). Empty: nothing is held.
  std::function<void()> startedUp;
  // Subscribes `signals` to the interrupt and terminate requests of the
  // operating system (each sends what asked). An error ends the start: a
  // program that no request could stop would run on. Empty: none are
  // subscribed.
  std::function<base::Result<void>(base::Chan<std::string>& signals)> subscribeSignals;

  CaptureEnv capture;
  HubEnv hub;
};

// What a run builds; it lives until the process exits (tests destroy it).
struct Program {
  // The stop requests of the operating system, subscribed first of all: a
  // request that comes while a start-up message waits for the user closes
  // that message. First, so that it outlives the hub that looks at it.
  base::Chan<std::string> signals{1};
  std::unique_ptr<config::Manager> cfg;
  std::unique_ptr<App> app;
  // The hub once it is made, for other threads (the notices' look).
  std::atomic<App*> hub{nullptr};
};

// The start-up sequence, the wait for quit or a signal, and the shutdown.
// An error means start-up failed, and the person has been shown why in a
// message window that they have closed: the caller logs it as "fatal" and
// exits 1.
base::Result<void> run(RunEnv& env, Program& p);

}  // namespace kavrin
