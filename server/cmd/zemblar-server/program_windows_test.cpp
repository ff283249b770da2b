// The Windows program as built: the resources Windows reads from the file
// (its icon, version information and manifest), and its usage shown in the
// console of whoever started it.
#include <gtest/gtest.h>
#include <windows.h>

#include <set>
#include <string>
#include <vector>

#include "base/widetext_windows.h"

namespace kavrin {
namespace {

// The resource types, in their wide form (RT_* follow the build's character set).
const wchar_t* const kGroupIcon = MAKEINTRESOURCEW(14);
const wchar_t* const kManifest = MAKEINTRESOURCEW(24);

const std::wstring& serverPath() {
  static const std::wstring path = base::ToWide(KAVRIN_SERVER_EXE);
  return path;
}

// The program's file loaded for its resources alone.
class ProgramResourcesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    module_ = LoadLibraryExW(serverPath().c_str(), nullptr,
                             LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    ASSERT_NE(module_, nullptr) << "cannot load " << KAVRIN_SERVER_EXE << ": " << GetLastError();
  }
  void TearDown() override {
    if (module_ != nullptr) FreeLibrary(module_);
  }

  // The bytes of a resource, empty when there is none.
  std::string resource(const wchar_t* type, WORD id) const {
    HRSRC r = FindResourceW(module_, MAKEINTRESOURCEW(id), type);
    if (r == nullptr) return {};
    HGLOBAL g = LoadResource(module_, r);
    const void* p = g != nullptr ? LockResource(g) : nullptr;
    if (p == nullptr) return {};
    return std::string(static_cast<const char*>(p), SizeofResource(module_, r));
  }

  HMODULE module_ = nullptr;
};

// One pixel of an icon's colour image, as BGRA.
struct bgra {
  uint8_t b, g, r, a;
};

std::vector<bgra> iconPixels(HICON icon, int size) {
  ICONINFO info{};
  if (!GetIconInfo(icon, &info)) return {};
  std::vector<bgra> px(size_t(size) * size);
  BITMAPINFO bi{};
  bi.bmiHeader.biSize = sizeof bi.bmiHeader;
  bi.bmiHeader.biWidth = size;
  bi.bmiHeader.biHeight = -size;  // top row first
  bi.bmiHeader.biPlanes = 1;
  bi.bmiHeader.biBitCount = 32;
  bi.bmiHeader.biCompression = BI_RGB;
  HDC dc = GetDC(nullptr);
  const int rows = GetDIBits(dc, info.hbmColor, 0, UINT(size), px.data(), &bi, DIB_RGB_COLORS);
  ReleaseDC(nullptr, dc);
  DeleteObject(info.hbmColor);
  DeleteObject(info.hbmMask);
  if (rows != size) return {};
  return px;
}

// Resource 1 is the program's icon, which the windows' class loads: an icon
// group with the sizes from 16 to 256 pixels, each loaded at its own size,
// showing the mark (a blue square with transparent corners).
TEST_F(ProgramResourcesTest, IconResourceOneHoldsTheMarkAtTheSizesWindowsShows) {
  const std::string group = resource(kGroupIcon, 1);
  ASSERT_GE(group.size(), 6u) << "no icon group 1";
  const auto count = *reinterpret_cast<const uint16_t*>(group.data() + 4);
  ASSERT_EQ(group.size(), 6u + 14u * count);
  std::set<int> sizes;
  for (size_t i = 0; i < count; ++i) {
    const auto w = uint8_t(group[6 + 14 * i]);
    sizes.insert(w == 0 ? 256 : w);
  }
  for (int want : {16, 20, 24, 32, 40, 48, 64, 256}) EXPECT_TRUE(sizes.count(want)) << want << " px missing";

  for (int size : {16, 32, 48, 256}) {
    SCOPED_TRACE(size);
    HANDLE h = LoadImageW(module_, MAKEINTRESOURCEW(1), IMAGE_ICON, size, size, 0);
    ASSERT_NE(h, nullptr) << GetLastError();
    const std::vector<bgra> px = iconPixels(static_cast<HICON>(h), size);
    DestroyIcon(static_cast<HICON>(h));
    ASSERT_EQ(px.size(), size_t(size) * size);
    EXPECT_EQ(px[0].a, 0) << "the corner is not transparent";
    // Left of the stem, halfway down: the square's blue.
    const bgra& blue = px[size_t(size / 2) * size + size_t(size * 15 / 100)];
    EXPECT_EQ(blue.a, 255);
    EXPECT_GT(blue.b, 200);
    EXPECT_LT(blue.r, 80);
  }
  // As the windows' class asks for it: the default size, shared.
  EXPECT_NE(LoadImageW(module_, MAKEINTRESOURCEW(1), IMAGE_ICON, 0, 0, LR_DEFAULTSIZE | LR_SHARED), nullptr);
}

// "a.b.c.d" of a version's two halves.
std::string versionNumbers(DWORD high, DWORD low) {
  return std::to_string(HIWORD(high)) + "." + std::to_string(LOWORD(high)) + "." +
         std::to_string(HIWORD(low)) + "." + std::to_string(LOWORD(low));
}

std::string versionText(const std::vector<char>& info, const wchar_t* name) {
  void* p = nullptr;
  UINT n = 0;
  const std::wstring path = std::wstring(L"\\StringFileInfo\\040904b0\\") + name;
  if (!VerQueryValueW(info.data(), path.c_str(), &p, &n) || n == 0) return {};
  return base::FromWide(std::wstring_view(static_cast<const wchar_t*>(p), n - 1));
}

// The version information that Explorer and the installed-programs list
// show: the product, its maker and the build's version.
TEST(ProgramVersionTest, NamesTheProductItsMakerAndTheBuildsVersion) {
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(serverPath().c_str(), &ignored);
  ASSERT_GT(size, 0u) << "no version information: " << GetLastError();
  std::vector<char> info(size);
  ASSERT_TRUE(GetFileVersionInfoW(serverPath().c_str(), 0, size, info.data()));

  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT n = 0;
  ASSERT_TRUE(VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &n));
  ASSERT_EQ(n, sizeof(VS_FIXEDFILEINFO));
  EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
  const std::string version = versionNumbers(fixed->dwFileVersionMS, fixed->dwFileVersionLS);
  EXPECT_EQ(version, std::string(KAVRIN_VERSION) + ".0");
  EXPECT_EQ(versionNumbers(fixed->dwProductVersionMS, fixed->dwProductVersionLS), version);
  EXPECT_EQ(fixed->dwFileType, DWORD(VFT_APP));

