#include "server/internal/input/sendinput/records.h"

#include <algorithm>
#include <array>
#include <cstdlib>

#include "base/text.h"

namespace kavrin::input::sendinput {

namespace {

constexpr size_t keyCount = 108;

// Two parallel tables: Linux key codes and their virtual keys.
// clang-format off
constexpr std::array<uint16_t, keyCount> linuxCodes = {
    1,                                             // Escape
    2,   3,   4,   5,   6,   7,   8,   9,   10, 11,  // digits 1..9, 0
    12,  13,  14,  15,                             // minus, equal, backspace, tab
    16,  17,  18,  19,  20,  21,  22,  23,  24, 25,  // Q..P
    26,  27,  28,  29,                             // brackets, enter, left ctrl
    30,  31,  32,  33,  34,  35,  36,  37,  38,      // A..L
    39,  40,  41,  42,  43,                        // semicolon, apostrophe, grave, left shift, backslash
    44,  45,  46,  47,  48,  49,  50,              // Z..M
    51,  52,  53,  54,  55,  56,  57,  58,          // comma, dot, slash, right shift, kp *, left alt, space, caps
    59,  60,  61,  62,  63,  64,  65,  66,  67, 68,  // F1..F10
    69,  70,                                       // num lock, scroll lock
    71,  72,  73,  74,  75,  76,  77,  78,  79, 80, 81, 82, 83,  // keypad
    87,  88,                                       // F11, F12
    96,  97,  98,  100,                            // kp enter, right ctrl, kp /, right alt
    102, 103, 104, 105, 106, 107, 108, 109, 110, 111,  // navigation block
    125, 126,                                      // left and right meta
    183, 184, 185, 186, 187, 188, 189,             // F13..F19
};

constexpr winKey k(uint16_t vk) { return {vk, false}; }
constexpr winKey ext(uint16_t vk) { return {vk, true}; }

constexpr std::array<winKey, keyCount> winKeys = {
    k(0x1B),
    k(0x31), k(0x32), k(0x33), k(0x34), k(0x35), k(0x36), k(0x37), k(0x38), k(0x39), k(0x30),
    k(0xBD), k(0xBB), k(0x08), k(0x09),
    k(0x51), k(0x57), k(0x45), k(0x52), k(0x54), k(0x59), k(0x55), k(0x49), k(0x4F), k(0x50),
    k(0xDB), k(0xDD), k(0x0D), k(0xA2),
    k(0x41), k(0x53), k(0x44), k(0x46), k(0x47), k(0x48), k(0x4A), k(0x4B), k(0x4C),
    k(0xBA), k(0xDE), k(0xC0), k(0xA0), k(0xDC),
    k(0x5A), k(0x58), k(0x43), k(0x56), k(0x42), k(0x4E), k(0x4D),
    k(0xBC), k(0xBE), k(0xBF), k(0xA1), k(0x6A), k(0xA4), k(0x20), k(0x14),
    k(0x70), k(0x71), k(0x72), k(0x73), k(0x74), k(0x75), k(0x76), k(0x77), k(0x78), k(0x79),
    k(0x90), k(0x91),
    k(0x67), k(0x68), k(0x69), k(0x6D), k(0x64), k(0x65), k(0x66), k(0x6B), k(0x61), k(0x62), k(0x63),
    k(0x60), k(0x6E),
    k(0x7A), k(0x7B),
    ext(0x0D), ext(0xA3), ext(0x6F), ext(0xA5),
    ext(0x24), ext(0x26), ext(0x21), ext(0x25), ext(0x27), ext(0x23), ext(0x28), ext(0x22), ext(0x2D),
    ext(0x2E),
    ext(0x5B), ext(0x5C),
    k(0x7C), k(0x7D), k(0x7E), k(0x7F), k(0x80), k(0x81), k(0x82),
};
// clang-format on

constexpr int32_t normalisedMax = 65535;

}  // namespace

const std::unordered_map<uint16_t, winKey>& linuxToWin() {
  static const std::unordered_map<uint16_t, winKey> table = [] {
    std::unordered_map<uint16_t, winKey> m;
    m.reserve(keyCount);
    for (size_t i = 0; i < keyCount; ++i) m.emplace(linuxCodes[i], winKeys[i]);
    return m;
  }();
  return table;
}

base::Result<keyRecord> keyPressRecord(uint16_t code, bool pressed) {
  const auto& table = linuxToWin();
  auto it = table.find(code);
  if (it == table.end()) return base::Fail(base::Errorf("unmapped keycode: {}", code));
  keyRecord r{.wVk = it->second.VK};
  if (it->second.Extended) r.dwFlags |= keyeventfExtendedkey;
  if (!pressed) r.dwFlags |= keyeventfKeyup;
  return r;
}

std::vector<keyRecord> textRecords(std::string_view text) {
  const std::u16string units = base::ToUTF16(text);
  std::vector<keyRecord> out;
  out.reserve(units.size() * 2);
  for (char16_t u : units) {
    out.push_back({.wScan = u, .dwFlags = keyeventfUnicode});
    out.push_back({.wScan = u, .dwFlags = keyeventfUnicode | keyeventfKeyup});
  }
  return out;
}

base::Result<mouseButtonFlags> mouseButtonFlagsFor(uint8_t button) {
  switch (button) {
    case 1:
      return mouseButtonFlags{mouseeventfLeftdown, mouseeventfLeftup, 1};
    case 2:
      return mouseButtonFlags{mouseeventfRightdown, mouseeventfRightup, 2};
    case 4:
      return mouseButtonFlags{mouseeventfMiddledown, mouseeventfMiddleup, 4};
    default:
      return base::Fail(base::Errorf("invalid mouse button: 0x{:02x}", button));
  }
}

std::vector<mouseRecord> wheelNotches(int32_t detents, uint32_t flag) {
  const int32_t delta = detents > 0 ? wheelDelta : -wheelDelta;
  // mouseData is a DWORD that carries the signed wheel amount.
  return std::vector<mouseRecord>(static_cast<size_t>(std::abs(detents)),
                                  mouseRecord{.mouseData = static_cast<uint32_t>(delta), .dwFlags = flag});
}

mouseRecord absoluteRecord(uint16_t x, uint16_t y) {
  return {.dx = x, .dy = y, .dwFlags = mouseeventfMove | mouseeventfVirtualdesk | mouseeventfAbsolute};
}

virtualDesktop pickDesktop(int32_t virtualWidth, int32_t virtualHeight, int32_t virtualX, int32_t virtualY,
                           int32_t screenWidth, int32_t screenHeight) {
  if (virtualWidth > 0 && virtualHeight > 0) return {virtualX, virtualY, virtualWidth, virtualHeight};
  return {0, 0, screenWidth, screenHeight};
}

std::optional<mouseRecord> rawMoveRecord(int32_t cursorX, int32_t cursorY, int16_t dx, int16_t dy,
                                         const virtualDesktop& desk) {
  if (desk.width <= 1 || desk.height <= 1) return std::nullopt;
  const int64_t x = std::clamp<int64_t>(int64_t{cursorX} + dx, desk.x, int64_t{desk.x} + desk.width - 1);
  const int64_t y = std::clamp<int64_t>(int64_t{cursorY} + dy, desk.y, int64_t{desk.y} + desk.height - 1);
  // Rounded up: the system maps a normalised n back to n * size / 65536
  // pixels, rounding down, so a truncated value lands one pixel short of
  // pixels near the origin. The first and last pixels stay at 0 and 65535.
  auto normalise = [](int64_t offset, int64_t size) {
    return static_cast<int32_t>((offset * normalisedMax + size - 2) / (size - 1));
  };
  return mouseRecord{
      .dx = normalise(x - desk.x, desk.width),
      .dy = normalise(y - desk.y, desk.height),
      .dwFlags = mouseeventfMove | mouseeventfVirtualdesk | mouseeventfAbsolute,
  };
}

}  // namespace kavrin::input::sendinput
