// The Windows form with a raw pipe client: requests that get no answer, a
// silent client dropped at the deadline, and the pipe that goes on serving.
// The deadlines here are the system's own waits, so these cases take 2 s each.
#include "base/widetext_windows.h"
#include "base/win32_windows.h"
// after windows.h
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <string>

#include "base/log.h"
#include "server/internal/singleinstance/singleinstance.h"

namespace kavrin::singleinstance {
namespace {

class RawPipe : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    opts_.name = "KavrinTestRaw-" + std::to_string(rd()) + std::to_string(rd());
    auto l = Lock::Acquire(opts_);
    ASSERT_TRUE(l.has_value()) << l.error().message();
    lock_ = std::move(*l);
    ASSERT_TRUE(lock_->Listen([this] { shown_++; }).has_value());
    auto name = pipeName(opts_);
    ASSERT_TRUE(name.has_value());
    name_ = base::ToWide(*name);
  }

  HANDLE dial() {
    HANDLE h =
        CreateFileW(name_.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    return h;
  }

  // Everything the server sends until it drops the connection.
  static std::string readToEnd(HANDLE h) {
    std::string got;
    char buf[64];
    DWORD n = 0;
    while (ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) got.append(buf, n);
    return got;
  }

  Options opts_;
  std::unique_ptr<Lock> lock_;
  std::atomic<int> shown_{0};
  std::wstring name_;
};

TEST_F(RawPipe, MalformedRequestsAndSilenceGetNoAnswer) {
  base::log::SetLevel(base::log::Level::kDebug);
  base::log::Capture logs;
  const std::string cases[] = {"SHOW\n", "show\r\n", std::string(64, 'a') + "show\n", ""};
  for (const auto& send : cases) {
    HANDLE h = dial();
    DWORD n = 0;
    if (!send.empty()) {
      ASSERT_TRUE(WriteFile(h, send.data(), DWORD(send.size()), &n, nullptr));
    }
    const ULONGLONG t0 = GetTickCount64();
    EXPECT_EQ(readToEnd(h), "") << send;
    // Held until the exchange's deadline, then dropped.
    EXPECT_GE(GetTickCount64() - t0, 1500u) << send;
    CloseHandle(h);
  }
  int ignored = 0;
  for (const auto& r : logs.Records()) ignored += r.msg == "single instance: ignored a request";
  EXPECT_EQ(ignored, int(std::size(cases)));
  base::log::SetLevel(base::log::Level::kInfo);
  EXPECT_EQ(shown_.load(), 0);

  // The next client is served.
  EXPECT_TRUE(ask("show", quitWait, opts_).has_value());
  EXPECT_EQ(shown_.load(), 1);
}

}  // namespace
}  // namespace kavrin::singleinstance
