#include "server/internal/window/window.h"

#include <gtest/gtest.h>

namespace kavrin::window {
namespace {

TEST(AppIDFromPathTest, Table) {
  struct tc {
    const char* path;
    const char* want;
  };
  const tc cases[] = {
      {"/usr/bin/krita", "krita"},
      {"C:\\Program Files\\Krita\\bin\\krita.exe", "krita"},
      {"C:\\Tools\\APP.EXE", "APP.EXE"},  // only a lower-case ending is cut
      {"C:\\Tools\\.exe", ".exe"},        // a name that is only the ending stays
      {"C:/mixed\\dir/gimp-2.10.exe", "gimp-2.10"},
      {"plain", "plain"},
      {"", ""},
      {"/opt/app.exe.bak", "app.exe.bak"},
  };
  for (const tc& c : cases) EXPECT_EQ(appIDFromPath(c.path), c.want) << c.path;
}

TEST(InfoDedupTest, FirstAlwaysThenOnlyChanges) {
  infoDedup d;
  EXPECT_TRUE(d.changed(Info{}));  // the empty Info is reported first too
  EXPECT_FALSE(d.changed(Info{}));
  const Info a{"A", "app", "", 1};
  EXPECT_TRUE(d.changed(a));
  EXPECT_FALSE(d.changed(a));
  EXPECT_TRUE(d.changed(Info{"A2", "app", "", 1}));
  EXPECT_TRUE(d.changed(a));  // back and forth reports each step
}

}  // namespace
}  // namespace kavrin::window
