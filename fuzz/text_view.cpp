// The text view over arbitrary text and arbitrary caret, selection and edit
// commands: nothing crashes, and after every caret command both ends of the
// selection lie on grapheme-cluster boundaries.
//
// Input: one byte of settings, one of width, then the text up to a 0 byte,
// then commands of three bytes each (operation and two arguments).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "ruvo/font/basefont/basefont.h"
#include "ruvo/op/op.h"
#include "ruvo/text/text.h"
#include "ruvo/widget/editbuffer.h"
#include "ruvo/widget/textview.h"

namespace {

using namespace ruvo;
using widget::selectionAction;

// An offset is a boundary if the view lists it. The search needs that list in ascending order;
// with an empty list only offset 0 counts.
bool onBoundary(widget::textView& v, int off) {
  const auto& g = v.graphemes();
  if (g.empty()) return off == 0;
  return std::binary_search(g.begin(), g.end(), off);
}

void check(widget::textView& v) {
  auto [start, end] = v.Selection();
  if (!onBoundary(v, start) || !onBoundary(v, end)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static auto shaper =
      text::NewShaper({text::WithCollection(font::basefont::Collection()), text::NoSystemFonts()});
  if (size < 2) return 0;
  const uint8_t settings = data[0];
  // From 20 to 530, so the width is never zero.
  const int width = 20 + data[1] * 2;
  std::string_view rest(reinterpret_cast<const char*>(data + 2), size - 2);
  // Without a 0 byte, cut is npos: substr then takes all the rest as text and there are no
  // commands.
  const size_t cut = rest.find('\0');
  const std::string_view txt = rest.substr(0, cut);
  std::string_view cmds = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);

  auto buf = std::make_shared<widget::editBuffer>();
  buf->ReplaceRunes(0, 0, txt);
  widget::textView v;
  v.SetSource(buf);
  // The settings overlap, because the shifted values keep all higher bits. 0x45, for one, gives a
  // single line, no mask, wrap policy 17 % 3 = 2, alignment 4 % 3 = 1 and right-to-left.
  v.SingleLine = (settings & 1) != 0;
  v.Mask = (settings & 2) != 0 ? U'*' : 0;
  v.WrapPolicy = static_cast<text::WrapPolicy>((settings >> 2) % 3);
  v.Alignment = static_cast<text::Alignment>((settings >> 4) % 3);
  op::Ops o;
  layout::Context gtx;
  gtx.Constraints = {{0, 0}, {width, 200}};
  gtx.Metric = {1, 1};
  gtx.Ops = &o;
  gtx.Locale.Direction = (settings & 0x40) != 0 ? layout::RTL : layout::LTR;
  v.Layout(gtx, *shaper, {}, unit::Sp(12));
  check(v);

  // One or two bytes left at the end are not a command and are ignored.
  for (; cmds.size() >= 3; cmds.remove_prefix(3)) {
    // Signed, so that moves go both ways: 0xFE is -2. The remainder keeps the sign, and a % 4 runs
    // from -3 to 3.
    const int a = static_cast<int8_t>(cmds[1]);
    const int b = static_cast<int8_t>(cmds[2]);
    const auto act = (b & 1) != 0 ? widget::selectionExtend : widget::selectionClear;
    switch (static_cast<uint8_t>(cmds[0]) % 16) {
      case 0:
        v.MoveCaret(a % 4, b % 4);
        break;
      case 1:
        v.MoveWord(a % 3, act);
        break;
      case 2:
        v.MoveLines(a % 3, act);
        break;
      case 3:
        v.MovePages(a % 2, act);
        break;
      case 4:
        v.MoveLineStart(act);
        break;
      case 5:
        v.MoveLineEnd(act);
        break;
      case 6:
        v.MoveTextStart(act);
        break;
      case 7:
        v.MoveTextEnd(act);
        break;
      case 8:
        v.MoveCoord({static_cast<float>(a * 3), static_cast<float>(b * 2)});
        break;
      case 9:
        // Offsets from -128 to 127 may lie outside the text or within a cluster; the check below
        // requires the view to bring them onto a boundary.
        v.SetCaret(a, b);
        break;
      case 10:
        v.SelectWord();
        break;
      case 11: {
        // An edit as the editor makes one: replace, then snap the caret.
        static const char* pieces[] = {"x", "\u0301", "\n", "\u0645", "\U0001F1E9\U0001F1EA", ""};
        auto [s, e] = v.Selection();
        // The cast keeps the index in range for a negative a: -1 becomes 4294967295, and the
        // remainder is 3, where a signed one would be -1.
        v.Replace(s, e, pieces[static_cast<unsigned>(a) % 6]);
        // New text can join its neighbours: U+0301 put after a letter forms one cluster with it,
        // and the old boundary between them is gone.
        v.MoveCaret(0, 0);
        break;
      }
      case 12:
        v.ScrollRel(a, b);
        break;
      case 13:
        v.ScrollToCaret();
        break;
      case 14: {
        // Lays the same text out again at a width from 20 to 401, so caret and selection must
        // survive lines breaking elsewhere.
        gtx.Constraints.Max.X = 20 + (a & 0x7f) * 3;
        v.Layout(gtx, *shaper, {}, unit::Sp(12));
        break;
      }
      default: {
        // Emptied first, or the list would grow with every paint command.
        o.Reset();
        v.PaintSelection(gtx, {});
        v.PaintText(gtx, {});
        v.PaintCaret(gtx, {});
        std::string sel;
        v.SelectedText(sel);
        break;
      }
    }
    check(v);
  }
  return 0;
}
