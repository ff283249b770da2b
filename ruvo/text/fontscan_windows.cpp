// The system's fonts on Windows: the font files of the Windows folder's
// Fonts and of the user's own font folder (fonts installed for one user),
// and those that the registry's font lists name elsewhere, through the
// folder scan with its index in our cache folder.
#include <windows.h>

#include <algorithm>
#include <cwchar>
#include <cwctype>

#include "base/pathtext.h"
#include "ruvo/text/fontscan.h"

namespace ruvo::text {

namespace {

namespace fs = std::filesystem;

// The value of an environment variable, empty when it is not set.
std::wstring env(const wchar_t* name) {
  const wchar_t* v = _wgetenv(name);
  return v != nullptr ? std::wstring(v) : std::wstring();
}

std::wstring folded(std::wstring s) {
  std::transform(s.begin(), s.end(), s.begin(), [](wchar_t c) { return wchar_t(std::towlower(c)); });
  return s;
}

// The files that a font list of the registry names by full path outside
// `folders` (a bare file name is one of the Windows folder's Fonts, which
// the folder scan lists anyway).
void registeredFonts(HKEY root, const std::vector<fs::path>& folders, std::vector<fs::path>& out) {
  HKEY key;
  if (RegOpenKeyExW(root, L"Software\\Microsoft\\Windows NT\\CurrentVersion\\Fonts", 0, KEY_READ, &key) !=
      ERROR_SUCCESS) {
    return;
  }
  for (DWORD i = 0;; i++) {
    wchar_t name[512];
    DWORD nameLen = DWORD(std::size(name));
    wchar_t data[MAX_PATH + 1];
    DWORD dataLen = sizeof data - sizeof(wchar_t);  // room for a terminator the value may lack
    DWORD type = 0;
    LONG res = RegEnumValueW(key, i, name, &nameLen, nullptr, &type, reinterpret_cast<BYTE*>(data), &dataLen);
    if (res == ERROR_NO_MORE_ITEMS) break;
    if (res != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) continue;
    data[dataLen / sizeof(wchar_t)] = L'\0';
    fs::path file(data);
    if (!file.is_absolute()) continue;
    const std::wstring parent = folded(file.parent_path().lexically_normal().wstring());
    if (std::any_of(folders.begin(), folders.end(),
                    [&](const fs::path& f) { return folded(f.lexically_normal().wstring()) == parent; })) {
      continue;
    }
    out.push_back(file);
  }
  RegCloseKey(key);
}

}  // namespace

base::Result<std::string> userCacheDir() {
  std::wstring dir = env(L"LocalAppData");
  if (dir.empty()) return base::Fail("%LocalAppData% is not defined");
  return base::PathToUTF8(fs::path(dir));
}

base::Result<std::unique_ptr<SystemFonts>> scanSystemFonts(const std::string& cacheDir) {
  std::vector<fs::path> folders;
  wchar_t windir[MAX_PATH];
  UINT n = GetWindowsDirectoryW(windir, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return base::Fail("the Windows folder is not known");
  folders.push_back(fs::path(std::wstring(windir, n)) / L"Fonts");
  if (std::wstring local = env(L"LocalAppData"); !local.empty()) {
    folders.push_back(fs::path(local) / L"Microsoft" / L"Windows" / L"Fonts");
  }
  std::vector<fs::path> files;
  registeredFonts(HKEY_LOCAL_MACHINE, folders, files);
  registeredFonts(HKEY_CURRENT_USER, folders, files);
  fs::path index = base::PathFromUTF8(cacheDir) / L"ruvo-fonts" / L"windows-fonts.idx";
  return scanFontFolders(folders, files, index);
}

}  // namespace ruvo::text
