// The window context's shared steps over a fake EGL: what each platform's
// context asks of the library and how it falls back when refused. (Wine has
// no libEGL.dll, so on Windows this is the only run these steps get.)
#include "ruvo/internal/egl/context_shared.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace ruvo::internal::egl::shared {
namespace {

// The fake sets these codes on failure, and the tests expect their hex digits inside error texts,
// so changing a value here breaks messages such as "eglInitialize failed: 0x3001".
constexpr int32_t kSuccess = 0x3000, kNotInitialized = 0x3001, kBadMatch = 0x3009, kBadNativeWindow = 0x300B;

// What the fake library offers, and the calls it saw.
struct fakeLibrary {
  bool initializes = true;
  int32_t eglMajor = 1, eglMinor = 4;
  const char* extensions = "";
  int maxVersion = 3;  // contexts of a later version are refused
  // Refuses only surfaces whose attributes ask for sRGB; `surfaces` set to false refuses plain
  // ones too.
  bool srgbSurfaces = true;
  bool surfaces = true;
  int32_t error = kSuccess;  // what GetError reports (and clears)
  std::vector<std::string> calls;
};
// The fake's entry points are captureless lambdas turned into plain function pointers, so they can
// hold no state and reach the library through this global. The fixture sets it; a fake call made
// while it is null would dereference null.
fakeLibrary* lib = nullptr;

// The fake's handles: addresses of their own.
int handles[4];
// Only the addresses matter: elements of one array are distinct and non-null, so each handle can
// be told from the others and from "none".
void* const kDisplay = &handles[0];
void* const kConfig = &handles[1];
void* const kContext = &handles[2];
void* const kSurface = &handles[3];
using window = uintptr_t;
constexpr window kWindow = 42;

// Turns a handle into a word so that logged calls compare as text. A handle the fake never gave
// out shows as "?" and fails the comparison.
std::string name(void* h) {
  if (h == nullptr) return "none";
  if (h == kDisplay) return "display";
  if (h == kConfig) return "config";
  if (h == kContext) return "context";
  if (h == kSurface) return "surface";
  return "?";
}

// Walks key and value pairs up to the terminator, testing only keys against kNone. The list must
// be non-null and terminated: one holding just kNone gives false.
bool colourSpaceAsked(const int32_t* attribs) {
  for (; *attribs != kNone; attribs += 2) {
    if (attribs[0] == kGLColorspace && attribs[1] == kGLColorspaceSRGB) return true;
  }
  return false;
}

// Takes the place of the platform's table of entry points as the template argument of
// windowContext, so member names and call shapes must fit what that template calls. GetError and
// QueryString leave no trace in `calls`, so the expected lists do not depend on how often they are
// asked.
struct fakeProcs {
  int32_t (*GetError)() = [] {
    const int32_t e = lib->error;
    // Reading clears the code, as in EGL: a second read after one failure gives 0x3000, so the
    // code under test has to keep the first answer for its message.
    lib->error = kSuccess;
    return e;
  };
  unsigned (*Initialize)(void*, int32_t*, int32_t*) = [](void* d, int32_t* major,
                                                         int32_t* minor) -> unsigned {
    lib->calls.push_back("Initialize " + name(d));
    if (!lib->initializes) {
      lib->error = kNotInitialized;
      return 0;
    }
    *major = lib->eglMajor;
    *minor = lib->eglMinor;
    return 1;
  };
  const char* (*QueryString)(void*, int32_t) = [](void*, int32_t what) -> const
      char* { return what == kExtensions ? lib->extensions : nullptr; };
  void* (*CreateContext)(void*, void*, void*, const int32_t*) = [](void* d, void* c, void* share,
                                                                   const int32_t* attribs) -> void* {
    // The version is read from the second element below, which holds only while the client version
    // is the first pair of the list.
    EXPECT_EQ(attribs[0], kContextClientVersion);
    lib->calls.push_back(
        fmt::format("CreateContext {} {} {} ES{}", name(d), name(c), name(share), attribs[1]));
    // With maxVersion 2, ES3 is refused with 0x3009 and ES2 is made; with 1 both are refused.
    if (attribs[1] > lib->maxVersion) {
      lib->error = kBadMatch;
      return nullptr;
    }
    return kContext;
  };
  void* (*CreateWindowSurface)(void*, void*, window, const int32_t*) = [](void* d, void* c, window w,
                                                                          const int32_t* attribs) -> void* {
    const bool srgb = colourSpaceAsked(attribs);
    lib->calls.push_back(
        fmt::format("CreateWindowSurface {} {} {}{}", name(d), name(c), w, srgb ? " sRGB" : ""));
    if (!lib->surfaces || (srgb && !lib->srgbSurfaces)) {
      lib->error = kBadNativeWindow;
      return nullptr;
    }
    return kSurface;
  };
  unsigned (*MakeCurrent)(void*, void*, void*, void*) = [](void* d, void* draw, void* read,
                                                           void* c) -> unsigned {
    lib->calls.push_back(fmt::format("MakeCurrent {} {} {} {}", name(d), name(draw), name(read), name(c)));
    return 1;
  };
  unsigned (*SwapInterval)(void*, int32_t) = [](void*, int32_t n) -> unsigned {
    lib->calls.push_back(fmt::format("SwapInterval {}", n));
    return 1;
  };
  unsigned (*SwapBuffers)(void*, void*) = [](void* d, void* s) -> unsigned {
    lib->calls.push_back(fmt::format("SwapBuffers {} {}", name(d), name(s)));
    // A null surface is refused, which lets a test provoke a failed swap simply by not creating
    // one.
    if (s == nullptr) {
      lib->error = kBadMatch;
      return 0;
    }
    return 1;
  };
  unsigned (*WaitClient)() = []() -> unsigned {
    lib->calls.push_back("WaitClient");
    return 1;
  };
  unsigned (*DestroySurface)(void*, void*) = [](void* d, void* s) -> unsigned {
    lib->calls.push_back(fmt::format("DestroySurface {} {}", name(d), name(s)));
    return 1;
  };
  unsigned (*DestroyContext)(void*, void*) = [](void* d, void* c) -> unsigned {
    lib->calls.push_back(fmt::format("DestroyContext {} {}", name(d), name(c)));
    return 1;
  };
  unsigned (*Terminate)(void*) = [](void* d) -> unsigned {
    lib->calls.push_back("Terminate " + name(d));
    return 1;
  };
};

// Starts with a display and a configuration in place, since choosing them is the platform's part,
// so each test can begin at the step it checks by setting the remaining fields itself.
class WindowContext : public ::testing::Test {
 protected:
  WindowContext() {
    lib = &fake;
    w.p = &procs;
    w.disp = kDisplay;
    w.config = kConfig;
  }
  // This body runs before the members are destroyed, so nothing may call the fake from here on,
  // the destruction of `w` included.
  ~WindowContext() override { lib = nullptr; }

