/*
 * Checks the toast's lifetime, its layout and its posting from other threads. The tests set the
 * window's clock by hand: drawAt lays out one frame at a chosen time and returns its size, the
 * recorded paints and the wake-up it asked for, so expiry is tested without waiting. The last test
 * draws nothing and counts the redraw requests that reach the bound callback.
 */
#include "server/internal/ui/kit/toast.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "ruvo/widget/window_testing.h"
#include "server/internal/ui/kit/ui_testing.h"

namespace kavrin::ui {
namespace {

using namespace std::chrono_literals;
using ruvo::widget::testing::view;

struct toastFrame {
  ruvo::layout::Dimensions dims;
  ruvo::widget::testing::OpsView ops;
  std::pair<base::WallTime, bool> wakeup;
};

toastFrame drawAt(ruvo::widget::testing::Window& w, const Theme& th, const ToastState& st,
                  base::WallTime now) {
  w.now = now;
  toastFrame f;
  f.dims = w.frame([&](ruvo::layout::Context g) {
    // A shown toast is expected to report this full width, while a hidden one must still report
    // zero in spite of the minimum.
    g.Constraints.Min.X = g.Constraints.Max.X;
    return ToastStyle{&th, &st, now}.Layout(g);
  });
  f.ops = view(w.ops);
  f.wakeup = w.r.WakeupTime();
  return f;
}

TEST(Toast, LivesThreeSecondsAndAsksForItsEnd) {
  auto th = testing::testTheme();
  ruvo::widget::testing::Window w;
  ToastState st;
  const base::WallTime t = w.now;
  EXPECT_EQ(drawAt(w, *th, st, t).dims.Size, (ruvo::image::Point{})) << "the zero value shows nothing";

  st.Show("Device disconnected", false, t);
  const auto text = testing::labelSize(*th, TextCaption, "Device disconnected");
  // 2999ms still shows the toast and exactly 3s does not: the end itself no longer belongs to its
  // life.
  for (base::Duration at : {0ms, 1500ms, 2999ms}) {
    SCOPED_TRACE(at.count());
    const toastFrame f = drawAt(w, *th, st, t + at);
    // Full width; the box's height (text and 8 dp above and below) plus 8.
    EXPECT_EQ(f.dims.Size, (ruvo::image::Point{400, text.Y + 16 + 8}));
    auto box = testing::paintsIn(f.ops, th->Palette.SuccessFill);
    // Asserted rather than expected, because box[0] is read next.
    ASSERT_EQ(box.size(), 1u);
    // 20 dp in from the left; as wide as the text and 14 dp each side.
    EXPECT_EQ(box[0].clip, (ruvo::image::Rectangle{{20, 0}, {20 + text.X + 28, text.Y + 16}}));
    EXPECT_FALSE(testing::paintsIn(f.ops, th->Palette.White).empty());
    EXPECT_TRUE(f.wakeup.second);
    EXPECT_EQ(f.wakeup.first, t + 3s) << "each frame asks for the redraw at the expiry";
  }
  const toastFrame gone = drawAt(w, *th, st, t + 3s);
  EXPECT_EQ(gone.dims.Size, (ruvo::image::Point{}));
  EXPECT_TRUE(gone.ops.paints.empty());
  EXPECT_FALSE(gone.wakeup.second);

  // A new post restarts the three seconds; an empty one hides the toast.
  st.Show("Disconnect failed", true, t + 10s);
  // Two seconds after the second post but twelve after the first, so it shows only if the new
  // post's own time counts.
  const toastFrame err = drawAt(w, *th, st, t + 12s);
  EXPECT_EQ(testing::paintsIn(err.ops, th->Palette.Danger).size(), 1u);
  EXPECT_TRUE(testing::paintsIn(err.ops, th->Palette.SuccessFill).empty());
  st.Show("", false, t + 12s);
  EXPECT_EQ(drawAt(w, *th, st, t + 12s).dims.Size, (ruvo::image::Point{}));
}

TEST(Toast, WrapsWithinTheArea) {
  auto th = testing::testTheme(ThemeLight);
  ruvo::widget::testing::Window w;
  w.size = {200, 300};
  ToastState st;
  const std::string msg = "The display changed and the pointer now follows the new screen layout";
  st.Show(msg, false, w.now);
  const toastFrame f = drawAt(w, *th, st, w.now);
  const int line = testing::labelSize(*th, TextCaption, "x").Y;
  EXPECT_EQ(f.dims.Size.X, 200);
  // 24 is the 16 of padding plus the 8 below the box, so the text itself must be taller than two
  // lines.
  EXPECT_GT(f.dims.Size.Y, 2 * line + 24) << "wrapped onto more lines";
  auto box = testing::paintsIn(f.ops, th->Palette.SuccessFill);
  ASSERT_EQ(box.size(), 1u);
  // 200 less 20: the box keeps the same distance from the right edge as from the left.
  EXPECT_LE(box[0].clip.Max.X, 180);
}

TEST(Toast, PostsFromOtherTasksAskTheWindowToRedraw) {
  ToastState st;
  std::atomic<int> redraws{0};
  st.Show("before binding", false, {});  // no window yet: nothing to ask
  st.Bind([&] { redraws++; });
  // On the window's own task (inside its frame): no request.
  st.Show("Renamed", false, {});
  EXPECT_EQ(redraws, 0);
  // The temporary thread is joined at the end of this statement, so its post is complete before
  // the counter is read.
  std::jthread([&] { st.Show("Display changed", false, {}); }).join();
  EXPECT_EQ(redraws, 1);
  EXPECT_EQ(st.snapshot().message, "Display changed");

  // Posts racing with the window's snapshots.
  std::atomic<bool> stop{false};
  std::jthread reader([&] {
    while (!stop) {
      const toast t = st.snapshot();
      EXPECT_TRUE(t.message == "Display changed" || t.message == "a" || t.message == "bb");
    }
  });
  {
    // Leaving this block destroys the threads, which joins them: the reader runs until the last
    // post is done, and the count below is final.
    std::vector<std::jthread> posters;
    for (int i = 0; i < 4; i++)
      posters.emplace_back([&, i] {
        for (int n = 0; n < 200; n++) st.Show(i % 2 ? "a" : "bb", i % 2 == 1, {});
      });
  }
  stop = true;
  reader.join();
  // One from the single post above and 800 from the four threads: a repeated text still makes its
  // own request.
  EXPECT_EQ(redraws, 1 + 4 * 200);
}

}  // namespace
}  // namespace kavrin::ui
