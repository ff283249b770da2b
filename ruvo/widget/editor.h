// Editor: the toolkit's editable text field. It keeps its text in a gap
// buffer, lays it out, moves the caret and paints through a text view, and
// adds keyboard commands, pointer selection, scrolling, the clipboard, the
// input method's state, an undo history and the events it reports.
//
// Immediate mode: the owner keeps one Editor for as long as the field
// exists and, every frame, drains its events with Update and draws it with
// Layout. An Editor is its own input tag: keep it at a stable address (see
// ruvo/io/event/tag.h). Used only by the task that lays out the window.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "ruvo/font/font.h"
#include "ruvo/gesture/gesture.h"
#include "ruvo/io/event/event.h"
#include "ruvo/io/key/key.h"
#include "ruvo/layout/layout.h"
#include "ruvo/op/op.h"
#include "ruvo/text/text.h"
#include "ruvo/unit/unit.h"
#include "ruvo/widget/editbuffer.h"
#include "ruvo/widget/textview.h"

namespace ruvo::widget {

// The text changed, by the user or by the program.
struct ChangeEvent {
  bool operator==(const ChangeEvent&) const = default;
};
// The user submitted the field; Text is the whole text at that moment.
struct SubmitEvent {
  std::string Text;
  bool operator==(const SubmitEvent&) const = default;
};
// The selection or caret changed.
struct SelectEvent {
  bool operator==(const SelectEvent&) const = default;
};
using EditorEvent = std::variant<ChangeEvent, SubmitEvent, SelectEvent>;

// One undo record.
struct modification {
  int StartRune = 0;
  std::string ApplyContent;
  std::string ReverseContent;
};

class Editor {
 public:
  // The undo history keeps at most this many bytes of records (the newest
  // record always stays); older records are dropped first.
  static constexpr size_t maxHistoryBytes = size_t{4} << 20;
  // And at most this many records: typing makes one per rune, each costing
  // far more than its bytes.
  static constexpr size_t maxHistoryRecords = 10000;

  text::Alignment Alignment = text::Start;
  unit::Sp LineHeight{0};
  float LineHeightScale = 0;
  // One line: line breaks in inserted text become spaces, scrolling is
  // horizontal.
  bool SingleLine = false;
  bool ReadOnly = false;
  // Return and Enter report a SubmitEvent instead of a line break.
  bool Submit = false;
  // Not 0: every rune but a line feed shows as this one. A masked editor
  // copies and cuts nothing.
  char32_t Mask = 0;
  key::InputHint InputHint = key::HintAny;
  // Above 0: the most runes the text may hold.
  int MaxLen = 0;
  // Above 0: the width in pixels of the hint a style draws while the text
  // is empty; a caret in that empty line stands before a centred hint, not
  // through it.
  int HintWidth = 0;
  // Not empty: only runes found in it may be inserted.
  std::string Filter;
  text::WrapPolicy WrapPolicy = text::WrapHeuristically;

  Editor() = default;
  Editor(const Editor&) = delete;
  Editor& operator=(const Editor&) = delete;

  // The next event; call until it gives none.
  std::optional<EditorEvent> Update(const layout::Context& gtx);
  // Drops the events the owner did not take, lays the text out and draws it.
  layout::Dimensions Layout(const layout::Context& gtx, text::Shaper& lt, const font::Font& font,
                            unit::Sp size, const op::CallOp& textMaterial, const op::CallOp& selectMaterial);

  int Len();
  std::string Text();
  // Replaces the whole text as one undoable change; the caret goes to 0.
  void SetText(std::string_view s);
  // Replaces the selection by s; the runes inserted after filtering.
  int Insert(std::string_view s);
  // Deletes grapheme clusters forwards (positive) or backwards from the
  // caret, a selection counting as one; the signed rune extent removed.
  int Delete(int graphemeClusters);
  std::pair<int, int> Selection();
  void SetCaret(int start, int end);
  void ClearSelection();
  size_t Read(std::span<char> p);
  int64_t Seek(int64_t offset, int whence);
  int64_t WriteTo(std::ostream& w);

 private:
  friend struct editorTestPeer;

  struct imeState {
    struct {
      key::Range rng;
      key::Caret caret;
    } selection;
    key::Snippet snippet;
    int start = 0;
    int end = 0;
  };

  void initBuffer();
  std::optional<EditorEvent> processEvents(const layout::Context& gtx);
  std::optional<EditorEvent> processPointer(const layout::Context& gtx);
  std::optional<EditorEvent> processKey(const layout::Context& gtx);
  std::optional<EditorEvent> command(const layout::Context& gtx, const key::Event& k);
  void handleClick(const layout::Context& gtx, const gesture::ClickEvent& e);
  void updateSnippet(const layout::Context& gtx, int start, int end);
  int replace(int start, int end, std::string_view s, bool addHistory);
  std::optional<EditorEvent> undo();
  std::optional<EditorEvent> redo();
  void trimHistory();
  // A ChangeEvent that also takes the buffer's change flag, so that one
  // change is reported once.
  EditorEvent changed();
  std::string singleLine(std::string_view s) const;

  textView text_;
  std::shared_ptr<editBuffer> buffer_;
  std::string scratch_;
  base::WallTime blinkStart_{};
  imeState ime_;
  std::string imeScratch_;
  bool dragging_ = false;
  gesture::Drag dragger_;
  gesture::Scroll scroller_;
  bool scrollCaret_ = false;
  bool showCaret_ = false;
  gesture::Click clicker_;
  std::deque<modification> history_;
  size_t historyBytes_ = 0;
  size_t historyLimit_ = maxHistoryBytes;
  size_t historyRecordLimit_ = maxHistoryRecords;
  size_t nextHistoryIdx_ = 0;
  std::deque<EditorEvent> pending_;
  std::vector<event::Filter> filters_;
};

}  // namespace ruvo::widget
