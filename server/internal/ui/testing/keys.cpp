/*
 * Merges key presses and releases from two sides, straight from a device and back through the
 * window's own key events, into one list of held keys, one log and one latest press time per key.
 * Update turns toolkit names into Linux codes and sends them to the same routine that device
 * events reach, which drops them unless a window is open. Counts kept per left-hand code mark the
 * window releases that must not end a held key. Readers get a copied snapshot, so they draw
 * without the lock. One mutex guards the recorded state together with the window count.
 */
#include "server/internal/ui/testing/keys.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>
#include <utility>
#include <variant>

#include "ruvo/io/event/event.h"
#include "ruvo/io/key/key.h"

namespace kavrin::ui {

namespace {

const std::unordered_map<uint16_t, std::string_view>& linuxKeyName() {
  // Built once on first use and never destroyed, so a thread that still asks for a name during
  // process exit finds the table intact. The views point at string literals, which live as long as
  // the program.
  static const auto* m = new std::unordered_map<uint16_t, std::string_view>{
      {1, "Esc"},    {2, "1"},          {3, "2"},        {4, "3"},           {5, "4"},        {6, "5"},
      {7, "6"},      {8, "7"},          {9, "8"},        {10, "9"},          {11, "0"},       {12, "-"},
      {13, "="},     {14, "Backspace"}, {15, "Tab"},     {16, "Q"},          {17, "W"},       {18, "E"},
      {19, "R"},     {20, "T"},         {21, "Y"},       {22, "U"},          {23, "I"},       {24, "O"},
      {25, "P"},     {26, "["},         {27, "]"},       {28, "Enter"},      {29, "L-Ctrl"},  {30, "A"},
      {31, "S"},     {32, "D"},         {33, "F"},       {34, "G"},          {35, "H"},       {36, "J"},
      {37, "K"},     {38, "L"},         {39, ";"},       {40, "'"},          {41, "`"},       {42, "L-Shift"},
      {43, "\\"},    {44, "Z"},         {45, "X"},       {46, "C"},          {47, "V"},       {48, "B"},
      {49, "N"},     {50, "M"},         {51, ","},       {52, "."},          {53, "/"},       {54, "R-Shift"},
      {55, "KP *"},  {56, "L-Alt"},     {57, "Space"},   {58, "CapsLock"},   {59, "F1"},      {60, "F2"},
      {61, "F3"},    {62, "F4"},        {63, "F5"},      {64, "F6"},         {65, "F7"},      {66, "F8"},
      {67, "F9"},    {68, "F10"},       {69, "NumLock"}, {70, "ScrollLock"}, {71, "KP 7"},    {72, "KP 8"},
      {73, "KP 9"},  {74, "KP -"},      {75, "KP 4"},    {76, "KP 5"},       {77, "KP 6"},    {78, "KP +"},
      {79, "KP 1"},  {80, "KP 2"},      {81, "KP 3"},    {82, "KP 0"},       {83, "KP ."},    {87, "F11"},
      {88, "F12"},   {96, "KP Enter"},  {97, "R-Ctrl"},  {98, "KP /"},       {100, "R-Alt"},  {102, "Home"},
      {103, "Up"},   {104, "PgUp"},     {105, "Left"},   {106, "Right"},     {107, "End"},    {108, "Down"},
      {109, "PgDn"}, {110, "Insert"},   {111, "Delete"}, {125, "L-Meta"},    {126, "R-Meta"}, {183, "F13"},
      {184, "F14"},  {185, "F15"},      {186, "F16"},    {187, "F17"},       {188, "F18"},    {189, "F19"},
  };
  return *m;
}

// The toolkit does not tell left from right modifiers, so its modifier names
// map to the left-hand codes; a shifted symbol maps to its key.
const std::unordered_map<std::string_view, uint16_t>& ruvoToLinux() {
  // Several names may share a code, for example "1" and "!" both give 2, so this table cannot be
  // turned round to get names from codes. Letters are listed in upper case only: "a" finds
  // nothing.
  static const auto* m = new std::unordered_map<std::string_view, uint16_t>{
      {"Q", 16},   {"W", 17},   {"E", 18},     {"R", 19},    {"T", 20},     {"Y", 21},   {"U", 22},
      {"I", 23},   {"O", 24},   {"P", 25},     {"A", 30},    {"S", 31},     {"D", 32},   {"F", 33},
      {"G", 34},   {"H", 35},   {"J", 36},     {"K", 37},    {"L", 38},     {"Z", 44},   {"X", 45},
      {"C", 46},   {"V", 47},   {"B", 48},     {"N", 49},    {"M", 50},     {"1", 2},    {"2", 3},
      {"3", 4},    {"4", 5},    {"5", 6},      {"6", 7},     {"7", 8},      {"8", 9},    {"9", 10},
      {"0", 11},   {"-", 12},   {"=", 13},     {"[", 26},    {"]", 27},     {";", 39},   {"'", 40},
      {"`", 41},   {"\\", 43},  {",", 51},     {".", 52},    {"/", 53},     {"!", 2},    {"@", 3},
      {"#", 4},    {"$", 5},    {"%", 6},      {"^", 7},     {"&", 8},      {"*", 9},    {"(", 10},
      {")", 11},   {"_", 12},   {"+", 13},     {"{", 26},    {"}", 27},     {":", 39},   {"\"", 40},
      {"~", 41},   {"|", 43},   {"<", 51},     {">", 52},    {"?", 53},     {"⎋", 1},    {"⌫", 14},
      {"Tab", 15}, {"⏎", 28},   {"Space", 57}, {"←", 105},   {"→", 106},    {"↑", 103},  {"↓", 108},
      {"⇱", 102},  {"⇲", 107},  {"⇞", 104},    {"⇟", 109},   {"⌦", 111},    {"F1", 59},  {"F2", 60},
      {"F3", 61},  {"F4", 62},  {"F5", 63},    {"F6", 64},   {"F7", 65},    {"F8", 66},  {"F9", 67},
      {"F10", 68}, {"F11", 87}, {"F12", 88},   {"Ctrl", 29}, {"Shift", 42}, {"Alt", 56}, {"Super", 125},
      {"⌘", 125},
  };
  return *m;
}

// The code a key comes back as through the toolkit, which names both hands'
// modifiers alike (by the left-hand code).
uint16_t windowEcho(uint16_t code) {
  switch (code) {
    case 54:
      return 42;
    case 97:
      return 29;
    case 100:
      return 56;
    case 126:
      return 125;
    default:
      return code;
  }
}

// Modifiers first, each group keeping its order.
void modifiersFirst(std::vector<uint16_t>& codes) {
  // The partition must be stable, or keys could swap places between frames. Held codes 30, 31, 58,
  // 29 become 58, 29, 30, 31.
  std::stable_partition(codes.begin(), codes.end(), IsModifier);
}

}  // namespace

std::string KeyName(uint16_t keycode) {
  const auto& m = linuxKeyName();
  if (auto it = m.find(keycode); it != m.end()) return std::string(it->second);
  return fmt::format("Key {}", keycode);
}

bool IsModifier(uint16_t keycode) {
  switch (keycode) {
    case 29:
    case 42:
    case 54:
    case 56:
    case 58:
    case 97:
    case 100:
    case 125:
    case 126:
      return true;
    default:
      return false;
  }
}

std::optional<uint16_t> RuvoKeyToLinux(std::string_view name) {
  const auto& m = ruvoToLinux();
  if (auto it = m.find(name); it != m.end()) return it->second;
  return std::nullopt;
}

// Whole rows only: 275 px at 22 px a row gives 12, and a log of 2 entries gives 2. The guard comes
// first because a zero row height would divide by zero and a negative quotient would turn into a
// huge size_t.
int keysVisibleLogRows(size_t logLen, int maxHeightPx, int rowHeightPx) {
  if (rowHeightPx <= 0 || maxHeightPx <= 0) return 0;
  return static_cast<int>(std::min<size_t>(logLen, static_cast<size_t>(maxHeightPx / rowHeightPx)));
}

void KeysTestState::Update(const ruvo::layout::Context& gtx) {
  // Focus is asked for again on each call, so the tab gets it back after something else took it,
  // but not while its input is disabled.
  if (gtx.Source.Enabled()) gtx.Source.Execute(ruvo::key::FocusCmd{&tag});
  const ruvo::key::FocusFilter focus{&tag};
  const ruvo::key::Modifiers any =
      ruvo::key::ModCtrl | ruvo::key::ModCommand | ruvo::key::ModShift | ruvo::key::ModAlt | ruvo::key::ModSuper;
  const ruvo::key::Filter keys{.Focus = &tag, .Optional = any};
  // Tab and Shift+Tab move the focus unless a filter names Tab: named here,
  // their presses are recorded like every other key's, not only the release.
  const ruvo::key::Filter tab{.Focus = &tag, .Optional = any, .Name = ruvo::key::NameTab};
  // Drains what is queued for this frame. The focus filter also lets through events that are not
  // key events, and these are skipped, as are keys whose name has no Linux code.
  while (auto ev = gtx.Source.Event(focus, keys, tab)) {
    const auto* e = std::get_if<ruvo::key::Event>(&*ev);
    if (e == nullptr) continue;
    if (auto code = RuvoKeyToLinux(e->Name)) HandleWindowKeyEvent(*code, e->State == ruvo::key::State::Press);
  }
}

void KeysTestState::WindowOpened() {
  std::lock_guard lk(mu_);
  ++openWindows_;
}

void KeysTestState::WindowClosed() {
  std::lock_guard lk(mu_);
  // An extra close stops at zero; a negative count would make the next open leave recording off.
  if (openWindows_ > 0) --openWindows_;
  if (openWindows_ == 0) clearLocked();
}

bool KeysTestState::Recording() const {
  std::lock_guard lk(mu_);
  return openWindows_ > 0;
}

// Expects the caller to hold mu_ and must not lock it again, since std::mutex is not recursive.
// The pending echo counts go too, so a count left from one session cannot swallow a release in the
// next.
void KeysTestState::clearLocked() {
  echoes_.clear();
  held_.clear();
  log_.clear();
  totalEvents_ = 0;
  lastPress_.clear();
}

void KeysTestState::HandleKeyEvent(uint16_t keycode, bool pressed) { handle(keycode, pressed, false); }

void KeysTestState::HandleWindowKeyEvent(uint16_t keycode, bool pressed) { handle(keycode, pressed, true); }

void KeysTestState::handle(uint16_t keycode, bool pressed, bool fromWindow) {
  // Read before the lock: no other lock is taken while mu_ is held.
  const base::WallTime now = clock_->Now();
  std::lock_guard lk(mu_);
  // Checked under the same lock that WindowClosed clears under, so an event racing with the last
  // close is either wiped by it or dropped here.
  if (openWindows_ == 0) return;
  ++totalEvents_;
  auto held = [&](uint16_t c) { return std::find(held_.begin(), held_.end(), c) != held_.end(); };
  auto echoes = [&](uint16_t c) {
    return std::find_if(echoes_.begin(), echoes_.end(), [c](const auto& e) { return e.first == c; });
  };
  if (!fromWindow) {
    const uint16_t echo = windowEcho(keycode);
    // Example: 42 is held and a device presses 54. The window will report that press as 42 down
    // and later 42 up, so one release of 42 is noted as not belonging to the held key. If 42 is
    // not held there is nothing to protect, and nothing is noted.
    if (pressed && echo != keycode && held(echo)) {
      // Its echo's release will not be the held key's.
      if (auto it = echoes(echo); it != echoes_.end()) {
        // Each further right-hand press while the left one is held adds one more release to pass
        // over.
        it->second++;
      } else {
        echoes_.push_back({echo, 1});
      }
    } else if (!pressed) {
      // The device let go of the key itself: no echo can end it early.
      if (auto it = echoes(keycode); it != echoes_.end()) echoes_.erase(it);
    }
  }
  bool keep = false;
  if (!pressed && fromWindow) {
    // Uses up one expected echo per window release. An entry is removed when it reaches zero, so a
    // stored count is at least 1 and the next window release of that code ends the key as usual.
    if (auto it = echoes(keycode); it != echoes_.end()) {
      keep = true;
      if (--it->second == 0) echoes_.erase(it);
    }
  }
  if (pressed) {
    // A repeated press adds no second entry, so the single erase on release is enough to free the
    // key.
    if (!held(keycode)) held_.push_back(keycode);
    // Done for repeats too: the linger time counts from the latest press, not the first.
    recordPress(keycode, now);
  } else if (auto it = std::find(held_.begin(), held_.end(), keycode); it != held_.end() && !keep) {
    held_.erase(it);
  }
  // Each recorded event gets a row, also a release of a key that was not held and an echo that
  // leaves the key held. Inserting at the front moves the older rows, at most keysMaxLog of them.
  log_.insert(log_.begin(), KeyLogEntry{keycode, pressed});
  if (log_.size() > keysMaxLog) log_.resize(keysMaxLog);
}

void KeysTestState::recordPress(uint16_t keycode, base::WallTime t) {
  // A known key is updated in place, so the list has one entry per code and keeps the order of
  // first presses, which Recent inherits.
  for (auto& v : lastPress_) {
    if (v.keycode == keycode) {
      v.pressedAt = t;
      return;
    }
  }
  lastPress_.push_back({keycode, t});
}

// Copies everything under one lock, so the held keys, the log and the count belong to the same
// moment.
KeysSnapshot KeysTestState::snapshotAt(base::WallTime now) const {
  KeysSnapshot s;
  std::lock_guard lk(mu_);
  s.TotalEvents = totalEvents_;
  s.Held = held_;
  modifiersFirst(s.Held);
  const base::WallTime since = now - keyLingerDuration;
  for (const auto& v : lastPress_) {
    // The comparison is strict: a tap shows at 199 ms after the press and is gone at 200 ms. A key
    // still down is left out, so no code is in both lists, and a key held for 500 ms does not
    // linger at its release because its press is already too old.
    if (v.pressedAt > since && std::find(held_.begin(), held_.end(), v.keycode) == held_.end()) {
      s.Recent.push_back(v.keycode);
    }
  }
  s.NeedsAnim = !s.Recent.empty();
  modifiersFirst(s.Recent);
  s.Log = log_;
  return s;
}

}  // namespace kavrin::ui
