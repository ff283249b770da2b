// The platform before its native driver exists: every window fails to open
// with a DestroyEvent that says so.
#include <condition_variable>
#include <mutex>

#include "ruvo/app/driver.h"

namespace ruvo::app {

namespace {

// The one working part is loop_, which carries the closing DestroyEvent to the program. Its
// wake-up function is empty, as there is no native event queue here to wake.
class noDriver final : public driver {
 public:
  explicit noDriver(callbacks& cb) : loop_(std::make_shared<eventLoop>(&cb, [] {})) {}
  void Configure(std::vector<Option>) override {}
  void EditorStateChanged(const editorState&, const editorState&) override {}
  eventLoop& Loop() override { return *loop_; }
  base::Result<std::unique_ptr<context>> NewContext() override {
    return base::Fail("NewContext: no available GPU drivers");
  }
  void Perform(system::Action) override {}
  void ReadClipboard() override {}
  void SetAnimating(bool) override {}
  void SetCursor(pointer::Cursor) override {}
  void SetInputHint(key::InputHint) override {}
  void ShowTextInput(bool) override {}
  void WriteClipboard(std::string, std::string) override {}

 private:
  std::shared_ptr<eventLoop> loop_;
};

// Returns once the thread has called SetDriver. The thread uses mu, cv and started by reference,
// so this frame must stay until it is done with them; cb must outlive the thread itself.
std::jthread newNoWindow(callbacks& cb, std::vector<Option>) {
  std::mutex mu;
  std::condition_variable cv;
  bool started = false;
  std::jthread t([&cb, &mu, &cv, &started] {
    noDriver d(cb);
    cb.SetDriver(&d);
    {
      std::lock_guard lk(mu);
      started = true;
      // Notified under mu, so the waiter cannot return and destroy cv before this call is over.
      cv.notify_all();
    }
    // Blocks while the window's queued events are handed to the program; d lives on this thread's
    // stack and ends right after.
    d.Loop().ProcessEvent(DestroyEvent{base::Error("app: no native window driver on this platform")});
  });
  std::unique_lock lk(mu);
  cv.wait(lk, [&] { return started; });
  return t;
}

}  // namespace

Platform Platform::Default() {
  Platform p;
  p.newWindow = newNoWindow;
  p.newGPU = [](const gpu::internal::driver::API& api) { return gpu::New(api); };
  p.clock = &base::Clock::Real();
  return p;
}

}  // namespace ruvo::app
