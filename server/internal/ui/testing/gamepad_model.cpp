/*
 * Keeps the latest axis and button values of each registered controller, and resolves free-form
 * control names to parts and axis roles of the drawn pad. A device has to be registered before its
 * events count, because registration sizes the value arrays that the event handlers check their
 * index against. The state's methods hold one mutex for their whole body, so a snapshot contains
 * no half-applied change. The name lookups share nothing with the controllers: they normalise the
 * given text and search constant tables.
 */
#include "server/internal/ui/testing/gamepad_model.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "ruvo/text/text.h"

namespace kavrin::ui {

namespace {

const std::vector<std::string>& defaultAxisNames() {
  static const std::vector<std::string> names = {
      "Left Stick X", "Left Stick Y", "Right Stick X", "Right Stick Y", "D-Pad X", "D-Pad Y",
  };
  return names;
}

// The device protocol's button order, which the input backend injects by as
// well: Y before X.
const std::vector<std::string>& defaultButtonNames() {
  static const std::vector<std::string> names = {
      "A",     "B",  "Y",  "X",    "LB",     "RB",     "LT",      "RT",   "Select",
      "Start", "L3", "R3", "D-Up", "D-Down", "D-Left", "D-Right", "Xbox",
  };
  return names;
}

}  // namespace

std::vector<std::string> DefaultAxisNames() { return defaultAxisNames(); }
std::vector<std::string> DefaultButtonNames() { return defaultButtonNames(); }

void GamepadTestState::RegisterController(const std::string& id, std::string name,
                                          std::vector<std::string> axisNames,
                                          std::vector<std::string> buttonNames) {
  std::lock_guard lock(mu_);
  if (auto it = controllers_.find(id); it != controllers_.end()) {
    it->second.name = std::move(name);
    return;
  }
  // Decided before name is moved from below. The first device takes the empty selection whatever
  // its name; a later one takes it over only if isOstwick accepts the name.
  bool select = selectedID_.empty() || isOstwick(name);
  controllerState c;
  c.name = std::move(name);
  // The lengths of the name lists fix how many values the device has, and they are read before the
  // lists are moved away. With two axis names, indexes 0 and 1 exist and HandleAxisEvent ignores
  // index 2.
  c.axes.assign(axisNames.size(), 0);
  c.buttons.assign(buttonNames.size(), false);
  c.axisNames = std::make_shared<const std::vector<std::string>>(std::move(axisNames));
  c.buttonNames = std::make_shared<const std::vector<std::string>>(std::move(buttonNames));
  controllers_.emplace(id, std::move(c));
  // Both containers grow only here, once per new id. That keeps deviceOrder_ free of duplicates
  // and lets Snapshot call at() without meeting a missing key.
  deviceOrder_.push_back(id);
  if (select) selectedID_ = id;
}

void GamepadTestState::HandleAxisEvent(const std::string& deviceID, uint8_t axis, int16_t value) {
  std::lock_guard lock(mu_);
  auto it = controllers_.find(deviceID);
  // The index is unsigned, so the upper bound is the only check needed: with six axes, 5 is stored
  // and 6 is dropped.
  if (it == controllers_.end() || axis >= it->second.axes.size()) return;
  it->second.axes[axis] = value;
}

void GamepadTestState::HandleButtonEvent(const std::string& deviceID, uint8_t button, bool pressed) {
  std::lock_guard lock(mu_);
  auto it = controllers_.find(deviceID);
  if (it == controllers_.end() || button >= it->second.buttons.size()) return;
  it->second.buttons[button] = pressed;
}

void GamepadTestState::SelectController(const std::string& deviceID) {
  std::lock_guard lock(mu_);
  if (controllers_.contains(deviceID)) selectedID_ = deviceID;
}

GamepadSnapshot GamepadTestState::Snapshot() const {
  std::lock_guard lock(mu_);
  GamepadSnapshot s;
  s.SelectedID = selectedID_;
  s.Controllers.reserve(deviceOrder_.size());
  // The map iterates in id order, so registration order has to come from deviceOrder_. Values are
  // copied under the lock, while the name lists only gain another reference.
  for (const auto& id : deviceOrder_) {
    const controllerState& c = controllers_.at(id);
    s.Controllers.push_back({id, c.name, c.axes, c.buttons, c.axisNames, c.buttonNames});
  }
  return s;
}

namespace {

// Lower-cases a copy, because toLower changes its string in place. The root locale keeps the
// result independent of the system language: under Turkish rules "I" becomes a dotless i, and
// "OSTWICK" would no longer match.
std::string lowerUnicode(const icu::UnicodeString& u) {
  ruvo::text::InitICU();
  std::string out;
  icu::UnicodeString(u).toLower(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

}  // namespace

// Invalid UTF-8 turns into replacement characters during the conversion, so the word is still
// found next to broken bytes. Accents and full-width forms are not folded and do not match.
bool isOstwick(std::string_view name) {
  auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), static_cast<int32_t>(name.size())));
  return lowerUnicode(u).find("ostwick") != std::string::npos;
}

