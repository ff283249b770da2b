#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "ruvo/app/internal/windows/win32.h"

namespace ruvo::app::internal::windows {
namespace {

class Win32 : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(Load().has_value()) << Load().error().message(); }
};

// Each failing call names itself, then the system's text; the code is kept.
TEST_F(Win32, FailuresNameTheCallAndTheSystemError) {
  const HWND gone = reinterpret_cast<HWND>(static_cast<uintptr_t>(0x7ffffff0));
  const struct {
    const char* prefix;
    std::function<base::Result<void>()> call;
  } cases[] = {
      {"PostMessage failed: ", [&] { return PostMessage(gone, WM_USER, 0, 0); }},
      {"CreateWindowEx failed: ",
       [] {
         auto r = CreateWindowEx(0, 0x7fff, "x", WS_OVERLAPPEDWINDOW, 0, 0, 10, 10, nullptr, nullptr, nullptr,
                                 nullptr);
         return r ? base::Result<void>{} : base::Fail(r.error());
       }},
      {"GetDC failed: ",
       [&] {
         auto r = windows::GetDC(gone);
         return r ? base::Result<void>{} : base::Fail(r.error());
       }},
      {"LoadCursorW failed: ",
       [] {
         auto r = LoadCursor(1);
         return r ? base::Result<void>{} : base::Fail(r.error());
       }},
  };
  for (const auto& c : cases) {
    auto r = c.call();
    ASSERT_FALSE(r.has_value()) << c.prefix;
    EXPECT_TRUE(r.error().message().starts_with(c.prefix)) << r.error().message();
    EXPECT_GT(r.error().message().size(), std::strlen(c.prefix)) << r.error().message();
  }
  EXPECT_TRUE(base::HasCode(PostMessage(gone, WM_USER, 0, 0).error(), ERROR_INVALID_WINDOW_HANDLE));
}

// A pointer the system does not know (or, under wine, a system without the
// pointer API) fails with the call's name and leaves a zeroed record.
TEST_F(Win32, PointerQueriesForAnUnknownPointerZeroTheRecord) {
  POINTER_INFO info;
  std::memset(&info, 0xab, sizeof info);
  auto r = GetPointerInfo(0x7fff, info);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().starts_with("GetPointerInfo failed: ")) << r.error().message();
  EXPECT_EQ(info.pointerType, 0u);
  EXPECT_EQ(info.pointerFlags, 0u);
  EXPECT_EQ(info.ptPixelLocation.x, 0);

  POINTER_PEN_INFO pen;
  std::memset(&pen, 0xab, sizeof pen);
  r = GetPointerPenInfo(0x7fff, pen);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().starts_with("GetPointerPenInfo failed: ")) << r.error().message();
  EXPECT_EQ(pen.pressure, 0u);
  EXPECT_EQ(pen.penFlags, 0u);
}

TEST_F(Win32, QueriesWithFallbacks) {
  EXPECT_GT(GetSystemDPI(), 0);
  EXPECT_GT(GetWindowDPI(nullptr), 0);
  const MONITORINFO m = GetMonitorInfo(nullptr);
  EXPECT_EQ(m.cbSize, sizeof(MONITORINFO));
  EXPECT_GT(m.rcMonitor.right - m.rcMonitor.left, 0);
  // No input context: no length, so no text and no second call.
  EXPECT_EQ(ImmGetCompositionString(nullptr, GCS_COMPSTR), "");
  EXPECT_EQ(ImmGetCompositionString(nullptr, GCS_RESULTSTR), "");
}

TEST_F(Win32, ClipboardMemoryRoundTrip) {
  auto mem = GlobalAlloc(64);
  ASSERT_TRUE(mem.has_value()) << mem.error().message();
  auto p = GlobalLock(*mem);
  ASSERT_TRUE(p.has_value());
  // Zero-filled, as the clipboard's text needs its terminator.
  EXPECT_EQ(static_cast<const char*>(*p)[63], 0);
  GlobalUnlock(*mem);
  GlobalFree(*mem);
}

}  // namespace
}  // namespace ruvo::app::internal::windows
