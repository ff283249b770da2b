#include "ruvo/text/lru.h"

#include <gtest/gtest.h>

namespace ruvo::text {
namespace {

TEST(LRUTest, EvictsLeastRecentlyUsed) {
  lru<int, int> c;
  EXPECT_EQ(c.Get(1), nullptr);
  for (int i = 0; i < static_cast<int>(maxSize); i++) c.Put(i, i * 10);
  ASSERT_NE(c.Get(0), nullptr);  // refresh 0: now 1 is the oldest
  c.Put(-1, 5);
  EXPECT_EQ(c.Len(), maxSize);
  EXPECT_EQ(c.Get(1), nullptr);
  ASSERT_NE(c.Get(0), nullptr);
  EXPECT_EQ(*c.Get(0), 0);
  EXPECT_EQ(*c.Get(-1), 5);
}

TEST(LRUTest, PutOnPresentKeyReplaces) {
  lru<int, int> c;
  c.Put(1, 1);
  c.Put(1, 2);
  EXPECT_EQ(c.Len(), 1u);
  EXPECT_EQ(*c.Get(1), 2);
}

}  // namespace
}  // namespace ruvo::text
