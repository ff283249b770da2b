// For tests: two connected stream ends over loopback TCP, which every
// platform has (Windows has no socketpair).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <utility>

#include "base/net.h"
#include "base/stream.h"

namespace base {

// The dialling end first, then the accepted one; both without Nagle's delay.
inline std::pair<std::shared_ptr<StreamConn>, std::shared_ptr<StreamConn>> LoopbackStreamPair() {
  auto l = StreamListener::ListenTCP(*NetAddr::Parse("127.0.0.1:0"));
  EXPECT_TRUE(l);
  if (!l) return {};
  auto dialed = StreamConn::DialTCP((*l)->Addr().String(), std::chrono::seconds(5));
  EXPECT_TRUE(dialed);
  auto accepted = (*l)->Accept();
  EXPECT_TRUE(accepted);
  if (!dialed || !accepted) return {};
  std::shared_ptr<StreamConn> a = std::move(*dialed), b = std::move(*accepted);
  a->SetNoDelay();
  b->SetNoDelay();
  return {std::move(a), std::move(b)};
}

}  // namespace base