  fakeLibrary fake;
  fakeProcs procs;
  windowContext<fakeProcs, window> w;
};

// A name counts only as a whole space-separated word: being the start of "EGL_AB" or the end of
// "XEGL_A" is not enough. Doubled and trailing spaces do no harm, and an empty name is never
// found.
TEST(HasExtension, FindsWholeNamesOnly) {
  struct {
    std::string_view list, name;
    bool want;
  } cases[] = {
      {"", "EGL_A", false},
      {"EGL_A", "EGL_A", true},
      {"EGL_A EGL_B EGL_C", "EGL_A", true},
      {"EGL_A EGL_B EGL_C", "EGL_B", true},
      {"EGL_A EGL_B EGL_C", "EGL_C", true},
      {"EGL_A EGL_B ", "EGL_B", true},
      {"EGL_AB", "EGL_A", false},
      {"EGL_A_x EGL_B", "EGL_A", false},
      {"XEGL_A", "EGL_A", false},
      {"EGL_A  EGL_B", "EGL_B", true},
      {"EGL_A", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hasExtension(c.list, c.name), c.want) << "\"" << c.list << "\" / \"" << c.name << "\"";
  }
}

// sRGB comes from EGL 1.5 itself or, on 1.4, from the KHR extension; the scrgb name merely begins
// with that extension's and must not count. One `w` runs through all rows, so initialize has to
// set the flag afresh: the fourth row expects false after the third left true.
TEST_F(WindowContext, InitializeReadsTheColourSpaceAndSurfacelessSupport) {
  struct {
    int32_t major, minor;
    const char* exts;
    bool srgb, surfaceless;
  } cases[] = {
      {1, 4, "", false, false},
      {1, 5, "", true, false},
      {1, 4, "EGL_KHR_gl_colorspace", true, false},
      {1, 4, "EGL_KHR_gl_colorspace_scrgb EGL_KHR_surfaceless_context", false, true},
      {1, 4, "EGL_KHR_surfaceless_context EGL_KHR_gl_colorspace", true, true},
  };
  for (const auto& c : cases) {
    fake.eglMajor = c.major;
    fake.eglMinor = c.minor;
    fake.extensions = c.exts;
    auto exts = w.initialize();
    // The streamed text is evaluated only when the check fails, so error() is not asked of a
    // success.
    ASSERT_TRUE(exts.has_value()) << exts.error().message();
    // The list is handed back because the caller goes on to look for further extensions in it.
    EXPECT_EQ(*exts, c.exts);
    EXPECT_EQ(w.srgb, c.srgb) << c.major << "." << c.minor << " " << c.exts;
    EXPECT_EQ(w.surfaceless, c.surfaceless) << c.exts;
  }
}

// A failed initialize clears the display handle, and that is what keeps the later release from
// calling Terminate on a display that never came up.
TEST_F(WindowContext, ADisplayThatFailsToInitializeIsDroppedNotTerminated) {
  fake.initializes = false;
  auto exts = w.initialize();
  ASSERT_FALSE(exts.has_value());
  EXPECT_EQ(exts.error().message(), "eglInitialize failed: 0x3001");
  EXPECT_EQ(w.disp, nullptr);
  w.release();
  EXPECT_EQ(fake.calls, (std::vector<std::string>{"Initialize display"}));
}

TEST_F(WindowContext, ContextIsOpenGLES3ElseES2) {
  struct {
    int maxVersion;
    int major;  // 0: no context
    std::vector<std::string> calls;
  } cases[] = {
      {3, 3, {"CreateContext display config none ES3"}},
      {2, 2, {"CreateContext display config none ES3", "CreateContext display config none ES2"}},
      {1, 0, {"CreateContext display config none ES3", "CreateContext display config none ES2"}},
  };
  for (const auto& c : cases) {
    fake.maxVersion = c.maxVersion;
    fake.calls.clear();
    // Without this the last row would start with the 2 left by the row before, while it expects 0.
    w.major = 0;
    auto r = w.createContext();
    EXPECT_EQ(fake.calls, c.calls) << c.maxVersion;
    EXPECT_EQ(w.major, c.major);
    if (c.major == 0) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), "eglCreateContext failed: 0x3009");
      // The row before left a context here, so a failed createContext must overwrite the handle
      // with null, not just leave it alone.
      EXPECT_EQ(w.ctx, nullptr);
    } else {
      EXPECT_TRUE(r.has_value());
      EXPECT_EQ(w.ctx, kContext);
    }
  }
}

