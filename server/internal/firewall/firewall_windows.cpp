/*
 * Implements the firewall backend for Windows, reading rules through the COM firewall policy
 * interface and changing them by running netsh. A read initialises COM for its own length, walks
 * from policy to rule list to the named rule, and copies out the program and ports as text. Paths
 * are compared after expansion to long form and cleaning, so different spellings of one file
 * agree. The machine built at the end joins this backend with the executable path, the elevation
 * check, the elevated self-run and a temporary folder.
 */
#include <fmt/format.h>

#include <string>
#include <vector>

#include "base/exepath.h"
#include "base/text.h"
#include "base/widetext_windows.h"
#include "base/winerror_windows.h"
#include "server/internal/elevation/elevation.h"
#include "server/internal/firewall/firewall.h"

// clang-format off
#include "base/win32_windows.h"
#include <objbase.h>
#include <oleauto.h>
#include <netfw.h>
// clang-format on

namespace kavrin::firewall {

namespace {

namespace fs = std::filesystem;

// NetFwPolicy2 and INetFwPolicy2, as Windows publishes them.
const CLSID clsidNetFwPolicy2 = {
    0xE2B3C97F, 0x6AE1, 0x41AC, {0x81, 0x7A, 0xF6, 0xF9, 0x21, 0x66, 0xD7, 0xDD}};
const IID iidINetFwPolicy2 = {0x98325047, 0xC671, 0x4174, {0x8D, 0x81, 0xDE, 0xFC, 0xD3, 0xF0, 0x31, 0x86}};

// The rule list's Item call gives this code when no rule has the name, which is an ordinary answer
// and not a failure.
constexpr HRESULT hrFileNotFound = static_cast<HRESULT>(0x80070002);
constexpr HRESULT rpcChangedMode = static_cast<HRESULT>(0x80010106);
constexpr DWORD longPathUnits = 260;

// The unsigned cast keeps the usual form: 0x80070005 would otherwise print as a negative number.
std::string hresultText(HRESULT hr) { return fmt::format("{:#x}", static_cast<uint32_t>(hr)); }

// A BSTR as text, read by its own length up to an embedded NUL, then freed.
std::string takeBSTR(BSTR b) {
  // By convention a null BSTR is an empty string.
  if (b == nullptr) return {};
  std::wstring_view w(b, SysStringLen(b));
  if (const size_t nul = w.find(L'\0'); nul != std::wstring_view::npos) w = w.substr(0, nul);
  std::string out = base::FromWide(w);
  SysFreeString(b);
  return out;
}

// Releases its pointer at the end of the scope. Do not copy one, since both copies would release
// the same reference.
template <typename T>
struct comRef {
  T* p = nullptr;
  ~comRef() {
    if (p != nullptr) p->Release();
  }
};

// Runs `fn` with COM initialised on this thread for its length.
base::Result<ruleRead> withCOM(const std::function<base::Result<ruleRead>()>& fn) {
  const HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  // The thread already runs COM in another mode. The failed call added no reference, so
  // CoUninitialize must not follow.
  if (hr == rpcChangedMode) return fn();
  // S_FALSE means COM was already initialised here in the same mode, and it still needs its
  // matching CoUninitialize.
  if (hr != S_OK && hr != S_FALSE)
    return base::Fail(fmt::format("CoInitializeEx: HRESULT {}", hresultText(hr)));
  // All COM pointers must be released before fn returns, because COM may be shut down right after.
  // The comRef locals in readRuleCOM ensure this.
  auto r = fn();
  CoUninitialize();
  return r;
}

base::Result<ruleRead> readRuleCOM(const std::string& name) {
  comRef<INetFwPolicy2> policy;
  HRESULT hr = CoCreateInstance(clsidNetFwPolicy2, nullptr, CLSCTX_INPROC_SERVER, iidINetFwPolicy2,
                                reinterpret_cast<void**>(&policy.p));
  if (FAILED(hr))
    return base::Fail(fmt::format("CoCreateInstance(NetFwPolicy2): HRESULT {}", hresultText(hr)));
  comRef<INetFwRules> rules;
  hr = policy.p->get_Rules(&rules.p);
  if (FAILED(hr)) return base::Fail(fmt::format("INetFwPolicy2::get_Rules: HRESULT {}", hresultText(hr)));
  BSTR bname = SysAllocString(base::ToWide(name).c_str());
  if (bname == nullptr)
    return base::Fail(fmt::format("SysAllocString({}): out of memory", base::Quote(name)));
  comRef<INetFwRule> rule;
  hr = rules.p->Item(bname, &rule.p);
  // Freed before hr is examined, so no return below can leak it.
  SysFreeString(bname);
  if (hr == hrFileNotFound) return ruleRead{};
  if (FAILED(hr)) {
    return base::Fail(fmt::format("INetFwRules::Item({}): HRESULT {}", base::Quote(name), hresultText(hr)));
  }
  // The rule exists from here on. If a getter fails, its field stays empty and the read still
  // succeeds.
  ruleRead out{true, {}, {}};
  BSTR program = nullptr, ports = nullptr;
  if (SUCCEEDED(rule.p->get_ApplicationName(&program))) out.program = takeBSTR(program);
  if (SUCCEEDED(rule.p->get_LocalPorts(&ports))) out.ports = takeBSTR(ports);
  return out;
}

// A tool that could not be run gives an error without output. A non-zero exit gives the exit
// status together with what netsh printed.
toolOutcome netsh(std::vector<std::string> args) {
  args.insert(args.begin(), {"netsh", "advfirewall", "firewall"});
  auto run = elevation::RunTool(args);
  if (!run) return {base::Fail(run.error()), {}};
  if (run->exitCode != 0) return {base::Fail(elevation::exitStatusText(run->exitCode)), run->output};
  return {base::Ok(), run->output};
}

// Forward slashes turned, repeated separators collapsed, dot elements
// resolved, no trailing separator.
std::wstring cleanPath(const std::wstring& p) {
  std::wstring s = p;
  for (wchar_t& c : s) {
    if (c == L'/') c = L'\\';
  }
  std::wstring out = fs::path(s).lexically_normal().wstring();
  while (out.size() > 1 && out.back() == L'\\' && !(out.size() == 3 && out[1] == L':')) out.pop_back();
  return out;
}

std::wstring longPath(const std::wstring& p) {
  wchar_t buf[longPathUnits];
  // Returns the length without the NUL on success, zero on failure such as a missing file, and the
  // needed size if the buffer is too small. In the last two cases the path is cleaned as given.
  const DWORD n = GetLongPathNameW(p.c_str(), buf, longPathUnits);
  return cleanPath(n >= 1 && n < longPathUnits ? std::wstring(buf, n) : p);
}

class windowsFirewall final : public backend {
 public:
  base::Result<ruleRead> readRule(const std::string& name) override {
    return withCOM([&] { return readRuleCOM(name); });
  }

