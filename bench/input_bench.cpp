// Injection through the X11 input backend against the same XTest calls made
// directly on a display connection: the backend's own cost is its lock,
// its checks and the flush after every operation, which the raw loop also
// does. Needs an X display (DISPLAY).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>

#include "server/internal/input/x11/backend.h"

// clang-format off
// After every other header: Xlib's macros would clash with their names.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#undef KeyPress
// clang-format on

namespace {

namespace x11 = kavrin::input::x11;

constexpr uint16_t keyA = 30;  // Linux KEY_A

std::unique_ptr<x11::Backend> openBackend(benchmark::State& state) {
  if (std::getenv("DISPLAY") == nullptr) {
    state.SkipWithError("no X display (DISPLAY is unset)");
    return nullptr;
  }
  // Xvfb now and then drops a connection in its set-up; try again.
  auto b = x11::New();
  for (int i = 0; i < 10 && !b; ++i) b = x11::New();
  if (!b) {
    state.SkipWithError(b.error().message().c_str());
    return nullptr;
  }
  return std::move(*b);
}

Display* openDisplay(benchmark::State& state) {
  Display* dpy = nullptr;
  for (int i = 0; i < 10 && dpy == nullptr && std::getenv("DISPLAY") != nullptr; ++i)
    dpy = XOpenDisplay(nullptr);
  if (dpy == nullptr) state.SkipWithError("cannot open the X display");
  return dpy;
}

void BM_BackendKeyPress(benchmark::State& state) {
  auto b = openBackend(state);
  if (!b) return;
  bool down = true;
  for (auto _ : state) {
    benchmark::DoNotOptimize(b->KeyPress(keyA, down));
    down = !down;
  }
  (void)b->KeyPress(keyA, false);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BackendKeyPress);

void BM_RawXTestKeyPress(benchmark::State& state) {
  Display* dpy = openDisplay(state);
  if (dpy == nullptr) return;
  const unsigned keycode = keyA + 8;
  bool down = true;
  for (auto _ : state) {
    XTestFakeKeyEvent(dpy, keycode, down ? True : False, CurrentTime);
    XFlush(dpy);
    down = !down;
  }
  XTestFakeKeyEvent(dpy, keycode, False, CurrentTime);
  XCloseDisplay(dpy);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawXTestKeyPress);

void BM_BackendMoveMouse(benchmark::State& state) {
  auto b = openBackend(state);
  if (!b) return;
  int16_t dx = 1;
  for (auto _ : state) {
    benchmark::DoNotOptimize(b->MoveMouse(dx, 0));
    dx = static_cast<int16_t>(-dx);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BackendMoveMouse);

void BM_RawXTestMoveMouse(benchmark::State& state) {
  Display* dpy = openDisplay(state);
  if (dpy == nullptr) return;
  int dx = 1;
  for (auto _ : state) {
    XTestFakeRelativeMotionEvent(dpy, dx, 0, CurrentTime);
    XFlush(dpy);
    dx = -dx;
  }
  XCloseDisplay(dpy);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawXTestMoveMouse);

// Text, per character, with the bindings already in place after the first pass.
void BM_BackendTypeText(benchmark::State& state) {
  auto b = openBackend(state);
  if (!b) return;
  const std::string_view text = "h\xC3\xA9llo w\xC3\xB6rld";  // 11 characters
  for (auto _ : state) benchmark::DoNotOptimize(b->TypeText(text));
  state.SetItemsProcessed(state.iterations() * 11);
}
BENCHMARK(BM_BackendTypeText);

}  // namespace