// A refused sRGB request is repeated without the attribute and clears `srgb`, so later surfaces go
// straight to the plain form. The error text shows the flag after that fallback, hence sRGB=false
// even where sRGB was offered.
TEST_F(WindowContext, SurfaceAsksForSRGBAndFallsBackToPlainForGood) {
  struct {
    const char* name;
    bool offered, accepted, surfaces;
    std::vector<std::string> calls;
    bool srgb;
    const char* err;  // nullptr: made
  } cases[] = {
      {"sRGB taken", true, true, true, {"CreateWindowSurface display config 42 sRGB"}, true, nullptr},
      {"sRGB refused",
       true,
       false,
       true,
       {"CreateWindowSurface display config 42 sRGB", "CreateWindowSurface display config 42"},
       false,
       nullptr},
      {"not offered", false, false, true, {"CreateWindowSurface display config 42"}, false, nullptr},
      {"no surface at all",
       true,
       false,
       false,
       {"CreateWindowSurface display config 42 sRGB", "CreateWindowSurface display config 42"},
       false,
       "newContext: eglCreateWindowSurface failed 0x300b (sRGB=false)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.calls.clear();
    fake.srgbSurfaces = c.accepted;
    fake.surfaces = c.surfaces;
    // The flag is both input and result: it says what to ask for and is cleared on refusal, so
    // each row sets it again.
    w.srgb = c.offered;
    // Keeps the previous row's handle from satisfying the check on `surf` below.
    w.surf = nullptr;
    auto r = w.createSurface(kWindow);
    EXPECT_EQ(fake.calls, c.calls);
    EXPECT_EQ(w.srgb, c.srgb);
    if (c.err == nullptr) {
      EXPECT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(w.surf, kSurface);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), c.err);
    }
  }
}

