// Selectable: read-only text that the user selects with the mouse or touch
// and copies with the keyboard. It keeps a text view over its string between
// frames and handles clicks, drags and keys itself; the zero value is ready.
//
// A Selectable is its own input tag: keep it at a stable address (see
// ruvo/io/event/tag.h). Used only by the task that lays out the window.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ruvo/font/font.h"
#include "ruvo/gesture/gesture.h"
#include "ruvo/io/pointer/pointer.h"
#include "ruvo/layout/layout.h"
#include "ruvo/op/op.h"
#include "ruvo/text/text.h"
#include "ruvo/unit/unit.h"
#include "ruvo/widget/textview.h"

namespace ruvo::widget {

// A read-only text source over one string.
class stringSource : public textSource {
 public:
  explicit stringSource(std::string s) : s_(std::move(s)) {}
  bool Changed() override { return false; }
  readResult ReadAt(std::span<char> p, int64_t off) override;
  void ReplaceRunes(int64_t, int64_t, std::string_view) override {}
  int64_t Size() const override { return static_cast<int64_t>(s_.size()); }

 private:
  std::string s_;
};

class Selectable {
 public:
  text::Alignment Alignment = text::Start;
  int MaxLines = 0;
  std::string Truncator;
  text::WrapPolicy WrapPolicy = text::WrapHeuristically;
  unit::Sp LineHeight{0};
  float LineHeightScale = 0;

  Selectable() = default;
  Selectable(const Selectable&) = delete;
  Selectable& operator=(const Selectable&) = delete;

  // Cheap when s is the current text.
  void SetText(std::string_view s);
  std::string Text();
  // Handles pending pointer and key events; true when the selection's start
  // or length changed.
  bool Update(const layout::Context& gtx);
  layout::Dimensions Layout(const layout::Context& gtx, text::Shaper& lt, const font::Font& font,
                            unit::Sp size, const op::CallOp& textMaterial,
                            const op::CallOp& selectionMaterial);

  // The selection (caret, other end) in runes.
  std::pair<int, int> Selection() const { return text_.Selection(); }
  void SetCaret(int start, int end) {
    initialize();
    text_.SetCaret(start, end);
  }
  bool Focused() const { return focused_; }

 private:
  void initialize();
  void handleEvents(const layout::Context& gtx);
  void processKey(const layout::Context& gtx, const key::Event& ke);

  bool initialized_ = false;
  std::shared_ptr<stringSource> source_;
  std::string scratch_;
  std::string lastValue_;
  textView text_;
  bool focused_ = false;
  bool dragging_ = false;
  gesture::Drag dragger_;
  gesture::Click clicker_;
  // A frame's clicks and drags, kept for their storage.
  std::vector<gesture::ClickEvent> clicks_;
  std::vector<pointer::Event> drags_;
};

}  // namespace ruvo::widget