  EXPECT_EQ(versionText(info, L"ProductName"), KAVRIN_PRODUCT_NAME);
  EXPECT_EQ(versionText(info, L"FileDescription"), KAVRIN_PRODUCT_NAME);
  EXPECT_EQ(versionText(info, L"CompanyName"), KAVRIN_MAKER_NAME);
  EXPECT_EQ(versionText(info, L"LegalCopyright"), "\u00a9 " KAVRIN_MAKER_NAME);
  EXPECT_EQ(versionText(info, L"ProductVersion"), KAVRIN_VERSION);
  EXPECT_EQ(versionText(info, L"FileVersion"), KAVRIN_VERSION);
  EXPECT_EQ(versionText(info, L"OriginalFilename"), "zemblar-server.exe");
}

// The manifest Windows reads before the program runs: started with the
// rights of whoever starts it, aware of the system's DPI as the windows make
// it at run time, the common controls of version 6 for the message boxes,
// and Windows 10 and 11 as its systems.
TEST_F(ProgramResourcesTest, ManifestAsksForWhatTheProgramDoes) {
  const std::string m = resource(kManifest, 1);
  ASSERT_FALSE(m.empty()) << "no manifest";
  EXPECT_NE(m.find(R"(<requestedExecutionLevel level="asInvoker" uiAccess="false"/>)"), std::string::npos)
      << m;
  EXPECT_NE(
      m.find(R"(<dpiAware xmlns="http://schemas.microsoft.com/SMI/2005/WindowsSettings">true</dpiAware>)"),
      std::string::npos)
      << m;
  EXPECT_EQ(m.find("dpiAwareness"), std::string::npos) << "a second, newer DPI setting would win over it";
  EXPECT_NE(m.find(R"(name="Microsoft.Windows.Common-Controls" version="6.0.0.0")"), std::string::npos) << m;
  EXPECT_NE(m.find(R"(<supportedOS Id="{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"/>)"), std::string::npos) << m;
}

// What a console shows after the program ran from it.
struct consoleRun {
  DWORD exitCode = 0;
  std::string text;
};

// Starts the program with `args` as a console's user does: from a console
// of this test's own, with no standard handles of its own (a windowed
// program gets none from a console), and reads the console's text once it
// has ended.
consoleRun runFromConsole(const std::wstring& args) {
  consoleRun out;
  FreeConsole();
  if (!AllocConsole()) {
    ADD_FAILURE() << "no console: " << GetLastError();
    return out;
  }
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  PROCESS_INFORMATION pi{};
  std::wstring line = L"\"" + serverPath() + L"\" " + args;
  if (!CreateProcessW(serverPath().c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                      &pi)) {
    ADD_FAILURE() << "cannot start the program: " << GetLastError();
    FreeConsole();
    return out;
  }
  if (WaitForSingleObject(pi.hProcess, 120000) != WAIT_OBJECT_0) {
    ADD_FAILURE() << "the program did not end within 120 s";
    TerminateProcess(pi.hProcess, 1);
  }
  GetExitCodeProcess(pi.hProcess, &out.exitCode);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);

  HANDLE con = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_EXISTING, 0, nullptr);
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (con != INVALID_HANDLE_VALUE && GetConsoleScreenBufferInfo(con, &info)) {
    for (SHORT y = 0; y <= info.dwCursorPosition.Y; ++y) {
      std::wstring row(size_t(info.dwSize.X), L' ');
      DWORD got = 0;
      ReadConsoleOutputCharacterW(con, row.data(), DWORD(row.size()), COORD{0, y}, &got);
      row.resize(got);
      while (!row.empty() && row.back() == L' ') row.pop_back();
      out.text += base::FromWide(row) + "\n";
    }
  } else {
    ADD_FAILURE() << "cannot read the console: " << GetLastError();
  }
  if (con != INVALID_HANDLE_VALUE) CloseHandle(con);
  FreeConsole();
  return out;
}

// The usage, asked for or after a bad flag, is shown in the console the
// program was started from; a windowed program has none of its own.
TEST(ProgramConsoleTest, UsageIsShownInTheConsoleItWasStartedFrom) {
  const consoleRun help = runFromConsole(L"-help");
  EXPECT_EQ(help.exitCode, 0u);
  EXPECT_NE(help.text.find("Usage of zemblar-server"), std::string::npos) << help.text;

  const consoleRun bad = runFromConsole(L"-no-such-flag");
  EXPECT_EQ(bad.exitCode, 2u);
  EXPECT_NE(bad.text.find("flag provided but not defined: -no-such-flag"), std::string::npos) << bad.text;
  EXPECT_NE(bad.text.find("Usage of zemblar-server"), std::string::npos) << bad.text;
}

}  // namespace
}  // namespace kavrin