  // netsh adds a second rule when the name is already taken, so replacing one means deleting it
  // first.
  toolOutcome addRule(const std::string& name, int port, const std::string& program) override {
    return netsh({"add", "rule", "name=" + name, "dir=in", "action=allow", "protocol=UDP",
                  fmt::format("localport={}", port), "program=" + program});
  }

  // netsh removes every rule of this name, duplicates included.
  toolOutcome deleteRule(const std::string& name) override {
    return netsh({"delete", "rule", "name=" + name});
  }

  bool samePath(const std::string& a, const std::string& b) override {
    if (a.empty() || b.empty()) return a == b;
    const std::wstring la = longPath(base::ToWide(a)), lb = longPath(base::ToWide(b));
    // An ordinal comparison that ignores case, independent of the user's locale.
    return CompareStringOrdinal(la.c_str(), static_cast<int>(la.size()), lb.c_str(),
                                static_cast<int>(lb.size()), TRUE) == CSTR_EQUAL;
  }

  std::string name() const override { return "Windows Firewall"; }
};

base::Result<std::string> ownExecutable() {
  auto exe = base::ExecutablePath();
  if (!exe) return base::Fail(exe.error());
  return base::FromWide(exe->native());
}

}  // namespace

// Repeats windowsFirewall::samePath for callers outside this namespace, so a change to one belongs
// in the other.
bool samePathWindows(const std::string& a, const std::string& b) {
  if (a.empty() || b.empty()) return a == b;
  const std::wstring la = longPath(base::ToWide(a)), lb = longPath(base::ToWide(b));
  return CompareStringOrdinal(la.c_str(), static_cast<int>(la.size()), lb.c_str(),
                              static_cast<int>(lb.size()), TRUE) == CSTR_EQUAL;
}

machine realSystem() {
  std::error_code ec;
  fs::path temp = fs::temp_directory_path(ec);
  // The error_code overload does not throw on a missing temporary folder, and the current
  // directory takes its place.
  if (ec) temp = ".";
  return machine{std::make_shared<windowsFirewall>(), ownExecutable, elevation::IsElevated,
                 [](uint32_t timeoutMs, const std::vector<std::string>& args) {
                   return elevation::RunSelf(timeoutMs, args);
                 },
                 temp};
}

}  // namespace kavrin::firewall
