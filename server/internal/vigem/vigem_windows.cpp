/*
 * Finds the virtual gamepad bus among the present device interfaces, opens it and plugs a pad into
 * it. OpenPad drives the path: Connect yields a handle whose version check succeeded, and plugIn
 * then sends its requests through a callable that wraps ioctl on that handle. The handle is a bare
 * value, so a failing step after the open closes it itself, until a closure handed to the
 * Gamepad's target takes over.
 */
#include <memory>
#include <string>
#include <vector>

#include "base/winerror_windows.h"
#include "server/internal/vigem/vigem.h"

// clang-format off
#include "base/win32_windows.h"
#include <cfgmgr32.h>
// clang-format on

namespace kavrin::vigem {

namespace {

// GUID_DEVINTERFACE_BUSENUM_VIGEM {96E42B22-F5E9-42F8-B043-ED0F932F014F}.
constexpr GUID GUID_DEVINTERFACE_BUSENUM_VIGEM = {
    0x96E42B22, 0xF5E9, 0x42F8, {0xB0, 0x43, 0xED, 0x0F, 0x93, 0x2F, 0x01, 0x4F}};

base::Error winErr(DWORD code) { return base::Error(base::WinErrorText(code)).WithCode(code); }

// The present bus interfaces; empty when none or unreadable.
std::vector<std::wstring> busInterfaces() {
  GUID cls = GUID_DEVINTERFACE_BUSENUM_VIGEM;
  for (;;) {
    ULONG len = 0;
    if (CM_Get_Device_Interface_List_SizeW(&len, &cls, nullptr, CM_GET_DEVICE_INTERFACE_LIST_PRESENT) !=
        CR_SUCCESS) {
      return {};
    }
    // The spare zero element means the walk below meets a terminator even if the list comes back
    // empty.
    std::vector<wchar_t> buf(len + 1);
    const CONFIGRET cr =
        CM_Get_Device_Interface_ListW(&cls, nullptr, buf.data(), len, CM_GET_DEVICE_INTERFACE_LIST_PRESENT);
    // The list can grow between the size query and this read, so the size is asked for again.
    if (cr == CR_BUFFER_SMALL) continue;
    if (cr != CR_SUCCESS) return {};
    std::vector<std::wstring> out;
    // The list is zero-terminated strings closed by an empty one: "a\0b\0\0" gives a and b.
    for (const wchar_t* p = buf.data(); *p != 0; p += wcslen(p) + 1) out.emplace_back(p);
    return out;
  }
}

// One request on the bus handle (opened for overlapped I/O), waited for.
base::Result<void> ioctl(HANDLE h, uint32_t code, base::ByteView in) {
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (event == nullptr) return base::Fail(base::Wrap("vigem: create event", winErr(GetLastError())));
  OVERLAPPED ov{};
  ov.hEvent = event;
  DWORD transferred = 0;
  base::Result<void> result;
  if (!DeviceIoControl(h, code, const_cast<uint8_t*>(in.data()), static_cast<DWORD>(in.size()), nullptr, 0,
                       &transferred, &ov)) {
    const DWORD err = GetLastError();
    // A pending request still uses ov and the input bytes, so the function must wait for it before
    // either goes out of scope.
    if (err != ERROR_IO_PENDING) {
      result = base::Fail(winErr(err));
    } else if (!GetOverlappedResult(h, &ov, &transferred, TRUE)) {
      result = base::Fail(winErr(GetLastError()));
    }
  }
  CloseHandle(event);
  return result;
}

// Opens the bus interface and checks the protocol version.
base::Result<HANDLE> Connect() {
  const auto paths = busInterfaces();
  if (paths.empty()) return base::Fail("vigem: driver not found");
  HANDLE h = CreateFileW(
      paths.front().c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
      OPEN_EXISTING,
      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_NO_BUFFERING | FILE_FLAG_WRITE_THROUGH | FILE_FLAG_OVERLAPPED,
      nullptr);
  if (h == INVALID_HANDLE_VALUE)
    return base::Fail(base::Wrap("vigem: access denied", winErr(GetLastError())));
  if (!ioctl(h, IOCTL_VIGEM_CHECK_VERSION, checkVersionRequest())) {
    CloseHandle(h);
    return base::Fail("vigem: version mismatch");
  }
  return h;
}

}  // namespace

bool BusPresent() { return !busInterfaces().empty(); }

base::Result<std::unique_ptr<Gamepad>> OpenPad(bool* busReached) {
  auto bus = Connect();
  // With an error returned, true here means the bus answered and plugIn failed; false means
  // Connect failed.
  if (busReached != nullptr) *busReached = bus.has_value();
  if (!bus) return base::Fail(bus.error());
  HANDLE h = *bus;
  busIoctl call = [h](uint32_t code, base::ByteView in) { return ioctl(h, code, in); };
  auto serial = plugIn(call);
  if (!serial) {
    CloseHandle(h);
    return base::Fail(serial.error());
  }
  return std::make_unique<Gamepad>(std::make_unique<busTarget>(call, *serial, [h] { CloseHandle(h); }));
}

base::Result<void> Install() {
  return base::Fail("vigem: the bus driver package is not part of this build, so it cannot be installed");
}

}  // namespace kavrin::vigem
