// The Gamepad tab's model: the last axis values and button states of every
// device that sent controller input during the run, fed from the device
// server's callbacks on connection tasks and drawn from snapshots on the
// testing window's task. Also the name tables through which the controller
// illustration tells which named button or axis is which part of the pad.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ruvo/widget/clickable.h"

namespace kavrin::ui {

inline constexpr int GamepadAxisCount = 6;
inline constexpr int GamepadButtonCount = 17;

// Fresh copies of the default name lists, indexed by the protocol's axis and
// button ids; the caller may keep and change them.
std::vector<std::string> DefaultAxisNames();
std::vector<std::string> DefaultButtonNames();

// A controller's name lists are fixed at registration and shared, never
// written, between the state and every snapshot.
using gamepadNames = std::shared_ptr<const std::vector<std::string>>;

struct GamepadControllerSnapshot {
  std::string DeviceID;
  std::string Name;
  std::vector<int16_t> Axes;
  std::vector<bool> Buttons;
  gamepadNames AxisNames;
  gamepadNames ButtonNames;
};

struct GamepadSnapshot {
  std::vector<GamepadControllerSnapshot> Controllers;  // registration order
  std::string SelectedID;
};

class GamepadTestState {
 public:
  // Makes the device's controller known, or only gives it the new name when
  // it already is (its values, name lists and the selection stay).
  void RegisterController(const std::string& id, std::string name, std::vector<std::string> axisNames,
                          std::vector<std::string> buttonNames);
  // Out-of-range indexes and unknown devices change nothing.
  void HandleAxisEvent(const std::string& deviceID, uint8_t axis, int16_t value);
  void HandleButtonEvent(const std::string& deviceID, uint8_t button, bool pressed);
  // Unknown devices leave the selection as it is.
  void SelectController(const std::string& deviceID);
  GamepadSnapshot Snapshot() const;

  // The tab's controller picker: used by the tab's layout on the window's
  // task alone, never under the lock.
  bool dropdownOpen = false;
  ruvo::widget::Clickable dropdownBtn;
  // Grows with the controllers; a deque keeps every target at its address.
  std::deque<ruvo::widget::Clickable> itemClicks;
  // The illustration's last recording (gamepad_art.h), made on first use.
  std::shared_ptr<struct gamepadArtCache> artRender;

 private:
  struct controllerState {
    std::string name;
    std::vector<int16_t> axes;
    std::vector<bool> buttons;
    gamepadNames axisNames;
    gamepadNames buttonNames;
  };

  mutable std::mutex mu_;
  // All guarded by mu_. deviceOrder_ holds exactly the keys of controllers_,
  // in order of first registration; selectedID_ is empty or registered.
  std::map<std::string, controllerState, std::less<>> controllers_;
  std::vector<std::string> deviceOrder_;
  std::string selectedID_;
};

// Whether a controller's name marks it as one of our own pads: the name,
// lower-cased, contains "ostwick".
bool isOstwick(std::string_view name);

// Unicode white space trimmed from both ends, then Unicode lower-casing; the
// key of both name tables.
std::string normalizeGamepadName(std::string_view name);

// The parts of the controller illustration. X comes before Y here, unlike
// the button ids: the two meet only through names.
enum gamepadPart : int {
  partA = 0,
  partB,
  partX,
  partY,
  partLB,
  partRB,
  partLT,
  partRT,
  partView,
  partMenu,
  partL3,
  partR3,
  partDUp,
  partDDown,
  partDLeft,
  partDRight,
  partGuide,
};
inline constexpr int gamepadPartCount = 17;

// What an axis drives in the illustration; axisNone is never in the table.
enum gamepadAxisRole : int {
  axisNone = 0,
  axisLeftX,
  axisLeftY,
  axisRightX,
  axisRightY,
  axisDPadX,
  axisDPadY,
  axisLeftTrigger,
  axisRightTrigger,
};

// Keyed by normalised names; built on first use and only read afterwards.
const std::map<std::string, gamepadPart, std::less<>>& gamepadPartNames();
const std::map<std::string, gamepadAxisRole, std::less<>>& gamepadAxisRoles();

// Normalise, then look up; nothing for a name without a row.
std::optional<gamepadPart> gamepadPartForName(std::string_view name);
gamepadAxisRole gamepadAxisRoleForName(std::string_view name);

}  // namespace kavrin::ui
