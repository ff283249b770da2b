/*
 * Exercises the controller state and the name lookups directly, without a window. The state tests
 * register devices, feed events and compare snapshots, often one from before a call with one from
 * after it, to show both what changed and what did not. The table-driven tests run rows of names
 * through the Ostwick check, the normaliser and the two lookups. The last test runs writers and a
 * reader on separate threads against one state.
 */
#include "server/internal/ui/testing/gamepad_model.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

namespace kavrin::ui {
namespace {

// What the hub does for every gamepad message: register with the defaults,
// then store the value.
void registerDefault(GamepadTestState& s, const std::string& id, const std::string& name) {
  // Both lists are built and passed on each call, but only the first registration of an id makes
  // use of them.
  s.RegisterController(id, name, DefaultAxisNames(), DefaultButtonNames());
}

// The result points into the snapshot's vector, so the snapshot must outlive it. Null means that
// the id is not in it.
const GamepadControllerSnapshot* find(const GamepadSnapshot& snap, const std::string& id) {
  for (const auto& c : snap.Controllers)
    if (c.DeviceID == id) return &c;
  return nullptr;
}

TEST(GamepadModel, EmptyStateHasNoControllers) {
  GamepadTestState s;
  auto snap = s.Snapshot();
  EXPECT_TRUE(snap.Controllers.empty());
  EXPECT_EQ(snap.SelectedID, "");
}

TEST(GamepadModel, DefaultListsAndFreshCopies) {
  auto axes = DefaultAxisNames();
  auto buttons = DefaultButtonNames();
  ASSERT_EQ(axes.size(), size_t(GamepadAxisCount));
  ASSERT_EQ(buttons.size(), size_t(GamepadButtonCount));
  EXPECT_EQ(axes[0], "Left Stick X");
  EXPECT_EQ(axes[5], "D-Pad Y");
  // Pins ids 2 and 3 to Y and X in that order; swapping the names would show a press of one under
  // the other.
  EXPECT_EQ(buttons[2], "Y");
  EXPECT_EQ(buttons[3], "X");
  EXPECT_EQ(buttons[16], "Xbox");
  // Spoils the returned lists on purpose: the calls below must still give the full defaults, so no
  // change may reach the static lists behind them.
  axes[0] = "changed";
  buttons.clear();
  EXPECT_EQ(DefaultAxisNames()[0], "Left Stick X");
  EXPECT_EQ(DefaultButtonNames().size(), size_t(GamepadButtonCount));
}

TEST(GamepadModel, RegistrationStartsAtRest) {
  GamepadTestState s;
  registerDefault(s, "dev1", "Phone");
  auto snap = s.Snapshot();
  ASSERT_EQ(snap.Controllers.size(), 1u);
  const auto& c = snap.Controllers[0];
  EXPECT_EQ(c.DeviceID, "dev1");
  EXPECT_EQ(c.Name, "Phone");
  EXPECT_EQ(c.Axes, std::vector<int16_t>(GamepadAxisCount, 0));
  EXPECT_EQ(c.Buttons, std::vector<bool>(GamepadButtonCount, false));
  EXPECT_EQ(*c.AxisNames, DefaultAxisNames());
  EXPECT_EQ(*c.ButtonNames, DefaultButtonNames());
  // The name has no "ostwick" in it; the device is selected because nothing was selected before.
  EXPECT_EQ(snap.SelectedID, "dev1");
}

TEST(GamepadModel, SelectionFollowsFirstAndOstwickNames) {
  struct step {
    std::string id, name, selected;
  };
  // The first controller is selected; later ones only when their name,
  // lower-cased, contains "ostwick"; renames never move the selection.
  std::vector<step> steps = {
      {"a", "Phone", "a"},       {"b", "Tablet Ost wick", "a"}, {"c", "My OSTWICK Pad", "c"},
      {"d", "ostwick two", "d"}, {"b", "now ostwick", "d"},  // rename of a known device
      {"e", "OstWick", "e"},
  };
  GamepadTestState s;
  // All steps run on one state, so a row's expected selection depends on the rows before it. The
  // space in "Ost wick" breaks the match, which leaves "a" selected after the second step.
  for (const auto& st : steps) {
    registerDefault(s, st.id, st.name);
    EXPECT_EQ(s.Snapshot().SelectedID, st.selected) << st.id << " " << st.name;
  }
  auto snap = s.Snapshot();
  std::vector<std::string> order;
  for (const auto& c : snap.Controllers) order.push_back(c.DeviceID);
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  // The rename of "b" took effect and kept its second place, although it did not move the
  // selection.
  EXPECT_EQ(find(snap, "b")->Name, "now ostwick");
}

TEST(GamepadModel, RenameKeepsPlaceValuesAndNameLists) {
  GamepadTestState s;
  registerDefault(s, "x", "Old");
  s.HandleAxisEvent("x", 1, -300);
  s.HandleButtonEvent("x", 4, true);
  // If a second registration applied its lists, one axis and no buttons would be left, and the
  // values at axis 1 and button 4 would be lost.
  s.RegisterController("x", "New", {"only"}, {});
  auto snap = s.Snapshot();
  ASSERT_EQ(snap.Controllers.size(), 1u);
  const auto& c = snap.Controllers[0];
  EXPECT_EQ(c.Name, "New");
  EXPECT_EQ(c.Axes[1], -300);
  EXPECT_TRUE(c.Buttons[4]);
  EXPECT_EQ(c.AxisNames->size(), size_t(GamepadAxisCount));
  EXPECT_EQ(c.ButtonNames->size(), size_t(GamepadButtonCount));
}

TEST(GamepadModel, AxesAndButtons) {
  struct axisCase {
    uint8_t axis;
    int16_t value;
    bool stored;
  };
  // Both ends of the 16-bit range must be stored unchanged. Index 6 is the first beyond the six
  // axes, and 255 is the largest a uint8_t can hold.
  std::vector<axisCase> axes = {
      {0, 32767, true}, {1, -32768, true}, {5, 1, true}, {6, 99, false}, {255, 99, false},
  };
  GamepadTestState s;
  registerDefault(s, "d", "D");
  for (const auto& c : axes) {
    // Comparing the whole array before and after also catches a write that lands on a neighbouring
    // index.
    auto before = s.Snapshot().Controllers[0].Axes;
    s.HandleAxisEvent("d", c.axis, c.value);
    auto after = s.Snapshot().Controllers[0].Axes;
    if (c.stored) {
      before[c.axis] = c.value;
    }
    EXPECT_EQ(after, before) << int(c.axis);
  }

  struct buttonCase {
    uint8_t button;
    bool pressed;
    bool stored;
  };
  // The rows build on each other: button 0 is pressed in the first and released in the fifth,
  // which shows that a release clears the value. Id 17 is the first one out of range.
  std::vector<buttonCase> buttons = {
      {0, true, true},  {12, true, true},  // d-pad ids are recorded even though injection refuses them
      {15, true, true}, {16, true, true}, {0, false, true}, {17, true, false}, {200, true, false},
  };
  for (const auto& c : buttons) {
    auto before = s.Snapshot().Controllers[0].Buttons;
    s.HandleButtonEvent("d", c.button, c.pressed);
    auto after = s.Snapshot().Controllers[0].Buttons;
    if (c.stored) before[c.button] = c.pressed;
    EXPECT_EQ(after, before) << int(c.button);
  }
}

TEST(GamepadModel, UnknownDeviceChangesNothing) {
  GamepadTestState s;
  // Events for an id that was never registered must not create a controller, and selecting it must
  // not leave a dangling selection behind.
  s.HandleAxisEvent("ghost", 0, 5);
  s.HandleButtonEvent("ghost", 0, true);
  s.SelectController("ghost");
  EXPECT_TRUE(s.Snapshot().Controllers.empty());
  EXPECT_EQ(s.Snapshot().SelectedID, "");

  registerDefault(s, "a", "A");
  registerDefault(s, "b", "B");
  // "a" is selected as the first registration, so it has to survive an attempt to select an
  // unknown id.
  s.SelectController("never-seen");
  EXPECT_EQ(s.Snapshot().SelectedID, "a");
  s.SelectController("b");
  EXPECT_EQ(s.Snapshot().SelectedID, "b");
}

TEST(GamepadModel, CustomListsSizeTheController) {
  GamepadTestState s;
  // Two axes and one button make axis 1 and button 0 the last valid indexes. The events for axis 2
  // and button 1 are dropped, which leaves {0, 700} and {true}.
  s.RegisterController("c", "Custom", {"LT", "RT"}, {"Cross"});
  s.HandleAxisEvent("c", 1, 700);
  s.HandleAxisEvent("c", 2, 700);
  s.HandleButtonEvent("c", 0, true);
  s.HandleButtonEvent("c", 1, true);
  auto c = s.Snapshot().Controllers.at(0);
  EXPECT_EQ(c.Axes, (std::vector<int16_t>{0, 700}));
  EXPECT_EQ(c.Buttons, (std::vector<bool>{true}));
}

TEST(GamepadModel, SnapshotIsACopy) {
  GamepadTestState s;
  registerDefault(s, "d", "D");
  s.HandleAxisEvent("d", 0, 10);
  // Taken between the two axis writes, so it must go on showing the value 10, button 1 released
  // and a single controller, whatever the state goes through afterwards.
  auto old = s.Snapshot();
  s.HandleAxisEvent("d", 0, 20);
  s.HandleButtonEvent("d", 1, true);
  registerDefault(s, "e", "E");
  EXPECT_EQ(old.Controllers.size(), 1u);
  EXPECT_EQ(old.Controllers[0].Axes[0], 10);
  EXPECT_FALSE(old.Controllers[0].Buttons[1]);
  auto now = s.Snapshot();
  EXPECT_EQ(now.Controllers[0].Axes[0], 20);
  // The name lists are shared, not copied, between state and snapshots.
  EXPECT_EQ(old.Controllers[0].AxisNames.get(), now.Controllers[0].AxisNames.get());
}

TEST(GamepadModel, OstwickTest) {
  struct tc {
    std::string name;
    bool want;
  };
  // The word counts anywhere in the name and in any mix of case, but its letters must be adjacent
  // and plain.
  std::vector<tc> cases = {
      {"ostwick", true},
      {"OSTWICK", true},
      {"My Ostwick Pad", true},
      {"xXoStWiCkXx", true},
      {"ost wick", false},
      {"", false},
      {"\xEF\xBC\xAF\xEF\xBC\xB3\xEF\xBC\xB4\xEF\xBC\xB7\xEF\xBC\xA9\xEF\xBC\xA3\xEF\xBC\xAB",
       false},                     // full-width
      {"\xC3\x96STWICK", false},   // Ö is not o
      {"bad \xFF ostwick", true},  // invalid bytes do not hide the word
  };
  for (const auto& c : cases) EXPECT_EQ(isOstwick(c.name), c.want) << c.name;
}

TEST(GamepadModel, Normalize) {
  struct tc {
    std::string in, want;
  };
  // The Unicode white space property decides what is trimmed, so spaces outside ASCII go as well.
  // Input of nothing but spaces ends as an empty key.
  std::vector<tc> cases = {
      {" SELECT ", "select"},
      {"\t\nLeft Stick\r", "left stick"},
      {"\xC2\xA0PS\xE3\x80\x80", "ps"},                          // no-break and ideographic spaces
      {"\xE2\x80\x83Hat  Y\xE2\x80\xA8", "hat  y"},              // em space, line separator; inner space kept
      {"\xC3\x84\xC3\x96\xC3\x9C", "\xC3\xA4\xC3\xB6\xC3\xBC"},  // ÄÖÜ
      {"\xD0\x9A\xD0\x9D\xD0\x9E\xD0\x9F\xD0\x9A\xD0\x90",
       "\xD0\xBA\xD0\xBD\xD0\xBE\xD0\xBF\xD0\xBA\xD0\xB0"},  // КНОПКА
      {"\xEF\xBC\xB0\xEF\xBC\xB3",
       "\xEF\xBD\x90\xEF\xBD\x93"},  // full-width PS lower-cases but stays full-width
      {"   ", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeGamepadName(c.in), c.want) << c.in;
}

TEST(GamepadModel, NameTables) {
  // The map drops a repeated key without notice, so the exact sizes reveal a duplicate row as well
  // as a lost one.
  EXPECT_EQ(gamepadPartNames().size(), 49u);
  EXPECT_EQ(gamepadAxisRoles().size(), 24u);
  // Lookups search for normalised text, so a key that normalising would alter could never be
  // found.
  for (const auto& [k, v] : gamepadPartNames()) EXPECT_EQ(normalizeGamepadName(k), k);
  for (const auto& [k, v] : gamepadAxisRoles()) EXPECT_EQ(normalizeGamepadName(k), k);

  // Every default button name reaches its own part, all 17 of them.
  std::vector<gamepadPart> wantParts = {partA,   partB,     partY,     partX,      partLB,   partRB,
                                        partLT,  partRT,    partView,  partMenu,   partL3,   partR3,
                                        partDUp, partDDown, partDLeft, partDRight, partGuide};
  auto buttons = DefaultButtonNames();
  // Gathers the parts that were reached; its size equals gamepadPartCount only if no two default
  // names share a part.
  std::set<int> seen;
  for (size_t i = 0; i < buttons.size(); i++) {
    auto p = gamepadPartForName(buttons[i]);
    ASSERT_TRUE(p.has_value()) << buttons[i];
    EXPECT_EQ(*p, wantParts[i]) << buttons[i];
    seen.insert(*p);
  }
  EXPECT_EQ(seen.size(), size_t(gamepadPartCount));

  // The defaults reach six of the eight roles. The two trigger roles stay unused here, because LT
  // and RT are buttons in the default lists.
  std::vector<gamepadAxisRole> wantRoles = {axisLeftX,  axisLeftY, axisRightX,
                                            axisRightY, axisDPadX, axisDPadY};
  auto axes = DefaultAxisNames();
  for (size_t i = 0; i < axes.size(); i++)
    EXPECT_EQ(gamepadAxisRoleForName(axes[i]), wantRoles[i]) << axes[i];
}

TEST(GamepadModel, LookupsNormalise) {
  struct partCase {
    std::string name;
    std::optional<gamepadPart> want;
  };
  // "left  stick" with two spaces misses, because white space inside a name is kept as it is.
  // "trigger" alone misses too, since the whole name has to match a key.
  std::vector<partCase> parts = {
      {" SELECT ", partView},        {"PS", partGuide},
      {"Left Stick", partL3},        {"Cross", partA},
      {"D-PAD LEFT", partDLeft},     {"\xC2\xA0Options\xE3\x80\x80", partMenu},
      {"trigger", std::nullopt},     {"", std::nullopt},
      {"left  stick", std::nullopt}, {"\xEF\xBC\xB0\xEF\xBC\xB3", std::nullopt},  // full-width PS
  };
  for (const auto& c : parts) EXPECT_EQ(gamepadPartForName(c.name), c.want) << c.name;

  struct roleCase {
    std::string name;
    gamepadAxisRole want;
  };
  // "Right Stick" is a part name but not an axis name: without an x or y it does not say which
  // axis is meant, and it gives axisNone.
  std::vector<roleCase> roles = {
      {"Hat Y", axisDPadY},     {" LX ", axisLeftX},   {"Left Trigger", axisLeftTrigger},
      {"R2", axisRightTrigger}, {"trigger", axisNone}, {"Right Stick", axisNone},
      {"", axisNone},
  };
  for (const auto& c : roles) EXPECT_EQ(gamepadAxisRoleForName(c.name), c.want) << c.name;
}

// Several connection tasks feed at once while the window's task takes
// snapshots: every snapshot must be internally whole and the end state must
// hold each device's last values.
TEST(GamepadModel, ConcurrentFeeding) {
  GamepadTestState s;
  constexpr int devices = 4;
  constexpr int rounds = 2000;
  // Written by the test's own thread while the reader polls it, so it has to be atomic.
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done.load()) {
      auto snap = s.Snapshot();
      std::set<std::string> ids;
      for (const auto& c : snap.Controllers) {
        EXPECT_EQ(c.Axes.size(), size_t(GamepadAxisCount));
        EXPECT_EQ(c.Buttons.size(), size_t(GamepadButtonCount));
        // insert reports false for an id it already holds, so a controller listed twice in one
        // snapshot fails here.
        EXPECT_TRUE(ids.insert(c.DeviceID).second);
      }
      // Before the first registration the selection is empty. From then on it must name a listed
      // device, because registering and selecting happen under the same lock.
      if (!snap.Controllers.empty()) {
        EXPECT_TRUE(ids.contains(snap.SelectedID));
      }
      // Makes the reader change the selection as well, in competition with the feeders. Until
      // "dev0" is registered the call has no effect.
      s.SelectController("dev0");
    }
  });
  std::vector<std::thread> feeders;
  for (int d = 0; d < devices; d++) {
    feeders.emplace_back([&s, d] {
      std::string id = "dev" + std::to_string(d);
      for (int i = 0; i < rounds; i++) {
        registerDefault(s, id, "Device " + std::to_string(i));
        // Even rounds feed axes 0, 2 and 4, and odd rounds work through all 17 buttons. In round
        // 19, button 2 is released, because 19 / 17 is 1, which is odd.
        if (i % 2 == 0)
          s.HandleAxisEvent(id, uint8_t(i % GamepadAxisCount), int16_t(i));
        else
          s.HandleButtonEvent(id, uint8_t(i % GamepadButtonCount), (i / GamepadButtonCount) % 2 == 0);
      }
      // A final known state per device.
      registerDefault(s, id, "Final " + std::to_string(d));
      // No other thread writes to this id, so these are its last values and the checks at the end
      // can rely on them.
      s.HandleAxisEvent(id, 0, int16_t(1000 + d));
      s.HandleButtonEvent(id, 16, true);
    });
  }
  // The feeders are joined before done is set, so the reader may keep taking snapshots for as long
  // as they write. The final snapshot is taken once all threads have ended.
  for (auto& t : feeders) t.join();
  done = true;
  reader.join();
  auto snap = s.Snapshot();
  ASSERT_EQ(snap.Controllers.size(), size_t(devices));
  for (int d = 0; d < devices; d++) {
    const auto* c = find(snap, "dev" + std::to_string(d));
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->Name, "Final " + std::to_string(d));
    EXPECT_EQ(c->Axes[0], 1000 + d);
    EXPECT_TRUE(c->Buttons[16]);
  }
}

}  // namespace
}  // namespace kavrin::ui