TEST_F(WindowContext, MakeCurrentWithoutASurfaceNeedsSurfacelessSupport) {
  w.ctx = kContext;
  auto r = w.makeCurrent();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "no surface created yet EGL_KHR_surfaceless_context is not supported");
  // The refusal comes before EGL is asked at all.
  EXPECT_TRUE(fake.calls.empty());

  // With the support present, none is passed for both drawing and reading; once a surface exists
  // it serves as both.
  w.surfaceless = true;
  EXPECT_TRUE(w.makeCurrent().has_value());
  w.surf = kSurface;
  EXPECT_TRUE(w.makeCurrent().has_value());
  EXPECT_EQ(fake.calls, (std::vector<std::string>{"MakeCurrent display none none context",
                                                  "MakeCurrent display surface surface context"}));
}

TEST_F(WindowContext, PresentSwapsAndReportsAFailureWithItsCode) {
  w.enableVSync(true);
  w.enableVSync(false);
  auto bad = w.present();
  ASSERT_FALSE(bad.has_value());
  // present hands the null surface on to the swap and reports the refusal. This text gives the
  // code in hex without the 0x prefix, unlike those of initialize and createContext.
  EXPECT_EQ(bad.error().message(), "eglSwapBuffers failed (3009)");
  w.surf = kSurface;
  EXPECT_TRUE(w.present().has_value());
  EXPECT_EQ(fake.calls,
            (std::vector<std::string>{"SwapInterval 1", "SwapInterval 0", "SwapBuffers display none",
                                      "SwapBuffers display surface"}));
}

// The order matters: pending drawing is waited for, then the context is unbound, because EGL puts
// off destroying a surface or context that is still current, and the display goes last since the
// other calls need it.
TEST_F(WindowContext, ReleaseEndsSurfaceThenContextThenDisplayOnce) {
  fake.extensions = "EGL_KHR_gl_colorspace";
  ASSERT_TRUE(w.initialize().has_value());
  ASSERT_TRUE(w.createContext().has_value());
  ASSERT_TRUE(w.createSurface(kWindow).has_value());
  fake.calls.clear();
  w.release();
  EXPECT_EQ(fake.calls, (std::vector<std::string>{"WaitClient", "MakeCurrent display none none none",
                                                  "DestroySurface display surface",
                                                  "DestroyContext display context", "Terminate display"}));
  EXPECT_EQ(w.surf, nullptr);
  EXPECT_EQ(w.ctx, nullptr);
  EXPECT_EQ(w.disp, nullptr);
  fake.calls.clear();
  // Releasing again must be harmless, as Context's destructor calls Release even after an explicit
  // one. The cleared handles make all three calls do nothing.
  w.release();
  w.releaseSurface();
  w.releaseCurrent();
  EXPECT_TRUE(fake.calls.empty());
}

// Dropping the surface also unbinds the context, so makeCurrent is needed before drawing again,
// but the context itself survives for a new surface.
TEST_F(WindowContext, ReleasingTheSurfaceAloneKeepsTheContext) {
  w.ctx = kContext;
  w.surf = kSurface;
  w.releaseSurface();
  EXPECT_EQ(fake.calls, (std::vector<std::string>{"WaitClient", "MakeCurrent display none none none",
                                                  "DestroySurface display surface"}));
  EXPECT_EQ(w.ctx, kContext);
  w.releaseSurface();
  // Still the three calls from the first release: with `surf` null the second one adds none.
  EXPECT_EQ(fake.calls.size(), 3u);
}

}  // namespace
}  // namespace ruvo::internal::egl::shared
