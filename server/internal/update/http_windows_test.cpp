// The WinHTTP client's refusals and failures (no test authority can be
// trusted here, so a full exchange is left to the Linux client's tests).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/clock.h"
#include "server/internal/update/http.h"

namespace kavrin::update {
namespace {

TEST(WinHTTPClientTest, OnlyHTTPSIsAsked) {
  auto c = NewClient();
  auto got = c->Get("http://127.0.0.1:1/version.json", {}, [](base::ByteView) { return true; });
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "GET http://127.0.0.1:1/version.json: only https is allowed");
}

TEST(WinHTTPClientTest, AFailedConnectionIsAnError) {
  auto c = NewClient();
  auto got = c->Get("https://127.0.0.1:1/version.json", {}, [](base::ByteView) { return true; });
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().message(), ::testing::StartsWith("GET https://127.0.0.1:1/version.json: "));
}

// At -Og, g++ 12 takes std::stop_source's constructor, which hands the object
// it is making to a member by a reference it never reads, for a read of
// uninitialized memory.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
TEST(WinHTTPClientTest, AStoppedRequestEnds) {
  std::stop_source stop;
  stop.request_stop();
  auto c = NewClient();
  auto got =
      c->Get("https://127.0.0.1:1/version.json", stop.get_token(), [](base::ByteView) { return true; });
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "GET https://127.0.0.1:1/version.json: stopped");
}
#pragma GCC diagnostic pop

}  // namespace
}  // namespace kavrin::update
