// The text widgets against shaping alone. A 50 KB selectable text in a
// 600x400 view: a hit test (what a click or drag step costs: the cached
// layout's checks and the caret placement) and a whole frame of the widget
// (checks, painting of the visible lines), beside the raw HarfBuzz cost of
// shaping only the text that is visible. The ratio of each to
// BM_ShapeVisibleText is the widget's overhead.
//
// Typing into a 100 KB multi-line editor, one character per frame (insert,
// then the editor's whole frame), beside shaping and wrapping the edited
// paragraph alone after the same change (BM_ShapeEditedParagraph).
#include <benchmark/benchmark.h>
#include <hb.h>

#include <cstdint>
#include <memory>
#include <string>

#include "ruvo/font/basefont/basefont.h"
#include "ruvo/font/opentype/opentype.h"
#include "ruvo/text/text.h"
#include "ruvo/widget/editor.h"
#include "ruvo/widget/selectable.h"
#include "ruvo/widget/textview.h"

namespace {

using namespace ruvo;

constexpr image::Point kView{600, 400};

// About 50 KB of paragraphs of words.
const std::string& document(size_t bytes) {
  static std::string text;
  if (text.size() >= bytes) return text;
  const char* words[] = {"selectable", "text", "the",   "quick",    "brown",   "fox",
                         "jumps",      "over", "lazy",  "dogs",     "and",     "clicks",
                         "land",       "on",   "whole", "grapheme", "clusters"};
  text.clear();
  for (int i = 0; text.size() < bytes; i++) {
    text += words[(i * 7 + i / 3) % 17];
    text += (i % 90 == 89) ? '\n' : ' ';
  }
  return text;
}

std::unique_ptr<text::Shaper> shaper() {
  return text::NewShaper({text::WithCollection(font::basefont::Collection()), text::NoSystemFonts()});
}

layout::Context context(op::Ops& o) {
  layout::Context gtx;
  gtx.Constraints = {{0, 0}, kView};
  gtx.Metric = {1, 1};
  gtx.Ops = &o;
  return gtx;
}

struct view {
  std::unique_ptr<text::Shaper> sh = shaper();
  op::Ops o;
  widget::textView v;
  view() {
    v.SetSource(std::make_shared<widget::stringSource>(document(50 * 1024)));
    v.Layout(context(o), *sh, {}, unit::Sp(16));
  }
  // The bytes of the lines that reach into the view.
  std::string visibleText() {
    // The end of the line at the view's bottom edge.
    const int lastRune = v.closestToXY(INT32_MAX, kView.Y).runes;
    v.SetCaret(0, lastRune);
    std::string s;
    v.SelectedText(s);
    v.SetCaret(0, 0);
    return s;
  }
};

void BM_SelectableHitTest(benchmark::State& state) {
  view t;
  int i = 0;
  for (auto _ : state) {
    t.v.Layout(context(t.o), *t.sh, {}, unit::Sp(16));
    const float x = static_cast<float>((i * 37) % kView.X);
    const float y = static_cast<float>((i * 53) % kView.Y);
    t.v.MoveCoord({x, y});
    benchmark::DoNotOptimize(t.v.Selection());
    i++;
  }
}
BENCHMARK(BM_SelectableHitTest)->Unit(benchmark::kMicrosecond);

void BM_SelectableFrame(benchmark::State& state) {
  auto sh = shaper();
  op::Ops o;
  widget::Selectable s;
  s.SetText(document(50 * 1024));
  s.Layout(context(o), *sh, {}, unit::Sp(16), {}, {});
  for (auto _ : state) {
    o.Reset();
    s.SetText(document(50 * 1024));
    benchmark::DoNotOptimize(s.Layout(context(o), *sh, {}, unit::Sp(16), {}, {}));
  }
}
BENCHMARK(BM_SelectableFrame)->Unit(benchmark::kMicrosecond);

// The raw shaping of the visible text alone, in one run, without wrapping.
void BM_ShapeVisibleText(benchmark::State& state) {
  view t;
  const std::string visible = t.visibleText();
  auto* face = dynamic_cast<const font::opentype::Face*>(font::basefont::Regular()[0].Face.get());
  auto engine = face->Engine();
  hb_font_t* font = engine->Font(16 * 64);
  hb_buffer_t* buf = hb_buffer_create();
  for (auto _ : state) {
    hb_buffer_clear_contents(buf);
    hb_buffer_add_utf8(buf, visible.data(), static_cast<int>(visible.size()), 0, -1);
    hb_buffer_guess_segment_properties(buf);
    hb_shape(font, buf, nullptr, 0);
    benchmark::DoNotOptimize(hb_buffer_get_length(buf));
  }
  hb_buffer_destroy(buf);
  state.counters["bytes"] = static_cast<double>(visible.size());
}
BENCHMARK(BM_ShapeVisibleText)->Unit(benchmark::kMicrosecond);

constexpr size_t kEditorBytes = 100 * 1024;

// The paragraph in the middle of the document, where typing happens.
std::pair<int, std::string> middleParagraph() {
  const std::string& doc = document(kEditorBytes);
  size_t start = doc.rfind('\n', doc.size() / 2) + 1;
  size_t end = doc.find('\n', start);
  int runes = static_cast<int>(start);  // the document is ASCII
  return {runes, doc.substr(start, end - start)};
}

void BM_EditorTyping(benchmark::State& state) {
  auto sh = shaper();
  op::Ops o;
  widget::Editor e;
  e.SetText(std::string_view(document(kEditorBytes)).substr(0, kEditorBytes));
  const int at = middleParagraph().first + 10;
  e.SetCaret(at, at);
  e.Layout(context(o), *sh, {}, unit::Sp(16), {}, {});
  for (auto _ : state) {
    o.Reset();
    e.Insert("x");
    benchmark::DoNotOptimize(e.Layout(context(o), *sh, {}, unit::Sp(16), {}, {}));
  }
}
// Both typing rows run the same count of keystrokes, so that they end with
// paragraphs of the same length.
constexpr int kKeystrokes = 400;
BENCHMARK(BM_EditorTyping)->Unit(benchmark::kMicrosecond)->Iterations(kKeystrokes);

void BM_ShapeEditedParagraph(benchmark::State& state) {
  auto sh = shaper();
  std::string para = middleParagraph().second;
  text::Parameters p;
  p.PxPerEm = 16 * 64;
  p.MaxWidth = kView.X;
  int64_t glyphs = 0;
  for (auto _ : state) {
    para.insert(10, 1, 'x');  // a new paragraph each time: no cached layout
    sh->LayoutString(para, p);
    while (sh->NextGlyph()) glyphs++;
  }
  benchmark::DoNotOptimize(glyphs);
}
BENCHMARK(BM_ShapeEditedParagraph)->Unit(benchmark::kMicrosecond)->Iterations(kKeystrokes);

}  // namespace
