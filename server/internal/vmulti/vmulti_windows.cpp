/*
 * Finds the vmulti driver's HID collections on Windows and passes them to assemble, together with
 * a callback that opens a control collection for writing. Open lists the present HID interfaces
 * and queries each one through a handle without read or write access, keeping those with the
 * driver's vendor and product ID. The port made by the callback owns its handle and remembers the
 * device key, which DisplayRect needs to find the same device among the system's pointer devices.
 */
#include <memory>
#include <string>
#include <vector>

#include "base/widetext_windows.h"
#include "base/winerror_windows.h"
#include "server/internal/vmulti/vmulti.h"

// clang-format off
#include "base/win32_windows.h"
#include <cfgmgr32.h>
// mingw-w64's HID headers declare no C linkage of their own.
extern "C" {
#include <hidsdi.h>
#include <hidpi.h>
}
// clang-format on

namespace kavrin::vmulti {

namespace {

const base::Sentinel errNoPointerDevice{"vmulti: no pointer device matches this digitizer"};

// The system's text for a Win32 error, carrying its code.
base::Error winErr(DWORD code) { return base::Error(base::WinErrorText(code)).WithCode(code); }

// The present interfaces of a device interface class, as UTF-16 paths.
base::Result<std::vector<std::wstring>> interfaceList(GUID cls) {
  for (;;) {
    ULONG len = 0;
    CONFIGRET cr =
        CM_Get_Device_Interface_List_SizeW(&len, &cls, nullptr, CM_GET_DEVICE_INTERFACE_LIST_PRESENT);
    if (cr != CR_SUCCESS) return base::Fail(base::Errorf("configuration manager error {}", cr));
    // The extra zeroed unit ends the list even when `len` is 0, so the loop below has a place to
    // stop.
    std::vector<wchar_t> buf(len + 1);
    cr = CM_Get_Device_Interface_ListW(&cls, nullptr, buf.data(), len, CM_GET_DEVICE_INTERFACE_LIST_PRESENT);
    if (cr == CR_BUFFER_SMALL) continue;  // a device arrived in between
    if (cr != CR_SUCCESS) return base::Fail(base::Errorf("configuration manager error {}", cr));
    std::vector<std::wstring> out;
    // The paths lie one after another, each ended by a NUL, and an empty string closes the list.
    for (const wchar_t* p = buf.data(); *p != 0; p += wcslen(p) + 1) out.emplace_back(p);
    return out;
  }
}

valueCap toValueCap(const HIDP_VALUE_CAPS& c) {
  valueCap v;
  v.usagePage = c.UsagePage;
  v.reportID = c.ReportID;
  v.isRange = c.IsRange != 0;
  // Range and NotRange share storage in the Windows structure, so IsRange decides which of them
  // may be read.
  if (v.isRange) {
    v.usageMin = c.Range.UsageMin;
    v.usageMax = c.Range.UsageMax;
  } else {
    v.usage = c.NotRange.Usage;
  }
  v.isAbsolute = c.IsAbsolute != 0;
  v.bitSize = c.BitSize;
  v.logicalMax = c.LogicalMax;
  return v;
}

// One collection of a vmulti device, or nothing when it is another device
// or cannot be queried.
std::optional<hidCollection> queryCollection(const std::wstring& path) {
  // Asking for no access is enough for the queries below, and it also works for collections that
  // the system holds exclusively, such as mice.
  HANDLE h =
      CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  HIDD_ATTRIBUTES attr{};
  attr.Size = sizeof(attr);
  if (!HidD_GetAttributes(h, &attr) || attr.VendorID != vmultiVID || attr.ProductID != vmultiPID) {
    CloseHandle(h);
    return std::nullopt;
  }
  PHIDP_PREPARSED_DATA pp = nullptr;
  if (!HidD_GetPreparsedData(h, &pp)) {
    CloseHandle(h);
    return std::nullopt;
  }
  // The preparsed data is a buffer of its own and outlives the handle; from here on each way out
  // has to free it.
  CloseHandle(h);
  HIDP_CAPS caps{};
  if (HidP_GetCaps(pp, &caps) != HIDP_STATUS_SUCCESS) {
    HidD_FreePreparsedData(pp);
    return std::nullopt;
  }
  hidCollection c;
  c.path = base::FromWide(path);
  c.usagePage = caps.UsagePage;
  c.usage = caps.Usage;
  c.inputReportLength = caps.InputReportByteLength;
  c.outputReportLength = caps.OutputReportByteLength;
  // Value capabilities are read just for digitizer and mouse collections; others, such as the
  // control collection, keep an empty list.
  const bool wanted = caps.UsagePage == usagePageDigitizer ||
                      (caps.UsagePage == usagePageGenericDesktop && caps.Usage == usageMouse);
  if (wanted && caps.NumberInputValueCaps > 0) {
    std::vector<HIDP_VALUE_CAPS> values(caps.NumberInputValueCaps);
    USHORT n = caps.NumberInputValueCaps;
    // On failure the collection is still returned, without value capabilities.
    if (HidP_GetValueCaps(HidP_Input, values.data(), &n, pp) == HIDP_STATUS_SUCCESS) {
      // The call changes `n` from the capacity to the number filled in; the minimum keeps the loop
      // inside the vector.
      n = std::min<USHORT>(n, caps.NumberInputValueCaps);
      for (USHORT i = 0; i < n; ++i) c.inputValueCaps.push_back(toValueCap(values[i]));
    }
  }
  HidD_FreePreparsedData(pp);
  return c;
}

// The vmulti driver's control collection.
class winPort final : public controlPort {
 public:
  // Takes over the handle, which Close or the destructor releases.
  winPort(HANDLE h, std::string key) : handle_(h), key_(std::move(key)) {}
  ~winPort() override { (void)Close(); }

