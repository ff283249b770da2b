// For the tests of the popups (menus, the dropdown): a 400 x 300 window at
// 1 px per dp whose frame updates the popup's state, then lays out its
// button or row and its overlay over the whole window, and reads the frame
// back. `Self` gives frame(), which records one such frame.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "ruvo/widget/opsview_testing.h"
#include "ruvo/widget/window_testing.h"
#include "server/internal/ui/kit/theme.h"
#include "server/internal/ui/kit/ui_testing.h"

namespace kavrin::ui::testing {

template <typename Self>
struct popupWindow {
  std::unique_ptr<Theme> th = testTheme(ThemeDark);
  ruvo::widget::testing::Window w;
  ruvo::widget::testing::OpsView ops;

  void record(const std::function<void(ruvo::layout::Context)>& update,
              const std::function<void(ruvo::layout::Context)>& layout) {
    w.frame([&](ruvo::layout::Context g) {
      update(g);
      layout(g);
      return ruvo::layout::Dimensions{g.Constraints.Max};
    });
    ops = ruvo::widget::testing::view(w.ops);
  }
  // The open panel: the one Surface fill.
  std::optional<ruvo::image::Rectangle> panel() const {
    auto b = fillsIn(ops, th->Palette.Surface);
    if (b.size() != 1) return std::nullopt;
    return b[0].clip;
  }
  void click(ruvo::image::Point p) {
    w.press(p.X, p.Y);
    w.release(p.X, p.Y);
    self().frame();
  }
  // Tab (or Shift+Tab) as the window hands it on: the focus moves, shown.
  void tab(ruvo::key::FocusDirection dir = ruvo::key::FocusForward) {
    w.r.MoveFocus(dir);
    self().frame();
  }
  // A key pressed and released.
  void tap(const ruvo::key::Name& name) {
    w.key(name, ruvo::key::State::Press);
    w.key(name, ruvo::key::State::Release);
    self().frame();
  }
  // The keyboard focus's ring: the one accent paint that is a path (a
  // hovered row's accent fill is a rectangle).
  std::optional<ruvo::image::Rectangle> ring() const {
    std::optional<ruvo::image::Rectangle> out;
    for (const auto& p : fillsIn(ops, th->Palette.Primary)) {
      if (p.shape == ruvo::internal::ops::Rect) continue;
      if (out) return std::nullopt;
      out = p.clip;
    }
    return out;
  }
  // Two frames: one to see the pointer, one to draw the hover.
  void hover(ruvo::image::Point p) {
    w.move(p.X, p.Y);
    self().frame();
    self().frame();
  }

 private:
  Self& self() { return static_cast<Self&>(*this); }
};

}  // namespace kavrin::ui::testing
