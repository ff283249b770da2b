// The Input Testing window's runner, and its models fed from the hub.
#include "server/cmd/zemblar-server/testingwin.h"

#include <memory>
#include <utility>

#include "server/internal/ui/testing/window.h"

namespace kavrin {

// The slots keep references to m and rt, so both must outlive the hub and every copy of these
// callbacks. The pencil model gets no slot here.
void feedTestingModels(HubEnv& hub, testingModels& m, windowRuntime& rt) {
  hub.keyEvent = [&m](uint16_t code, bool pressed) { m.keys.HandleKeyEvent(code, pressed); };
  hub.registerController = [&m](const std::string& id, const std::string& name) {
    m.gamepad.RegisterController(id, name, ui::DefaultAxisNames(), ui::DefaultButtonNames());
  };
  hub.axisEvent = [&m](const std::string& id, uint8_t axis, int16_t value) {
    m.gamepad.HandleAxisEvent(id, axis, value);
  };
  hub.buttonEvent = [&m](const std::string& id, uint8_t button, bool pressed) {
    m.gamepad.HandleButtonEvent(id, button, pressed);
  };
  hub.invalidateTesting = [&rt] { rt.invalidateTesting(); };
}

// Disconnected devices are left out and duplicates stay: modes 2, 1, 2 with the second device
// disconnected give 2, 2.
std::vector<uint8_t> connectedInputModes(const std::vector<server::DeviceSnapshot>& devices) {
  std::vector<uint8_t> out;
  for (const auto& d : devices)
    if (d.Connected) out.push_back(d.InputMode);
  return out;
}

void runTestingWindow(windowRuntime& rt, testingModels& m, const std::vector<uint8_t>& connectedModes) {
  const windowSpec spec{ui::WindowTesting, "Input Testing",
                        fixedSize(ui::TestingWindowWidth, ui::TestingWindowHeight), true, false};
  // Capturing connectedModes by reference works because runWindow returns only when the window has
  // ended.
  rt.runWindow(spec, [&m, &connectedModes](ruvo::app::Window&) {
    std::shared_ptr<ui::TestingWindowState> st = ui::NewTestingWindowState();
    st->Keys = &m.keys;
    st->Pencil = &m.pencil;
    st->Gamepad = &m.gamepad;
    st->SetTab(ui::InitialTestingTab(connectedModes));
    // What devices type is recorded only while a testing window is open.
    m.keys.WindowOpened();
    // The frame callback shares ownership of st, which keeps the state alive after this builder
    // returns. onDestroy balances WindowOpened; without it the keys model would go on recording
    // after the window is gone.
    windowBody b;
    b.frame = [st](ruvo::layout::Context gtx, const ui::Theme& th) {
      st->Update(gtx);
      return ui::TestingWindowStyle{&th, st.get()}.Layout(gtx);
    };
    b.onDestroy = [&m] { m.keys.WindowClosed(); };
    return b;
  });
}

// The modes are asked inside the new window's task, so raising an open window does not ask them.
// An empty function counts as no connected devices.
void openTestingWindow(windowRuntime& rt, testingModels& m,
                       std::function<std::vector<uint8_t>()> connectedModes) {
  rt.openWindow(ui::WindowTesting, [&rt, &m, modes = std::move(connectedModes)] {
    runTestingWindow(rt, m, modes ? modes() : std::vector<uint8_t>{});
  });
}

// Fills the slots of hub in place, so it has to run before the hub is copied into the program's
// App. The returned opener can be called repeatedly, as each call passes on a copy of modes.
std::function<void()> installTestingWindow(HubEnv& hub, windowRuntime& rt,
                                           std::function<std::vector<uint8_t>()> connectedModes) {
  testingModels& m = *new testingModels;
  feedTestingModels(hub, m, rt);
  return [&rt, &m, modes = std::move(connectedModes)] { openTestingWindow(rt, m, modes); };
}

}  // namespace kavrin