  base::Result<void> Write(base::ByteView report) override {
    if (handle_ == INVALID_HANDLE_VALUE) return base::Fail("vmulti: device is closed");
    DWORD written = 0;
    if (!WriteFile(handle_, report.data(), static_cast<DWORD>(report.size()), &written, nullptr)) {
      return base::Fail(base::FromWinError("WriteFile", GetLastError()));
    }
    return base::Ok();
  }

  base::Result<Rect> DisplayRect() override;

  base::Result<void> Close() override {
    // Lets the destructor run after an explicit Close without closing the handle twice.
    if (handle_ == nullptr || handle_ == INVALID_HANDLE_VALUE) return base::Ok();
    const BOOL ok = CloseHandle(handle_);
    // Marked closed even when CloseHandle failed, so the handle value is not used again.
    handle_ = INVALID_HANDLE_VALUE;
    if (!ok) return base::Fail(base::FromWinError("CloseHandle", GetLastError()));
    return base::Ok();
  }

 private:
  HANDLE handle_;
  std::string key_;
};

// Goes through the system's pointer devices and returns the display rectangle of the first one
// with this port's key and a valid rectangle. A device that fails a query is skipped, so one bad
// entry does not end the search.
base::Result<Rect> winPort::DisplayRect() {
  if (key_.empty()) return base::Fail("vmulti: device has no path to match against");
  UINT32 count = 0;
  if (!GetPointerDevices(&count, nullptr)) {
    return base::Fail(base::Wrap("vmulti: GetPointerDevices count", winErr(GetLastError())));
  }
  if (count == 0) return base::Fail(errNoPointerDevice);
  std::vector<POINTER_DEVICE_INFO> devices(count);
  UINT32 filled = count;
  if (!GetPointerDevices(&filled, devices.data())) {
    return base::Fail(base::Wrap("vmulti: GetPointerDevices list", winErr(GetLastError())));
  }
  // The number of devices can change between the two calls, so the list is cut to the entries that
  // were filled in.
  devices.resize(std::min(count, filled));
  for (const POINTER_DEVICE_INFO& d : devices) {
    UINT size = 0;
    if (GetRawInputDeviceInfoW(d.device, RIDI_DEVICENAME, nullptr, &size) != 0 || size == 0) continue;
    // The first call gave the length in characters; the extra zeroed one keeps the name
    // terminated.
    std::vector<wchar_t> name(size + 1);
    if (GetRawInputDeviceInfoW(d.device, RIDI_DEVICENAME, name.data(), &size) == static_cast<UINT>(-1))
      continue;
    // The pointer device is another collection than the control one, so full paths would differ;
    // the keys leave the collection out.
    if (deviceKey(base::FromWide(name.data())) != key_) continue;
    RECT deviceRect{}, displayRect{};
    if (!GetPointerDeviceRects(d.device, &deviceRect, &displayRect)) continue;
    const Rect r{displayRect.left, displayRect.top, displayRect.right, displayRect.bottom};
    if (r.Valid()) return r;
  }
  return base::Fail(errNoPointerDevice);
}

}  // namespace

base::Result<std::unique_ptr<Device>> Open() {
  GUID hidGuid;
  HidD_GetHidGuid(&hidGuid);
  auto paths = interfaceList(hidGuid);
  if (!paths) return base::Fail(base::Wrap("vmulti: enumerate HID devices", paths.error()));
  std::vector<hidCollection> collections;
  for (const std::wstring& p : *paths) {
    if (p.empty()) continue;
    if (auto c = queryCollection(p)) collections.push_back(std::move(*c));
  }
  return assemble(
      collections,
      [](const std::string& path, const std::string& key) -> base::Result<std::unique_ptr<controlPort>> {
        // Opened without the overlapped flag, so a WriteFile on this handle returns when the write
        // has finished. The handle then belongs to the winPort.
        HANDLE h = CreateFileW(base::ToWide(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
        if (h == INVALID_HANDLE_VALUE) return base::Fail(base::FromWinError("CreateFile", GetLastError()));
        return std::unique_ptr<controlPort>(std::make_unique<winPort>(h, key));
      });
}

}  // namespace kavrin::vmulti
