/*
 * Installs, checks and removes a driver package on Windows through the setup API and pnputil.
 * Install stages the INF in the driver store, makes sure one device node with the package's
 * hardware ID exists, binds the driver to it and then tries the device. A new node gets an owner
 * mark as a device property. Uninstall reads that mark back to choose which nodes to remove, and
 * deletes store packages after that if the plan allows it. Nodes are recognised by hardware ID and
 * mark, store packages by the digest of their INF.
 */
#include <fmt/format.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/widetext_windows.h"
#include "base/winerror_windows.h"
#include "server/internal/drvinstall/drvinstall.h"

// clang-format off
#include "base/win32_windows.h"
#include <devpropdef.h>
#include <setupapi.h>
// clang-format on

namespace kavrin::drvinstall {

namespace {

namespace fs = std::filesystem;

// Flags and function codes for the setup API, passed unchanged to the calls below.
constexpr DWORD spostPath = 1;
constexpr DWORD installFlagForce = 1;
// Used both as the limit of the wait and as the timeout_ms value in its warning.
constexpr DWORD settleMs = 15000;
constexpr DWORD difRemove = 5;
constexpr DWORD difRegisterDevice = 25;

// The owner mark: a device property of this program's own.
const DEVPROPKEY ownerKey = {{0x6b1f6a52, 0x4c1e, 0x4d0e, {0x9a, 0x61, 0x2f, 0x5c, 0x8e, 0x3d, 0x71, 0x0b}},
                             2};

using diInstallDriverW = BOOL(WINAPI*)(HWND, LPCWSTR, DWORD, PBOOL);
using updateDriverW = BOOL(WINAPI*)(HWND, LPCWSTR, LPCWSTR, DWORD, PBOOL);
using waitNoPendingW = DWORD(WINAPI*)(DWORD);
using setDevicePropertyW = BOOL(WINAPI*)(HDEVINFO, PSP_DEVINFO_DATA, const DEVPROPKEY*, DEVPROPTYPE,
                                         const BYTE*, DWORD, DWORD);

// Keeps the numeric code beside the text, so callers can still tell one failure from another.
base::Error winErr(DWORD code) { return base::Error(base::WinErrorText(code)).WithCode(code); }
// Has to be called directly after the failing API, since a later call may replace the thread's
// last error.
base::Error lastErr() { return winErr(GetLastError()); }

// Changes A to Z alone and leaves other bytes as they are, so the result does not depend on the
// locale.
std::string lowerASCII(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// An export of a DLL from the system folder, or null.
template <typename F>
F systemProc(const wchar_t* dll, const char* name) {
  HMODULE m = LoadLibraryExW(dll, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (m == nullptr) return nullptr;
  // The module is not freed, so the returned pointer stays callable for the life of the process.
  // An export that is missing also gives null, so callers have one value to check.
  return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(m, name)));
}

// Reads the form {00112233-4455-6677-8899-aabbccddeeff}: three numbers and eight single bytes make
// the 11 conversions sscanf must report. The braces are part of the format, so text without the
// opening one fails at once.
base::Result<GUID> parseGUID(const std::string& text) {
  GUID g{};
  unsigned long d1 = 0;
  unsigned d2 = 0, d3 = 0, b[8] = {};
  if (std::sscanf(text.c_str(), "{%8lx-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x}", &d1, &d2, &d3, &b[0], &b[1],
                  &b[2], &b[3], &b[4], &b[5], &b[6], &b[7]) != 11) {
    return base::Fail(fmt::format("bad class GUID {}", text));
  }
  g.Data1 = d1;
  g.Data2 = static_cast<unsigned short>(d2);
  g.Data3 = static_cast<unsigned short>(d3);
  for (int i = 0; i < 8; ++i) g.Data4[i] = static_cast<unsigned char>(b[i]);
  return g;
}

// Owns a device information set and destroys it at the end of the scope. Copying is disabled
// because two owners would destroy the same handle twice.
class deviceInfoSet {
 public:
  explicit deviceInfoSet(HDEVINFO h) : h_(h) {}
  ~deviceInfoSet() {
    if (h_ != INVALID_HANDLE_VALUE) SetupDiDestroyDeviceInfoList(h_);
  }
  deviceInfoSet(const deviceInfoSet&) = delete;
  deviceInfoSet& operator=(const deviceInfoSet&) = delete;
  HDEVINFO get() const { return h_; }
  bool valid() const { return h_ != INVALID_HANDLE_VALUE; }

