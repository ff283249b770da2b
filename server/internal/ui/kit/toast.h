// The main window's transient message: any task posts it, the window draws it
// for ToastDuration over the bottom of its device list.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "base/clock.h"
#include "ruvo/layout/layout.h"
#include "server/internal/ui/kit/theme.h"

namespace kavrin::ui {

inline constexpr base::Duration ToastDuration = std::chrono::seconds(3);

// What layout works on: the posted fields, copied under the lock.
struct toast {
  std::string message;
  bool isError = false;
  base::WallTime shownAt{};

  base::WallTime expiry() const { return shownAt + ToastDuration; }
  bool visible(base::WallTime now) const { return !message.empty() && now < expiry(); }
};

// Kept by value in the main window's state; the zero value shows nothing.
class ToastState {
 public:
  // Ties the toast to its window: redraw asks that window for a frame, and
  // the calling thread is taken as the window's task. A Show on that task
  // runs inside (or between) its frames, which lay the toast out anyway, so
  // it asks for nothing; posts from any other task ask for a redraw.
  void Bind(std::function<void()> redraw);
  // Posts a message from any task; an empty one hides the toast. `now` is
  // the wall-clock time of the post.
  void Show(std::string message, bool isError, base::WallTime now);
  void Show(std::string message, bool isError) {
    Show(std::move(message), isError, base::Clock::Real().Now());
  }
  toast snapshot() const;

 private:
  mutable std::mutex mu_;
  // All guarded by mu_.
  std::string message_;
  bool isError_ = false;
  base::WallTime shownAt_{};
  std::function<void()> redraw_;
  std::thread::id owner_;
};

struct ToastStyle {
  const ui::Theme* Theme = nullptr;
  const ToastState* State = nullptr;
  base::WallTime Now{};

  // Draws the toast at the top left of the area it is given (full width,
  // the minimum width equal to the maximum) and reports that width and the
  // toast's height; nothing while no toast is visible.
  ruvo::layout::Dimensions Layout(const ruvo::layout::Context& gtx) const;
};

}  // namespace kavrin::ui
