// Key, focus and text-input vocabulary: key events and their filters, key
// focus, the soft keyboard, input hints, and the ranges, carets and snippets
// that an editor and the platform's input method exchange. Plain values.
#pragma once

#include <cstdint>
#include <string>

#include "ruvo/f32/f32.h"
#include "ruvo/io/event/tag.h"
#include "ruvo/op/op.h"

namespace ruvo::key {

// A key's name: its upper-case Latin letter, its digit, a named key ("Tab",
// "F1", ...) or a symbol ("⌫", "⏎", "←", ...).
using Name = std::string;

inline const Name NameLeftArrow = "←";
inline const Name NameRightArrow = "→";
inline const Name NameUpArrow = "↑";
inline const Name NameDownArrow = "↓";
inline const Name NameReturn = "⏎";
inline const Name NameEnter = "⌤";
inline const Name NameEscape = "⎋";
inline const Name NameHome = "⇱";
inline const Name NameEnd = "⇲";
inline const Name NameDeleteBackward = "⌫";
inline const Name NameDeleteForward = "⌦";
inline const Name NamePageUp = "⇞";
inline const Name NamePageDown = "⇟";
inline const Name NameTab = "Tab";
inline const Name NameSpace = "Space";
inline const Name NameCtrl = "Ctrl";
inline const Name NameShift = "Shift";
inline const Name NameAlt = "Alt";
inline const Name NameSuper = "Super";

// Modifier keys held, a bit set.
struct Modifiers {
  uint32_t v = 0;

  constexpr bool Contain(Modifiers o) const { return (v & o.v) == o.v; }
  constexpr Modifiers operator|(Modifiers o) const { return {v | o.v}; }
  constexpr Modifiers operator&(Modifiers o) const { return {v & o.v}; }
  constexpr Modifiers operator~() const { return {~v}; }
  constexpr bool operator==(const Modifiers&) const = default;
  // "Ctrl", "⌘", "Shift", "Alt", "Super" of the set bits, joined by "-".
  std::string String() const;
};

inline constexpr Modifiers ModCtrl{1};
inline constexpr Modifiers ModCommand{2};
inline constexpr Modifiers ModShift{4};
inline constexpr Modifiers ModAlt{8};
inline constexpr Modifiers ModSuper{16};
// The platform's shortcut modifier and its alternative.
inline constexpr Modifiers ModShortcut = ModCtrl;
inline constexpr Modifiers ModShortcutAlt = ModCtrl;

enum class State : uint8_t { Press = 0, Release = 1 };
// "Press", "Release"; another value reads "State(n)".
std::string String(State s);

// A key went down or up.
struct Event {
  key::Name Name;
  key::Modifiers Modifiers;
  key::State State = State::Press;
  bool operator==(const Event&) const = default;
};

// Key events a receiver wants: Focus must hold key focus (empty: regardless
// of focus), Required must be held, Optional may be held besides, Name is
// the key (empty: any key).
struct Filter {
  event::Tag Focus;
  Modifiers Required;
  Modifiers Optional;
  key::Name Name;
  bool operator==(const Filter&) const = default;
};

// The target can take key focus and wants focus, edit, snippet and selection
// events.
struct FocusFilter {
  event::Tag Target;
};

// The receiver gained (true) or lost (false) key focus.
struct FocusEvent {
  bool Focus = false;
  bool operator==(const FocusEvent&) const = default;
};

// Moves key focus to Tag; the empty tag clears it.
struct FocusCmd {
  event::Tag Tag;
};

enum FocusDirection : int {
  FocusRight = 0,
  FocusLeft = 1,
  FocusUp = 2,
  FocusDown = 3,
  FocusForward = 4,
  FocusBackward = 5,
};

// Asks for the on-screen keyboard to be shown or hidden.
struct SoftKeyboardCmd {
  bool Show = false;
};

enum InputHint : uint8_t {
  HintAny = 0,
  HintText = 1,
  HintNumeric = 2,
  HintEmail = 3,
  HintURL = 4,
  HintTelephone = 5,
  HintPassword = 6,
};

// Records the input hint of a tag's text field.
struct InputHintOp {
  event::Tag Tag;
  InputHint Hint = HintAny;

  void Add(op::Ops& o) const;
};

// Rune offsets; Start may be past End (a backwards selection). {-1, -1}: none.
struct Range {
  int Start = 0;
  int End = 0;
  bool operator==(const Range&) const = default;
};

// The caret's baseline position and extent, in the editor's coordinates.
struct Caret {
  f32::Point Pos;
  float Ascent = 0;
  float Descent = 0;
  bool operator==(const Caret&) const = default;
};

// A piece of an editor's text and the range it covers.
struct Snippet {
  key::Range Range;
  std::string Text;
  bool operator==(const Snippet&) const = default;
};

// Replace the runes of Range by Text.
struct EditEvent {
  key::Range Range;
  std::string Text;
  bool operator==(const EditEvent&) const = default;
};

// The input method wants the editor's text around this range.
struct SnippetEvent {
  key::Range Range;
  bool operator==(const SnippetEvent&) const = default;
};

// The input method moved the selection to this range.
struct SelectionEvent {
  key::Range Range;
  bool operator==(const SelectionEvent&) const = default;
};

// The editor reports its selection and caret.
struct SelectionCmd {
  event::Tag Tag;
  key::Range Range;
  key::Caret Caret;
};

// The editor reports a snippet of its text.
struct SnippetCmd {
  event::Tag Tag;
  key::Snippet Snippet;
};

}  // namespace ruvo::key
