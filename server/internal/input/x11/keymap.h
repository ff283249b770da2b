// The arithmetic of X11 injection, kept free of Xlib so that it is tested
// without a display: key codes, keysyms for text, buttons and the mapping of
// the 0..65535 desktop range onto the root window.
#pragma once

#include <cstdint>
#include <optional>

namespace kavrin::input::x11 {

// X key codes are Linux input key codes plus this (the evdev keymap).
inline constexpr int linuxKeycodeOffset = 8;

// The X key code for a Linux key code, when it fits X's 8..255 range.
std::optional<uint8_t> xKeycode(uint16_t linuxCode);

// The letter ('a' to 'z') of a Linux letter key code, or 0 for any other
// code. Linux codes name keys by their place on a US keyboard.
char letterForLinuxCode(uint16_t linuxCode);

// The keysym that types the code point `r`: Latin-1 printables as they are,
// the usual control characters as their function keys, everything else as a
// Unicode keysym (0x01000000 + code point).
unsigned long keysymForRune(char32_t r);

// The code point a keysym types (the inverse of keysymForRune), or 0.
char32_t runeForKeysym(unsigned long keysym);

// X buttons for the device's 1 (left), 2 (right) and 4 (middle).
std::optional<unsigned> xButton(uint8_t button);

// X wheel buttons: 4 up (away from the user), 5 down, 6 left, 7 right.
inline constexpr unsigned wheelUp = 4, wheelDown = 5, wheelLeft = 6, wheelRight = 7;

// The pixel that the normalised position `v` (0..65535 across the desktop)
// names on an axis of `size` pixels: 0 is the first pixel, 65535 the last.
int32_t absoluteToPixel(uint16_t v, int32_t size);

}  // namespace kavrin::input::x11
