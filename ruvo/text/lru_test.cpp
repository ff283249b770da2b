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

TEST(LRUTest, ByteBudgetDropsLeastRecentlyUsed) {
  lru<int, int> c(100);
  c.Put(1, 1, 40);
  c.Put(2, 2, 40);
  ASSERT_NE(c.Get(1), nullptr);  // refresh 1: now 2 is the oldest
  c.Put(3, 3, 40);
  EXPECT_EQ(c.Get(2), nullptr);
  EXPECT_EQ(c.Bytes(), 80u);
  EXPECT_EQ(c.Len(), 2u);
  // Replacing a value recounts its bytes.
  c.Put(1, 10, 10);
  EXPECT_EQ(c.Bytes(), 50u);
  // A value beyond the whole budget is not kept, nor is what it replaced.
  c.Put(3, 30, 101);
  EXPECT_EQ(c.Get(3), nullptr);
  EXPECT_EQ(c.Bytes(), 10u);
  // One large value pushes out as many old ones as it needs.
  c.Put(4, 4, 30);
  c.Put(5, 5, 30);
  c.Put(6, 6, 95);
  EXPECT_EQ(c.Len(), 1u);
  EXPECT_EQ(c.Bytes(), 95u);
  ASSERT_NE(c.Get(6), nullptr);
}

}  // namespace
}  // namespace ruvo::text