 private:
  HDEVINFO h_;
};

// The node's hardware IDs, or nothing when they cannot be read as texts.
std::optional<std::vector<std::string>> hardwareIDs(HDEVINFO set, SP_DEVINFO_DATA& d) {
  DWORD type = 0, size = 0;
  // The first call passes no buffer and just asks for the size in bytes, so its return value is
  // ignored. A size of 0 means there is no such property to read.
  SetupDiGetDeviceRegistryPropertyW(set, &d, SPDRP_HARDWAREID, &type, nullptr, 0, &size);
  if (size == 0) return std::nullopt;
  // Two extra zero characters stay beyond what the API may fill, so the walk over the list below
  // ends even if the stored data lacks its closing NULs.
  std::vector<wchar_t> buf(size / sizeof(wchar_t) + 2, L'\0');
  if (!SetupDiGetDeviceRegistryPropertyW(set, &d, SPDRP_HARDWAREID, &type,
                                         reinterpret_cast<BYTE*>(buf.data()), size, nullptr) ||
      type != REG_MULTI_SZ) {
    return std::nullopt;
  }
  std::vector<std::string> out;
  // The list is a row of NUL-terminated strings closed by an empty one, so each step skips one
  // string and its NUL.
  for (const wchar_t* s = buf.data(); *s != L'\0'; s += wcslen(s) + 1) out.push_back(base::FromWide(s));
  return out;
}

base::Result<std::string> instanceID(HDEVINFO set, SP_DEVINFO_DATA& d) {
  wchar_t buf[512];
  if (!SetupDiGetDeviceInstanceIdW(set, &d, buf, 512, nullptr)) return base::Fail(lastErr());
  return base::FromWide(buf);
}

// Tells whether the node carries the owner mark. A property that is missing, unreadable, too long
// for the buffer or not a string counts as not ours, which makes a shared package's uninstall
// leave the node alone.
bool carriesMark(HDEVINFO set, SP_DEVINFO_DATA& d) {
  DEVPROPTYPE type = 0;
  wchar_t buf[64] = {};
  DWORD size = 0;
  // The size leaves out the last wide character: of 128 bytes the API may fill 126, so the text is
  // always terminated.
  if (!SetupDiGetDevicePropertyW(set, &d, &ownerKey, &type, reinterpret_cast<BYTE*>(buf), sizeof(buf) - 2,
                                 &size, 0)) {
    return false;
  }
  return type == DEVPROP_TYPE_STRING && base::FromWide(buf) == ownerMarker;
}

using visitor = std::function<base::Result<void>(HDEVINFO, SP_DEVINFO_DATA&)>;

// Calls visit for the nodes of the package's class that are present and list its hardware ID,
// compared without regard to ASCII case. The first error from visit ends the walk and is returned.
// Nodes whose IDs cannot be read are skipped.
base::Result<void> forEachDeviceNode(const Package& p, const visitor& visit) {
  auto guid = parseGUID(p.ClassGUID);
  if (!guid) return base::Fail(base::Wrap(p.Name + ": SetupDiGetClassDevsEx", guid.error()));
  deviceInfoSet set(
      SetupDiGetClassDevsExW(&*guid, nullptr, nullptr, DIGCF_PRESENT, nullptr, nullptr, nullptr));
  if (!set.valid()) return base::Fail(base::Wrap(p.Name + ": SetupDiGetClassDevsEx", lastErr()));
  const std::string want = lowerASCII(p.HardwareID);
  for (DWORD i = 0;; ++i) {
    SP_DEVINFO_DATA d{};
    d.cbSize = sizeof(d);
    if (!SetupDiEnumDeviceInfo(set.get(), i, &d)) {
      const DWORD err = GetLastError();
      // Running out of items is the normal end of the walk; other codes are real failures.
      if (err == ERROR_NO_MORE_ITEMS) return base::Ok();
      return base::Fail(base::Wrap(p.Name + ": SetupDiEnumDeviceInfo", winErr(err)));
    }
    auto ids = hardwareIDs(set.get(), d);
    if (!ids) continue;
    for (const std::string& id : *ids) {
      if (lowerASCII(id) != want) continue;
      if (auto r = visit(set.get(), d); !r) return r;
      // A node may list the same ID more than once, and it must still be visited a single time.
      break;
    }
  }
}

// One unreadable instance ID fails the whole list, so a caller does not plan a removal from an
// incomplete one.
base::Result<std::vector<deviceNode>> deviceNodes(const Package& p) {
  std::vector<deviceNode> out;
  auto r = forEachDeviceNode(p, [&](HDEVINFO set, SP_DEVINFO_DATA& d) -> base::Result<void> {
    auto id = instanceID(set, d);
    if (!id) return base::Fail(base::Wrap(p.Name + ": SetupDiGetDeviceInstanceId", id.error()));
    out.push_back(deviceNode{*id, carriesMark(set, d)});
    return base::Ok();
  });
  if (!r) return base::Fail(r.error());
  return out;
}

// Text for the log, for example [{id:A ours:true} {id:B ours:false}], or [] when there are none.
std::string nodesText(const std::vector<deviceNode>& nodes) {
  std::string out = "[";
  for (size_t i = 0; i < nodes.size(); ++i) {
    out += fmt::format("{}{{id:{} ours:{}}}", i == 0 ? "" : " ", nodes[i].id, nodes[i].ours);
  }
  return out + "]";
}

// Builds the node in memory, gives it the hardware ID and then registers it with the system. The
// ID has to be set before registration, as the driver is later matched to the node by it.
base::Result<void> createDeviceNode(const Package& p) {
  auto guid = parseGUID(p.ClassGUID);
  if (!guid) return base::Fail(base::Wrap(p.Name + ": SetupDiCreateDeviceInfoListEx", guid.error()));
  deviceInfoSet set(SetupDiCreateDeviceInfoListExW(&*guid, nullptr, nullptr, nullptr));
  if (!set.valid()) return base::Fail(base::Wrap(p.Name + ": SetupDiCreateDeviceInfoListEx", lastErr()));
  SP_DEVINFO_DATA d{};
  d.cbSize = sizeof(d);
  // With DICD_GENERATE_ID the class name serves as the base of the device's name, and Windows adds
  // a unique instance number.
  if (!SetupDiCreateDeviceInfoW(set.get(), base::ToWide(p.ClassName).c_str(), &*guid, nullptr, nullptr,
                                DICD_GENERATE_ID, &d)) {
    return base::Fail(base::Wrap(p.Name + ": SetupDiCreateDeviceInfo", lastErr()));
  }
  // One entry, its NUL and the list's closing NUL.
  std::wstring hwid = base::ToWide(p.HardwareID);
  hwid.push_back(L'\0');
  hwid.push_back(L'\0');
  if (!SetupDiSetDeviceRegistryPropertyW(set.get(), &d, SPDRP_HARDWAREID,
                                         reinterpret_cast<const BYTE*>(hwid.data()),
                                         static_cast<DWORD>(hwid.size() * sizeof(wchar_t)))) {
    return base::Fail(base::Wrap(p.Name + ": SetDeviceRegistryProperty", lastErr()));
  }
  if (!SetupDiCallClassInstaller(difRegisterDevice, set.get(), &d)) {
    return base::Fail(base::Wrap(p.Name + ": SetupDiCallClassInstaller", lastErr()));
  }
  // Marking comes after registration and is allowed to fail: the node works without the mark, so
  // the install goes on with a warning.
  const std::wstring marker = base::ToWide(ownerMarker);
  auto setProp = systemProc<setDevicePropertyW>(L"setupapi.dll", "SetupDiSetDevicePropertyW");
  base::Result<void> marked;
  if (setProp == nullptr) {
    marked = base::Fail("setupapi.dll has no SetupDiSetDevicePropertyW");
  } else if (!setProp(set.get(), &d, &ownerKey, DEVPROP_TYPE_STRING,
                      reinterpret_cast<const BYTE*>(marker.c_str()),
                      static_cast<DWORD>((marker.size() + 1) * sizeof(wchar_t)), 0)) {
    marked = base::Fail(lastErr());
  }
  if (!marked) {
    base::log::Warn("drvinstall: cannot mark the device node as ours; uninstall will leave it",
                    {{"package", p.Name}, {"shared", p.Shared}, {"error", marked.error()}});
  }
  return base::Ok();
}

// Keeps the first matching node and tries to remove any further ones, so that repeated installs do
// not pile up devices. A duplicate that cannot be removed is only logged. A node is created just
// when the walk found none.
base::Result<void> ensureDeviceNode(const Package& p) {
  bool found = false;
  std::string kept;
  auto r = forEachDeviceNode(p, [&](HDEVINFO set, SP_DEVINFO_DATA& d) -> base::Result<void> {
    auto id = instanceID(set, d);
    if (!found) {
      found = true;
      // The ID is needed for the log alone, so a failed read becomes a question mark and does not
      // stop the install.
      kept = id ? *id : "?";
      return base::Ok();
    }
    const std::string instance = id ? *id : "?";
    if (SetupDiCallClassInstaller(difRemove, set, &d)) {
      base::log::Info("drvinstall: removed a duplicate device node",
                      {{"package", p.Name}, {"instance_id", instance}, {"kept", kept}});
    } else {
      base::log::Warn("drvinstall: cannot remove a duplicate device node",
                      {{"package", p.Name}, {"instance_id", instance}, {"kept", kept}, {"error", lastErr()}});
    }
    return base::Ok();
  });
  if (!r) return r;
  if (found) return base::Ok();
  return createDeviceNode(p);
}

// Tries DiInstallDriverW first and falls back to SetupCopyOEMInfW if that export is missing or
// fails. When both fail the message names both errors, and the first one is kept as the cause.
base::Result<void> stageDriverPackage(const Package& p, const std::wstring& inf, const std::wstring& dir) {
  std::optional<base::Error> diErr;
  if (auto di = systemProc<diInstallDriverW>(L"newdev.dll", "DiInstallDriverW"); di != nullptr) {
    BOOL reboot = FALSE;
    if (di(nullptr, inf.c_str(), 0, &reboot)) return base::Ok();
    // Saved now because the fallback call may replace the last error.
    diErr = lastErr();
  }
  if (SetupCopyOEMInfW(inf.c_str(), dir.c_str(), spostPath, 0, nullptr, 0, nullptr, nullptr))
    return base::Ok();
  const base::Error copyErr = lastErr();
  if (diErr) {
    return base::Fail(base::Error::WithCause(
        fmt::format("{}: stage driver package: DiInstallDriverW: {} (SetupCopyOEMInfW: {})", p.Name,
                    diErr->message(), copyErr.message()),
        *diErr));
  }
  return base::Fail(base::Wrap(p.Name + ": SetupCopyOEMInfW", copyErr));
}

// Needs a device node with this hardware ID to be present, as Windows has nothing to update
// otherwise. That is why Install calls it after ensureDeviceNode.
base::Result<void> bindDriver(const Package& p, const std::wstring& inf) {
  auto update = systemProc<updateDriverW>(L"newdev.dll", "UpdateDriverForPlugAndPlayDevicesW");
  if (update == nullptr) {
    return base::Fail(
        base::Wrap(p.Name + ": newdev.dll has no UpdateDriverForPlugAndPlayDevicesW", lastErr()));
  }
  BOOL reboot = FALSE;
  // The force flag makes Windows take this INF even if the driver in place now would rank as a
  // better match.
  if (!update(nullptr, base::ToWide(p.HardwareID).c_str(), inf.c_str(), installFlagForce, &reboot)) {
    return base::Fail(base::Wrap(p.Name + ": UpdateDriverForPlugAndPlayDevicesW", lastErr()));
  }
  return base::Ok();
}

// A timeout is logged and not returned, and a missing export means no wait at all. The attempt to
// open the device that follows in Install decides whether the driver works.
void waitInstallComplete(const Package& p) {
  auto wait = systemProc<waitNoPendingW>(L"cfgmgr32.dll", "CMP_WaitNoPendingInstallEvents");
  if (wait == nullptr || wait(settleMs) == WAIT_OBJECT_0) return;
  base::log::Warn("drvinstall: install did not settle in time",
                  {{"package", p.Name}, {"timeout_ms", static_cast<int>(settleMs)}});
}

fs::path infFolder() {
  const char* root = std::getenv("SystemRoot");
  return fs::path(root != nullptr && root[0] != '\0' ? root : "C:\\Windows") / "INF";
}

// Lists the driver store with pnputil and keeps the packages that ourPackages accepts. The digest
// is taken from the published copy in the INF folder, so oem7.inf is hashed as the file of that
// name there.
base::Result<std::vector<StorePackage>> findDriverINFs(const Package& p) {
  const std::vector<std::string> argv = {"pnputil", "/enum-drivers"};
  auto run = elevation::RunTool(argv);
  if (!run) return base::Fail(base::Wrap("pnputil enum-drivers", run.error()));
  if (run->exitCode != 0) {
    return base::Fail(
        base::Wrap("pnputil enum-drivers", base::Error(elevation::exitStatusText(run->exitCode))));
  }
  const auto entries = parseEnumDrivers(run->output);
  const fs::path folder = infFolder();
  return ourPackages(p, entries,
                     [&](const std::string& published) { return fileSHA256(folder / published); });
}

// Walks the nodes afresh and removes those whose instance ID is in the list, comparing in upper
// case on both sides. An ID that is no longer present is no error. A failed removal stops the
// walk, and nodes removed before it stay removed.
base::Result<void> removeDeviceNodes(const Package& p, const std::vector<std::string>& ids) {
  if (ids.empty()) return base::Ok();
  std::vector<std::string> upper;
  for (std::string id : ids) {
    for (char& c : id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    upper.push_back(std::move(id));
  }
  return forEachDeviceNode(p, [&](HDEVINFO set, SP_DEVINFO_DATA& d) -> base::Result<void> {
    auto id = instanceID(set, d);
    // Without an ID the node cannot be matched to the list, so it is left in place.
    if (!id) return base::Ok();
    std::string u = *id;
    for (char& c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (std::find(upper.begin(), upper.end(), u) == upper.end()) return base::Ok();
    if (!SetupDiCallClassInstaller(difRemove, set, &d)) {
      return base::Fail(base::Wrap(fmt::format("{}: remove device node {}", p.Name, *id), lastErr()));
    }
    base::log::Info("drvinstall: removed device node", {{"package", p.Name}, {"instance_id", *id}});
    return base::Ok();
  });
}

}  // namespace

// The steps depend on one another: the package is staged, the node exists before the driver is
// bound to it, and the device is tried after the wait. The first failure is returned and earlier
// steps are not undone.
base::Result<void> Install(const Package& p, const fs::path& sourceDir) {
  if (!elevation::IsElevated()) return base::Fail(p.Name + ": admin elevation required");
  std::error_code ec;
  // The setup calls get a full path, so the current folder has no influence on which INF they
  // find.
  const fs::path infPath = fs::absolute(sourceDir / p.INFName, ec);
  if (ec) return base::Fail(base::Wrap(p.Name + ": driver directory", base::Error(ec.message())));
  const std::wstring inf = infPath.wstring();
  if (auto r = stageDriverPackage(p, inf, infPath.parent_path().wstring()); !r) return r;
  if (auto r = ensureDeviceNode(p); !r) return r;
  if (auto r = bindDriver(p, inf); !r) return r;
  waitInstallComplete(p);
  // A package without an Opens function cannot be confirmed, so it ends in the same error as a
  // device that does not open.
  if (!p.Opens || !p.Opens())
    return base::Fail(p.Name + ": driver installed but its device cannot be opened");
  auto nodes = deviceNodes(p);
  if (!nodes) return base::Fail(base::Wrap(p.Name + ": confirm device node", nodes.error()));
  base::log::Info("drvinstall: driver installed", {{"package", p.Name}, {"device_nodes", nodesText(*nodes)}});
  return base::Ok();
}

// Asks the device itself, without looking at the driver store or a version.
bool InstalledFor(const Package& p) { return p.Opens && p.Opens(); }

// Returns an empty string when the store holds no package of ours, and an error when that cannot
// be determined. If several are ours, the first one listed gives the version.
base::Result<std::string> InstalledVersion(const Package& p) {
  auto found = findDriverINFs(p);
  if (!found) return base::Fail(found.error());
  if (found->empty()) return std::string();
  return found->front().Version;
}

// Removes device nodes first and store packages second, following the plan from chooseRemoval.
// Finding nothing to remove counts as success.
base::Result<void> Uninstall(const Package& p) {
  auto nodes = deviceNodes(p);
  if (!nodes) return base::Fail(nodes.error());
  const removalPlan plan = chooseRemoval(*nodes, p.Shared);
  if (plan.leftSome) {
    std::string removing = "[";
    for (size_t i = 0; i < plan.remove.size(); ++i) removing += (i == 0 ? "" : " ") + plan.remove[i];
    removing += "]";
    base::log::Info("drvinstall: leaving device nodes that a different program made",
                    {{"package", p.Name}, {"nodes", nodesText(*nodes)}, {"removing", removing}});
  }
  if (auto r = removeDeviceNodes(p, plan.remove); !r) return r;
  // The plan also says no for a shared package without nodes, so the message depends on whether
  // there were any.
  if (!plan.deleteStore) {
    base::log::Info(nodes->empty() ? "drvinstall: no device node, nothing to remove"
                                   : "drvinstall: driver package left in place: a different program uses it",
                    {{"package", p.Name}});
    return base::Ok();
  }
  auto ours = findDriverINFs(p);
  if (!ours && base::Is(ours.error(), ErrNoDriverFiles)) {
    // Nothing of the store can be ours: this build never installed a package.
    base::log::Info("drvinstall: this build carries no driver files, so no store package is ours to delete",
                    {{"package", p.Name}, {"inf", p.INFName}});
    return base::Ok();
  }
  if (!ours) return base::Fail(base::Wrap(p.Name, ours.error()));
  if (ours->empty()) {
    base::log::Info("drvinstall: no driver package of ours in the store, nothing to delete",
                    {{"package", p.Name}, {"inf", p.INFName}});
    return base::Ok();
  }
  // There may be several staged copies, and each is deleted in turn. The first failure returns,
  // leaving the later ones in the store.
  for (const StorePackage& sp : *ours) {
    const std::vector<std::string> argv = {"pnputil", "/delete-driver", sp.Published, "/uninstall", "/force"};
    auto run = elevation::RunTool(argv);
    std::string out = run ? run->output : std::string();
    while (!out.empty() && std::isspace(static_cast<unsigned char>(out.back()))) out.pop_back();
    while (!out.empty() && std::isspace(static_cast<unsigned char>(out.front()))) out.erase(out.begin());
    if (!run || run->exitCode != 0) {
      // A tool that did not start has no exit status, so its start error is used as the cause and
      // the output part of the message stays empty.
      const base::Error cause = run ? base::Error(elevation::exitStatusText(run->exitCode)) : run.error();
      return base::Fail(
          base::Error::WithCause(fmt::format("{}: pnputil: {}: {}", p.Name, out, cause.message()), cause));
    }
    base::log::Info("drvinstall: driver package deleted",
                    {{"package", p.Name}, {"inf", sp.Published}, {"version", sp.Version}});
  }
  return base::Ok();
}

}  // namespace kavrin::drvinstall
