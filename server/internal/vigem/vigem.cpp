/*
 * Keeps the controller state and carries it to a target, and holds the ViGEm bus protocol and the
 * elevated driver install. A Gamepad call changes its Report through applyAxis or applyButton and
 * then submits the whole of it. On the bus, plugIn claims a serial, which busTarget puts in each
 * later request until Close unplugs it. The install runs this program again with more rights and
 * gets the failure text back through a temporary file.
 */
#include "server/internal/vigem/vigem.h"

#include <system_error>

#include "server/internal/elevation/elevation.h"

namespace kavrin::vigem {

namespace {

// Sticks: the negation of -32768 does not fit, so it becomes the largest
// positive value.
int16_t negate(int16_t v) { return v == INT16_MIN ? INT16_MAX : static_cast<int16_t>(-v); }

void setBit(uint16_t& bits, uint16_t bit, bool on) {
  bits = on ? static_cast<uint16_t>(bits | bit) : static_cast<uint16_t>(bits & ~bit);
}

// Each request starts with its own total length, these four bytes included, so the fields a caller
// appends must come to size - 4 bytes.
base::ByteWriter request(uint32_t size) {
  base::ByteWriter w(size);
  w.LE32(size);
  return w;
}

}  // namespace

std::array<uint8_t, xusbReportSize> packReport(const XUSBReport& r) {
  std::array<uint8_t, xusbReportSize> b{};
  base::StoreLE16(&b[0], r.Buttons);
  b[2] = r.LeftTrigger;
  b[3] = r.RightTrigger;
  // The cast keeps the two's complement bits: -32768 becomes 0x8000 and is stored as 00 80.
  base::StoreLE16(&b[4], static_cast<uint16_t>(r.ThumbLX));
  base::StoreLE16(&b[6], static_cast<uint16_t>(r.ThumbLY));
  base::StoreLE16(&b[8], static_cast<uint16_t>(r.ThumbRX));
  base::StoreLE16(&b[10], static_cast<uint16_t>(r.ThumbRY));
  return b;
}

base::Result<uint16_t> gamepadButtonFlag(uint8_t id) {
  // In the protocol's order: A, B, Y, X.
  static constexpr uint16_t flags[] = {
      xinputGamepadA,
      xinputGamepadB,
      xinputGamepadY,
      xinputGamepadX,
      xinputGamepadLeftShoulder,
      xinputGamepadRightShoulder,
      0,
      0,
      xinputGamepadBack,
      xinputGamepadStart,
      xinputGamepadLeftThumb,
      xinputGamepadRightThumb,
  };
  // The two zeros hold the places of trigger IDs 6 and 7, which are valid but have no bit. IDs 12
  // to 15 lie past the table and are refused.
  if (id < std::size(flags)) return flags[id];
  if (id == 16) return xinputGamepadGuide;
  return base::Fail(base::Errorf("invalid gamepad button ID: {}", id));
}

base::Result<void> applyAxis(XUSBReport& r, uint8_t axis, int16_t value) {
  switch (axis) {
    case 0:
      r.ThumbLX = value;
      break;
    case 1:
      r.ThumbLY = negate(value);
      break;
    case 2:
      r.ThumbRX = value;
      break;
    case 3:
      r.ThumbRY = negate(value);
      break;
    case 4:
      // Both bits of the direction are set on each call, so reversing clears the opposite one and
      // 0 clears both. Just the sign counts: -1 and -200 give the same result.
      setBit(r.Buttons, xinputGamepadDpadLeft, value < 0);
      setBit(r.Buttons, xinputGamepadDpadRight, value > 0);
      break;
    case 5:
      setBit(r.Buttons, xinputGamepadDpadUp, value < 0);
      setBit(r.Buttons, xinputGamepadDpadDown, value > 0);
      break;
    default:
      return base::Fail(base::Errorf("invalid axis ID: {}", axis));
  }
  return base::Ok();
}

base::Result<void> applyButton(XUSBReport& r, uint8_t button, bool pressed) {
  // The lookup comes before any change, which is what leaves the report untouched for a bad ID.
  auto flag = gamepadButtonFlag(button);
  if (!flag) return base::Fail(flag.error());
  const uint8_t trigger = pressed ? 255 : 0;
  // Triggers need their own branches: their flag is 0, so setBit would change nothing.
  if (button == gamepadButtonLeftTrigger) {
    r.LeftTrigger = trigger;
  } else if (button == gamepadButtonRightTrigger) {
    r.RightTrigger = trigger;
  } else {
    setBit(r.Buttons, *flag, pressed);
  }
  return base::Ok();
}

base::Result<void> Gamepad::Axis(uint8_t axis, int16_t value) {
  if (auto r = applyAxis(Report, axis, value); !r) return r;
  // The state has already changed here, even though a closed pad sends nothing.
  if (!target_) return base::Fail("vigem: pad is unplugged");
  return target_->Submit(Report);
}

base::Result<void> Gamepad::Button(uint8_t button, bool pressed) {
  if (auto r = applyButton(Report, button, pressed); !r) return r;
  if (!target_) return base::Fail("vigem: pad is unplugged");
  return target_->Submit(Report);
}

base::Result<void> Gamepad::Close() {
  if (!target_) return base::Ok();
  auto r = target_->Close();
  // The target is dropped whatever the unplug gave, so a second Close returns Ok and the error is
  // seen once.
  target_.reset();
  return r;
}

// The length is 4 + 4 + 4 + 2 + 2 = 16 bytes.
base::Bytes pluginRequest(uint32_t serial) {
  return request(16).LE32(serial).LE32(Xbox360Wired).LE16(0).LE16(0).take();
}

base::Bytes waitReadyRequest(uint32_t serial) { return request(8).LE32(serial).take(); }

base::Bytes unplugRequest(uint32_t serial) { return request(8).LE32(serial).take(); }

base::Bytes checkVersionRequest() { return request(8).LE32(VIGEM_COMMON_VERSION).take(); }

// The length is 4 for the size, 4 for the serial and 12 for the packed report, 20 in all.
base::Bytes submitRequest(uint32_t serial, const XUSBReport& r) {
  const auto packed = packReport(r);
  return request(20).LE32(serial).Raw(base::ByteView(packed)).take();
}

base::Result<uint32_t> plugIn(const busIoctl& ioctl) {
  // The counter is wider than 16 bits, so it can step past 65535 and end the loop.
  for (uint32_t serial = 1; serial <= maxTargets; ++serial) {
    // A refused plug-in means another program holds this serial.
    if (!ioctl(IOCTL_VIGEM_PLUGIN_TARGET, pluginRequest(serial))) continue;
    auto ready = ioctl(IOCTL_VIGEM_WAIT_DEVICE_READY, waitReadyRequest(serial));
    // The target is already plugged in, so a bus that does not know the wait request still counts
    // as success. Other errors unplug it again and end the search without trying the next serial.
    if (ready || base::HasCode(ready.error(), errorInvalidParameter)) return serial;
    (void)ioctl(IOCTL_VIGEM_UNPLUG_TARGET, unplugRequest(serial));
    return base::Fail(base::Wrap("vigem: device not ready", ready.error()));
  }
  return base::Fail("vigem: no free slot");
}

base::Result<void> busTarget::Submit(const XUSBReport& r) {
  if (!release_) return base::Fail("vigem: pad is unplugged");
  return ioctl_(IOCTL_XUSB_SUBMIT_REPORT, submitRequest(serial_, r));
}

// release_ doubles as the plugged-in flag. The unplug has to go first because it needs the handle
// that release_ closes, and clearing release_ turns the destructor's call into a no-op.
base::Result<void> busTarget::Close() {
  if (!release_) return base::Ok();
  auto r = ioctl_(IOCTL_VIGEM_UNPLUG_TARGET, unplugRequest(serial_));
  release_();
  release_ = nullptr;
  return r;
}

base::Result<void> installElevatedWith(const runSelfFunc& runSelf, const std::filesystem::path& tempDir) {
  // Made here, under a name nobody can guess, so that the elevated copy only
  // ever writes into a file of this user.
  auto errFile = elevation::CreateErrorFile(tempDir, "vigem-err-");
  if (!errFile) return base::Fail(base::Wrap("vigem: install failed", errFile.error()));
  auto ran = runSelf(elevatedInstallTimeoutMs, {installVerb, errFile->string()});
  // The text has to be read before the file is removed, and is wanted after a failure alone.
  const std::string text = ran ? std::string() : elevation::ReadErrorFile(*errFile);
  std::error_code ec;
  // The error_code form does not throw, so a file that cannot be deleted does not change the
  // result of the install.
  std::filesystem::remove(*errFile, ec);
  if (ran) return base::Ok();
  if (!text.empty()) return base::Fail(base::Errorf("vigem: install failed: {}", text));
  return base::Fail(base::Wrap("vigem: install failed", ran.error()));
}

base::Result<void> InstallElevated() {
  std::error_code ec;
  std::filesystem::path temp = std::filesystem::temp_directory_path(ec);
  // Without a system temporary folder the error file goes into the current directory.
  if (ec) temp = ".";
  return installElevatedWith(
      [](uint32_t timeoutMs, const std::vector<std::string>& args) {
        return elevation::RunSelf(timeoutMs, args);
      },
      temp);
}

base::Result<void> InstallWithElevation() { return elevation::IsElevated() ? Install() : InstallElevated(); }

const drvinstall::Package& pkg() {
  // Built on the first call and kept until the program ends, so the reference stays valid.
  // BusPresent is stored as a function here, not called.
  static const drvinstall::Package p{
      .Name = "vigem",
      .ClassGUID = "{4D36E97D-E325-11CE-BFC1-08002BE10318}",
      .ClassName = "System",
      .HardwareID = "Root\\ViGEmBus\\Gen1",
      .INFName = "ViGEmBus.inf",
      .INFDigests = drvinstall::shippedDigests("ViGEmBus.inf"),
      .Shared = true,
      .Opens = BusPresent,
  };
  return p;
}

}  // namespace kavrin::vigem
