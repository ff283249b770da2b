// The Input Testing window's runner and the place of its models in the
// program: the Keys, Pencil and Gamepad models live for the whole run, fed
// by the hub's device callbacks on connection tasks (each under the model's
// own lock), and every testing window draws them from snapshots on its own
// task. The Mouse model is each window's own.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "server/cmd/zemblar-server/seams.h"
#include "server/cmd/zemblar-server/windows.h"
#include "server/internal/server/registry.h"
#include "server/internal/ui/testing/gamepad_model.h"
#include "server/internal/ui/testing/pencil_model.h"
#include "server/internal/ui/testing/keys.h"

namespace kavrin {

struct testingModels {
  ui::KeysTestState keys;
  ui::PencilTestState pencil;
  ui::GamepadTestState gamepad;
};

// Points the hub's model slots at `m` and its redraw request at the open
// testing window of `rt`.
void feedTestingModels(HubEnv& hub, testingModels& m, windowRuntime& rt);

// The input modes of the connected devices, in the registry's order.
std::vector<uint8_t> connectedInputModes(const std::vector<server::DeviceSnapshot>& devices);

// Runs one "Input Testing" window to its end on the calling task, on the
// first tab that suits `connectedModes`. The Keys model records only while
// such a window is open.
void runTestingWindow(windowRuntime& rt, testingModels& m, const std::vector<uint8_t>& connectedModes);

// Raises the open testing window, else opens one on a task of its own;
// `connectedModes` is asked when a window opens.
void openTestingWindow(windowRuntime& rt, testingModels& m,
                       std::function<std::vector<uint8_t>()> connectedModes);

// What the program wires, once before the hub starts: models for the run,
// fed through the hub's slots, and the opener that the main window's app
// menu calls. The models are never destroyed (window tasks may still run as
// the process exits).
std::function<void()> installTestingWindow(HubEnv& hub, windowRuntime& rt,
                                           std::function<std::vector<uint8_t>()> connectedModes);

}  // namespace kavrin
