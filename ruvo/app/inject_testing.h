// For tests: input that the platform under test cannot produce (pen and
// touch under Xvfb) handed to a live window as if its driver had delivered
// it, on the window's thread, through the same path to its router. Only
// tests include this header; the program never does.
#pragma once

#include <memory>
#include <utility>

#include "base/error.h"
#include "ruvo/app/driver.h"
#include "ruvo/app/window.h"
#include "ruvo/app/window_impl.h"
#include "ruvo/io/event/event.h"

namespace ruvo::app::testing {

struct eventInjector {
  // Fails when the window is gone or has no loop yet.
  static base::Result<void> Queue(Window& w, event::Event e) {
    std::shared_ptr<eventLoop> loop;
    {
      std::lock_guard lk(w.d_->inv->mu);
      loop = w.d_->inv->loop;
    }
    if (loop == nullptr) return base::Fail("app: the window has no event loop yet");
    return loop->Run([&] { loop->ProcessEvent(std::move(e)); });
  }
};

}  // namespace ruvo::app::testing
