/*
 * Checks version parsing, entry point loading and the context check without a GL driver. The
 * loading tests replace the platform library with lookupWithout, which reports chosen names as
 * missing, and look only at which table entries are null; no entry point is called.
 */
#include "ruvo/internal/gl/gl.h"

#include <gtest/gtest.h>

#include <set>

namespace ruvo::internal::gl {
namespace {

// Covers the three accepted prefixes, with WebGL versions raised by one major number and gles
// false just for the desktop texts.
TEST(ParseGLVersion, Forms) {
  struct Case {
    const char* text;
    Version want;
    bool gles;
  };
  const Case cases[] = {
      {"OpenGL ES 3.0 Mesa 22.3.6", {3, 0}, true},          {"OpenGL ES 3.2 NVIDIA 535.1", {3, 2}, true},
      {"OpenGL ES 2.0 (ANGLE 2.1.0)", {2, 0}, true},        {"WebGL 1.0", {2, 0}, true},
      {"WebGL 2.0 (OpenGL ES 3.0 Chromium)", {3, 0}, true}, {"4.6.0 NVIDIA 535.1", {4, 6}, false},
      {"3.3 (Core Profile) Mesa 22.3.6", {3, 3}, false},
  };
  for (const auto& c : cases) {
    auto v = ParseGLVersion(c.text);
    ASSERT_TRUE(v.has_value()) << c.text;
    EXPECT_EQ(v->first, c.want) << c.text;
    EXPECT_EQ(v->second, c.gles) << c.text;
  }
}

// "Mesa 3.0" and "ES 3.0" hold a version but do not start with an accepted form, so a search for
// digits anywhere in the text would fail this test.
TEST(ParseGLVersion, RejectsOtherTexts) {
  for (const char* text : {"", "OpenGL ES", "Mesa 3.0", "ES 3.0"}) {
    auto v = ParseGLVersion(text);
    ASSERT_FALSE(v.has_value()) << text;
    EXPECT_EQ(v.error().message(), fmt::format("failed to parse OpenGL ES version ({})", text));
  }
}

// A lookup that finds every name except those in `missing`.
auto lookupWithout(std::set<std::string> missing) {
  return [missing](const char* name, std::string* why) -> void* {
    // Its address serves as a non-null symbol for every name found. It is not a function, so the
    // loaded table must not be called.
    static int dummy;
    if (missing.count(name)) {
      *why = std::string("undefined symbol: ") + name;
      return nullptr;
    }
    return &dummy;
  };
}

TEST(LoadProcs, MissingRequiredEntryPointFails) {
  Procs p;
  auto r = LoadProcs(&p, "libGLESv2.so.2", lookupWithout({"glClear"}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "failed to locate glClear in libGLESv2.so.2: undefined symbol: glClear");
  // The lookup's own reason must survive as the cause, apart from the longer message that wraps
  // it.
  ASSERT_TRUE(r.error().cause().has_value());
  EXPECT_EQ(r.error().cause()->message(), "undefined symbol: glClear");
}

// All names left out here are OpenGL ES 3 entry points. The load must still succeed, with null
// entries that the Has methods report as false.
TEST(LoadProcs, OpenGLES2DriverLoadsWithoutES3EntryPoints) {
  Procs p;
  auto r = LoadProcs(
      &p, "libGLESv2.so.2",
      lookupWithout({"glBindVertexArray", "glTexStorage2D", "glInvalidateFramebuffer", "glGetIntegeri_v",
                     "glBindBufferBase", "glGenVertexArrays", "glDeleteVertexArrays", "glBeginQuery",
                     "glEndQuery", "glGenQueries", "glDeleteQueries", "glGetQueryObjectuiv",
                     "glGetUniformBlockIndex", "glUniformBlockBinding"}));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(p.BindVertexArray, nullptr);
  EXPECT_EQ(p.TexStorage2D, nullptr);
  EXPECT_NE(p.Clear, nullptr);
  Functions f(&p);
  EXPECT_FALSE(f.HasVertexArrays());
  EXPECT_FALSE(f.HasInvalidateFramebuffer());
}

// A fatal error ends the process, so the call runs in a death test; it stops before any library is
// loaded.
TEST(NewFunctionsDeathTest, ContextMustBeEmpty) {
  int ctx;
  EXPECT_DEATH((void)NewFunctions(&ctx, false), "non-nil context");
}

}  // namespace
}  // namespace ruvo::internal::gl