// Offsets count UTF-16 units, but moveIndex32 steps by whole code points, so a surrogate pair is
// never split. " SELECT " ends with start 1 and end 7, which gives "select".
std::string normalizeGamepadName(std::string_view name) {
  auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), static_cast<int32_t>(name.size())));
  int32_t start = 0;
  int32_t end = u.length();
  while (start < end && u_isUWhiteSpace(u.char32At(start))) start = u.moveIndex32(start, 1);
  // end is exclusive, so the character before it is the one tested. Stopping at start leaves an
  // empty range for text made of white space alone.
  while (end > start) {
    int32_t prev = u.moveIndex32(end, -1);
    if (!u_isUWhiteSpace(u.char32At(prev))) break;
    end = prev;
  }
  return lowerUnicode(icu::UnicodeString(u, start, end - start));
}

// Several naming styles lead to the same part. Keys must already be in the form
// normalizeGamepadName returns, or no lookup reaches them.
const std::map<std::string, gamepadPart, std::less<>>& gamepadPartNames() {
  static const std::map<std::string, gamepadPart, std::less<>> table = {
      {"a", partA},
      {"cross", partA},
      {"b", partB},
      {"circle", partB},
      {"x", partX},
      {"square", partX},
      {"y", partY},
      {"triangle", partY},
      {"lb", partLB},
      {"l1", partLB},
      {"left bumper", partLB},
      {"rb", partRB},
      {"r1", partRB},
      {"right bumper", partRB},
      {"lt", partLT},
      {"l2", partLT},
      {"left trigger", partLT},
      {"rt", partRT},
      {"r2", partRT},
      {"right trigger", partRT},
      {"select", partView},
      {"back", partView},
      {"view", partView},
      {"share", partView},
      {"start", partMenu},
      {"menu", partMenu},
      {"options", partMenu},
      {"l3", partL3},
      {"ls", partL3},
      {"left stick", partL3},
      {"r3", partR3},
      {"rs", partR3},
      {"right stick", partR3},
      {"d-up", partDUp},
      {"dpad up", partDUp},
      {"d-pad up", partDUp},
      {"d-down", partDDown},
      {"dpad down", partDDown},
      {"d-pad down", partDDown},
      {"d-left", partDLeft},
      {"dpad left", partDLeft},
      {"d-pad left", partDLeft},
      {"d-right", partDRight},
      {"dpad right", partDRight},
      {"d-pad right", partDRight},
      {"xbox", partGuide},
      {"guide", partGuide},
      {"home", partGuide},
      {"ps", partGuide},
  };
  return table;
}

// Separate from the part table because some names stand in both: "lt" is partLT for a button and
// axisLeftTrigger for an axis.
const std::map<std::string, gamepadAxisRole, std::less<>>& gamepadAxisRoles() {
  static const std::map<std::string, gamepadAxisRole, std::less<>> table = {
      {"left stick x", axisLeftX},   {"left x", axisLeftX},    {"lx", axisLeftX},
      {"left stick y", axisLeftY},   {"left y", axisLeftY},    {"ly", axisLeftY},
      {"right stick x", axisRightX}, {"right x", axisRightX},  {"rx", axisRightX},
      {"right stick y", axisRightY}, {"right y", axisRightY},  {"ry", axisRightY},
      {"d-pad x", axisDPadX},        {"dpad x", axisDPadX},    {"hat x", axisDPadX},
      {"d-pad y", axisDPadY},        {"dpad y", axisDPadY},    {"hat y", axisDPadY},
      {"lt", axisLeftTrigger},       {"l2", axisLeftTrigger},  {"left trigger", axisLeftTrigger},
      {"rt", axisRightTrigger},      {"r2", axisRightTrigger}, {"right trigger", axisRightTrigger},
  };
  return table;
}

std::optional<gamepadPart> gamepadPartForName(std::string_view name) {
  const auto& t = gamepadPartNames();
  auto it = t.find(normalizeGamepadName(name));
  if (it == t.end()) return std::nullopt;
  return it->second;
}

gamepadAxisRole gamepadAxisRoleForName(std::string_view name) {
  const auto& t = gamepadAxisRoles();
  auto it = t.find(normalizeGamepadName(name));
  // axisNone doubles as the not-found result, so no optional is needed here.
  return it == t.end() ? axisNone : it->second;
}

}  // namespace kavrin::ui
