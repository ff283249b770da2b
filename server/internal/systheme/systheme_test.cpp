#include "server/internal/systheme/systheme.h"

#include <gtest/gtest.h>

#include <vector>

#ifdef _WIN32
#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "server/internal/systheme/registry_windows.h"
#endif

namespace kavrin::systheme {
namespace {

TEST(SchemeTest, Names) {
  EXPECT_EQ(String(SchemeUnknown), "unknown");
  EXPECT_EQ(String(SchemeLight), "light");
  EXPECT_EQ(String(SchemeDark), "dark");
  EXPECT_EQ(String(Scheme(7)), "unknown");
}

TEST(NoopTest, KnowsNothing) {
  auto d = newNoop();
  bool called = false;
  d->Watch([&](Scheme) { called = true; });
  EXPECT_EQ(d->Scheme(), SchemeUnknown);
  EXPECT_TRUE(d->Close());
  EXPECT_TRUE(d->Close());
  EXPECT_FALSE(called);
}

TEST(WatchedTest, OnlyChangesCallBack) {
  watched w(SchemeLight);
  std::vector<Scheme> seen;
  w.watch([&](Scheme s) {
    // Outside the lock: the callback may read the scheme.
    EXPECT_EQ(w.get(), s);
    seen.push_back(s);
  });
  w.set(SchemeLight);
  w.set(SchemeDark);
  w.set(SchemeDark);
  w.set(SchemeLight);
  EXPECT_EQ(seen, (std::vector<Scheme>{SchemeDark, SchemeLight}));
}

TEST(WatchedTest, NothingAfterClose) {
  watched w(SchemeLight);
  int calls = 0;
  w.watch([&](Scheme) { ++calls; });
  EXPECT_TRUE(w.close());
  EXPECT_FALSE(w.close());
  w.watch([&](Scheme) { ++calls; });
  w.set(SchemeDark);
  EXPECT_EQ(calls, 0);
  // The last scheme read stays.
  EXPECT_EQ(w.get(), SchemeLight);
}

TEST(WatchedTest, LaterWatchReplacesEarlier) {
  watched w(SchemeUnknown);
  int first = 0, second = 0;
  w.watch([&](Scheme) { ++first; });
  w.watch([&](Scheme) { ++second; });
  w.set(SchemeDark);
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1);
}

#ifdef _WIN32
// A key of the test's own under HKEY_CURRENT_USER stands in for the
// Personalize key.
class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = L"Software\\kavrin-systheme-test-" + std::to_wstring(::GetCurrentProcessId());
    ASSERT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, path_.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                &key_, nullptr),
              ERROR_SUCCESS);
  }
  void TearDown() override {
    ::RegCloseKey(key_);
    ::RegDeleteKeyW(HKEY_CURRENT_USER, path_.c_str());
  }
  void setLight(DWORD v) {
    ASSERT_EQ(
        ::RegSetValueExW(key_, lightThemeValue, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof(v)),
        ERROR_SUCCESS);
  }
  void setOther(DWORD v) {
    ASSERT_EQ(::RegSetValueExW(key_, L"ColorPrevalence", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v),
                               sizeof(v)),
              ERROR_SUCCESS);
  }

  std::wstring path_;
  HKEY key_ = nullptr;
};

TEST_F(RegistryTest, Reading) {
  // The key without the value: light.
  EXPECT_EQ(readRegistry(path_), SchemeLight);
  setLight(0);
  EXPECT_EQ(readRegistry(path_), SchemeDark);
  setLight(1);
  EXPECT_EQ(readRegistry(path_), SchemeLight);
  auto missing = readRegistry(path_ + L"-absent");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("open Personalize key: ")) << missing.error().message();
}

TEST_F(RegistryTest, ChangesAreWatched) {
  setLight(1);
  auto d = newRegistry(path_);
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ((*d)->Scheme(), SchemeLight);
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Scheme> seen;
  (*d)->Watch([&](Scheme s) {
    std::lock_guard lock(mu);
    seen.push_back(s);
    cv.notify_all();
  });
  auto waitFor = [&](size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(20), [&] { return seen.size() >= n; });
  };
  setLight(0);
  ASSERT_TRUE(waitFor(1));
  // Another value of the key changing leaves the scheme: no callback; the
  // next real change comes alone.
  setOther(1);
  setLight(1);
  ASSERT_TRUE(waitFor(2));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(seen, (std::vector<Scheme>{SchemeDark, SchemeLight}));
  }
  EXPECT_TRUE((*d)->Close());
  (*d)->Watch([&](Scheme) { ADD_FAILURE() << "called after Close"; });
  setLight(0);
  EXPECT_EQ((*d)->Scheme(), SchemeLight);
}
#endif

}  // namespace
}  // namespace kavrin::systheme
