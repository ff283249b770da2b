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

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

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

using seconds = std::chrono::duration<double>;

// The edited paragraph alone, shaped and wrapped again after each
// keystroke's change as the editor's is: a layout of that one paragraph,
// edited, so that, as in the editor, no version of it stays in the layout
// cache (each would hold memory, and the next be laid out in memory new
// to the process).
class editedParagraph {
 public:
  editedParagraph() {
    p_.PxPerEm = 16 * 64;
    p_.MaxWidth = kView.X;
    sh_->LayoutString(text_, p_);
  }
  int64_t typeAndShape() {
    text_.insert(10, 1, 'x');
    reader r(text_);
    sh_->LayoutEdit(r, p_, 0, 11, 1);
    int64_t glyphs = 0;
    while (sh_->NextGlyph()) glyphs++;
    return glyphs;
  }

 private:
  struct reader : text::ByteReader {
    explicit reader(std::string_view s) : s(s) {}
    size_t Read(std::span<char> buf) override {
      const size_t n = std::min(buf.size(), s.size());
      std::copy_n(s.data(), n, buf.data());
      s.remove_prefix(n);
      return n;
    }
    std::string_view s;
  };
  std::unique_ptr<text::Shaper> sh_ = shaper();
  std::string text_ = middleParagraph().second;
  text::Parameters p_;
};

// Each keystroke also lays the edited paragraph out alone with a shaper of
// its own, as BM_ShapeEditedParagraph does, timed apart: "ratio" is the
// keystroke's time (the insert and the editor's whole frame, the benchmark's
// time) to that, measured in the same run; "insert_us" and "frame_us" split
// the keystroke. With `label`, each frame also lays out a label through the
// editor's shaper, as a window's other widgets do with the theme's.
void editorTyping(benchmark::State& state, bool label) {
  auto sh = shaper();
  op::Ops o;
  widget::Editor e;
  e.SetText(std::string_view(document(kEditorBytes)).substr(0, kEditorBytes));
  const int at = middleParagraph().first + 10;
  e.SetCaret(at, at);
  e.Layout(context(o), *sh, {}, unit::Sp(16), {}, {});
  editedParagraph alone;
  text::Parameters p;
  p.PxPerEm = 16 * 64;
  double insertSeconds = 0, frameSeconds = 0, rawSeconds = 0;
  int64_t glyphs = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    o.Reset();
    e.Insert("x");
    const auto t1 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(e.Layout(context(o), *sh, {}, unit::Sp(16), {}, {}));
    if (label) {
      sh->LayoutString("Label", p);
      while (sh->NextGlyph()) glyphs++;
    }
    const auto t2 = std::chrono::steady_clock::now();
    glyphs += alone.typeAndShape();
    const auto t3 = std::chrono::steady_clock::now();
    insertSeconds += seconds(t1 - t0).count();
    frameSeconds += seconds(t2 - t1).count();
    rawSeconds += seconds(t3 - t2).count();
    state.SetIterationTime(seconds(t2 - t0).count());
  }
  benchmark::DoNotOptimize(glyphs);
  const double n = static_cast<double>(std::max<int64_t>(1, state.iterations()));
  state.counters["insert_us"] = insertSeconds / n * 1e6;
  state.counters["frame_us"] = frameSeconds / n * 1e6;
  state.counters["paragraph_us"] = rawSeconds / n * 1e6;
  state.counters["ratio"] = rawSeconds > 0 ? (insertSeconds + frameSeconds) / rawSeconds : 0;
}

void BM_EditorTyping(benchmark::State& state) { editorTyping(state, false); }
void BM_EditorTypingBesideALabel(benchmark::State& state) { editorTyping(state, true); }
// Both typing rows run the same count of keystrokes, so that they end with
// paragraphs of the same length.
constexpr int kKeystrokes = 400;
BENCHMARK(BM_EditorTyping)->Unit(benchmark::kMicrosecond)->Iterations(kKeystrokes)->UseManualTime();
BENCHMARK(BM_EditorTypingBesideALabel)
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(kKeystrokes)
    ->UseManualTime();

void BM_ShapeEditedParagraph(benchmark::State& state) {
  editedParagraph alone;
  int64_t glyphs = 0;
  for (auto _ : state) glyphs += alone.typeAndShape();
  benchmark::DoNotOptimize(glyphs);
}
BENCHMARK(BM_ShapeEditedParagraph)->Unit(benchmark::kMicrosecond)->Iterations(kKeystrokes);

}  // namespace
