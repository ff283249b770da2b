// Shaping and wrapping a 2,000-word paragraph with the built-in fonts: cold
// (a fresh shaper, nothing cached) and warm (the paragraph layout cached),
// in glyphs per second; beside it the raw HarfBuzz cost of shaping the same
// text in one run, without wrapping. The cold layout reports its ratio to
// that cost.
#include <benchmark/benchmark.h>
#include <hb.h>

#include <algorithm>
#include <chrono>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "ruvo/font/basefont/basefont.h"
#include "ruvo/font/opentype/opentype.h"
#include "ruvo/text/text.h"

namespace {

const std::string& paragraph() {
  static const std::string text = [] {
    const char* words[] = {"shaping", "wraps", "the",       "quick",  "brown", "fox",   "over",
                           "lazy",    "dogs",  "and",       "glyphs", "fill",  "lines", "of",
                           "text",    "with",  "unusually", "long",   "words", "too"};
    std::string s;
    for (int i = 0; i < 2000; i++) {
      if (i > 0) s += ' ';
      s += words[(i * 7 + i / 3) % 20];
    }
    return s;
  }();
  return text;
}

ruvo::text::Parameters params() {
  ruvo::text::Parameters p;
  p.PxPerEm = 16 * 64;
  p.MaxWidth = 600;
  return p;
}

int64_t drain(ruvo::text::Shaper& s) {
  int64_t n = 0;
  while (s.NextGlyph()) n++;
  return n;
}

// HarfBuzz shaping the whole paragraph in one run, as BM_HarfBuzzOnly does.
struct rawShaper {
  // The engine owns the font.
  decltype(std::declval<const ruvo::font::opentype::Face&>().Engine()) engine =
      dynamic_cast<const ruvo::font::opentype::Face*>(ruvo::font::basefont::Regular()[0].Face.get())->Engine();
  hb_font_t* font = engine->Font(16 * 64);
  hb_buffer_t* buf = hb_buffer_create();
  rawShaper() = default;
  rawShaper(const rawShaper&) = delete;
  rawShaper& operator=(const rawShaper&) = delete;
  ~rawShaper() { hb_buffer_destroy(buf); }
  unsigned shape() {
    hb_buffer_clear_contents(buf);
    hb_buffer_add_utf8(buf, paragraph().data(), static_cast<int>(paragraph().size()), 0, -1);
    hb_buffer_guess_segment_properties(buf);
    hb_shape(font, buf, nullptr, 0);
    return hb_buffer_get_length(buf);
  }
};

using seconds = std::chrono::duration<double>;

// Each iteration also shapes the paragraph with HarfBuzz alone, timed apart:
// "ratio" is the layout's time to that, measured in the same run.
void BM_LayoutCold(benchmark::State& state) {
  const auto& faces = ruvo::font::basefont::Collection();
  rawShaper raw;
  int64_t glyphs = 0;
  double layoutSeconds = 0, rawSeconds = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto s = ruvo::text::NewShaper({ruvo::text::WithCollection(faces), ruvo::text::NoSystemFonts()});
    s->LayoutString(paragraph(), params());
    glyphs += drain(*s);
    auto t1 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(raw.shape());
    auto t2 = std::chrono::steady_clock::now();
    layoutSeconds += seconds(t1 - t0).count();
    rawSeconds += seconds(t2 - t1).count();
  }
  state.counters["glyphs/s"] = benchmark::Counter(static_cast<double>(glyphs), benchmark::Counter::kIsRate);
  state.counters["ratio"] = rawSeconds > 0 ? layoutSeconds / rawSeconds : 0;
}
BENCHMARK(BM_LayoutCold)->Unit(benchmark::kMillisecond);

void BM_LayoutWarm(benchmark::State& state) {
  auto s = ruvo::text::NewShaper(
      {ruvo::text::WithCollection(ruvo::font::basefont::Collection()), ruvo::text::NoSystemFonts()});
  s->LayoutString(paragraph(), params());
  drain(*s);
  int64_t glyphs = 0;
  for (auto _ : state) {
    s->LayoutString(paragraph(), params());
    glyphs += drain(*s);
  }
  state.counters["glyphs/s"] = benchmark::Counter(static_cast<double>(glyphs), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LayoutWarm)->Unit(benchmark::kMicrosecond);

// The same warm layout read from a text store through a ByteReader, the way
// editors lay out: beside BM_LayoutWarm it shows what reading in pieces adds.
class storeReader : public ruvo::text::ByteReader {
 public:
  explicit storeReader(std::string_view s) : s_(s) {}
  size_t Read(std::span<char> buf) override {
    size_t n = std::min(buf.size(), s_.size());
    std::copy_n(s_.data(), n, buf.data());
    s_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view s_;
};

void BM_LayoutWarmReader(benchmark::State& state) {
  auto s = ruvo::text::NewShaper(
      {ruvo::text::WithCollection(ruvo::font::basefont::Collection()), ruvo::text::NoSystemFonts()});
  s->LayoutString(paragraph(), params());
  drain(*s);
  int64_t glyphs = 0;
  for (auto _ : state) {
    storeReader r(paragraph());
    s->Layout(r, params());
    glyphs += drain(*s);
  }
  state.counters["glyphs/s"] = benchmark::Counter(static_cast<double>(glyphs), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LayoutWarmReader)->Unit(benchmark::kMicrosecond);

// A new shaper with the system's fonts, as every window and every off-screen
// measure makes one: the scan and the faces are the process's, made by the
// first shaper, so later ones cost about what a shaper without them does
// (BM_NewShaperBuiltinOnly beside it).
void BM_NewShaperSystemFonts(benchmark::State& state) {
  const auto& faces = ruvo::font::basefont::Collection();
  ruvo::text::NewShaper({ruvo::text::WithCollection(faces)});  // the process's one scan
  for (auto _ : state) {
    auto s = ruvo::text::NewShaper({ruvo::text::WithCollection(faces)});
    s->LayoutString("label", params());
    benchmark::DoNotOptimize(s->NextGlyph());
  }
}
BENCHMARK(BM_NewShaperSystemFonts)->Unit(benchmark::kMicrosecond);

void BM_NewShaperBuiltinOnly(benchmark::State& state) {
  const auto& faces = ruvo::font::basefont::Collection();
  for (auto _ : state) {
    auto s = ruvo::text::NewShaper({ruvo::text::WithCollection(faces), ruvo::text::NoSystemFonts()});
    s->LayoutString("label", params());
    benchmark::DoNotOptimize(s->NextGlyph());
  }
}
BENCHMARK(BM_NewShaperBuiltinOnly)->Unit(benchmark::kMicrosecond);

void BM_HarfBuzzOnly(benchmark::State& state) {
  auto* face = dynamic_cast<const ruvo::font::opentype::Face*>(ruvo::font::basefont::Regular()[0].Face.get());
  auto engine = face->Engine();
  hb_font_t* font = engine->Font(16 * 64);
  hb_buffer_t* buf = hb_buffer_create();
  int64_t glyphs = 0;
  for (auto _ : state) {
    hb_buffer_clear_contents(buf);
    hb_buffer_add_utf8(buf, paragraph().data(), static_cast<int>(paragraph().size()), 0, -1);
    hb_buffer_guess_segment_properties(buf);
    hb_shape(font, buf, nullptr, 0);
    glyphs += hb_buffer_get_length(buf);
  }
  hb_buffer_destroy(buf);
  state.counters["glyphs/s"] = benchmark::Counter(static_cast<double>(glyphs), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_HarfBuzzOnly)->Unit(benchmark::kMillisecond);

}  // namespace
