#include "server/internal/vmulti/uhid_linux.h"

#include <linux/input.h>
#include <linux/uhid.h>

#include <cstddef>
#include <cstring>

namespace kavrin::vmulti {

namespace {

// clang-format off
constexpr uint8_t descriptor[] = {
    // Pen digitizer, report 5: five button bits, X and Y 0..32767, tip
    // pressure 0..8191, tilt X and Y -127..127.
    0x05, 0x0D,        // Usage Page (Digitizer)
    0x09, 0x02,        // Usage (Pen)
    0xA1, 0x01,        // Collection (Application)
    0x85, 0x05,        //   Report ID (5)
    0x09, 0x20,        //   Usage (Stylus)
    0xA1, 0x00,        //   Collection (Physical)
    0x09, 0x42,        //     Usage (Tip Switch)
    0x09, 0x44,        //     Usage (Barrel Switch)
    0x09, 0x45,        //     Usage (Eraser)
    0x09, 0x3C,        //     Usage (Invert)
    0x09, 0x32,        //     Usage (In Range)
    0x15, 0x00,        //     Logical Minimum (0)
    0x25, 0x01,        //     Logical Maximum (1)
    0x75, 0x01,        //     Report Size (1)
    0x95, 0x05,        //     Report Count (5)
    0x81, 0x02,        //     Input (Data, Variable, Absolute)
    0x95, 0x03,        //     Report Count (3)
    0x81, 0x03,        //     Input (Constant): padding
    0x05, 0x01,        //     Usage Page (Generic Desktop)
    0x09, 0x30,        //     Usage (X)
    0x09, 0x31,        //     Usage (Y)
    0x26, 0xFF, 0x7F,  //     Logical Maximum (32767)
    0x75, 0x10,        //     Report Size (16)
    0x95, 0x02,        //     Report Count (2)
    0x81, 0x02,        //     Input (Data, Variable, Absolute)
    0x05, 0x0D,        //     Usage Page (Digitizer)
    0x09, 0x30,        //     Usage (Tip Pressure)
    0x26, 0xFF, 0x1F,  //     Logical Maximum (8191)
    0x95, 0x01,        //     Report Count (1)
    0x81, 0x02,        //     Input (Data, Variable, Absolute)
    0x09, 0x3D,        //     Usage (X Tilt)
    0x09, 0x3E,        //     Usage (Y Tilt)
    0x15, 0x81,        //     Logical Minimum (-127)
    0x25, 0x7F,        //     Logical Maximum (127)
    0x75, 0x08,        //     Report Size (8)
    0x95, 0x02,        //     Report Count (2)
    0x81, 0x02,        //     Input (Data, Variable, Absolute)
    0xC0,              //   End Collection
    0xC0,              // End Collection

    // Relative mouse, report 3: three buttons, dx, dy and wheel -127..127.
    0x05, 0x01,        // Usage Page (Generic Desktop)
    0x09, 0x02,        // Usage (Mouse)
    0xA1, 0x01,        // Collection (Application)
    0x85, 0x03,        //   Report ID (3)
    0x09, 0x01,        //   Usage (Pointer)
    0xA1, 0x00,        //   Collection (Physical)
    0x05, 0x09,        //     Usage Page (Button)
    0x19, 0x01,        //     Usage Minimum (1)
    0x29, 0x03,        //     Usage Maximum (3)
    0x15, 0x00,        //     Logical Minimum (0)
    0x25, 0x01,        //     Logical Maximum (1)
    0x75, 0x01,        //     Report Size (1)
    0x95, 0x03,        //     Report Count (3)
    0x81, 0x02,        //     Input (Data, Variable, Absolute)
    0x95, 0x05,        //     Report Count (5)
    0x81, 0x03,        //     Input (Constant): padding
    0x05, 0x01,        //     Usage Page (Generic Desktop)
    0x09, 0x30,        //     Usage (X)
    0x09, 0x31,        //     Usage (Y)
    0x09, 0x38,        //     Usage (Wheel)
    0x15, 0x81,        //     Logical Minimum (-127)
    0x25, 0x7F,        //     Logical Maximum (127)
    0x75, 0x08,        //     Report Size (8)
    0x95, 0x03,        //     Report Count (3)
    0x81, 0x06,        //     Input (Data, Variable, Relative)
    0xC0,              //   End Collection
    0xC0,              // End Collection

    // Control collection, report 0x40: 64 bytes in and out.
    0x06, 0x00, 0xFF,  // Usage Page (Vendor Defined 0xFF00)
    0x09, 0x01,        // Usage (1)
    0xA1, 0x01,        // Collection (Application)
    0x85, 0x40,        //   Report ID (0x40)
    0x15, 0x00,        //   Logical Minimum (0)
    0x26, 0xFF, 0x00,  //   Logical Maximum (255)
    0x75, 0x08,        //   Report Size (8)
    0x95, 0x40,        //   Report Count (64)
    0x09, 0x02,        //   Usage (2)
    0x81, 0x02,        //   Input (Data, Variable, Absolute)
    0x09, 0x03,        //   Usage (3)
    0x91, 0x02,        //   Output (Data, Variable, Absolute)
    0xC0,              // End Collection
};
// clang-format on

constexpr const char* deviceName = "vmulti pen digitizer";

// Only the bytes up to the end of the used part of the union: the kernel
// reads no further.
base::ByteView prefix(const uhid_event& ev, size_t used) {
  return base::ByteView(reinterpret_cast<const uint8_t*>(&ev), used);
}

class uhidPort final : public controlPort {
 public:
  uhidPort(std::unique_ptr<input::uinput::DeviceFile> file, std::function<base::Result<Rect>()> display)
      : file_(std::move(file)), display_(std::move(display)) {}
  ~uhidPort() override { (void)Close(); }

  base::Result<void> Write(base::ByteView report) override {
    if (!file_) return base::Fail("vmulti: device is closed");
    auto inner = innerReport(report);
    if (!inner) return base::Fail(inner.error());
    uhid_event ev{};
    ev.type = UHID_INPUT2;
    ev.u.input2.size = static_cast<uint16_t>(inner->size());
    std::memcpy(ev.u.input2.data, inner->data(), inner->size());
    return file_->Write(prefix(ev, offsetof(uhid_event, u.input2.data) + inner->size()));
  }

  base::Result<Rect> DisplayRect() override {
    if (!display_) return base::Fail("vmulti: the digitizer's display is not known");
    return display_();
  }

  base::Result<void> Close() override {
    if (!file_) return base::Ok();
    uhid_event ev{};
    ev.type = UHID_DESTROY;
    auto r = file_->Write(prefix(ev, sizeof(ev.type)));
    file_.reset();
    return r;
  }

 private:
  std::unique_ptr<input::uinput::DeviceFile> file_;  // null once closed
  std::function<base::Result<Rect>()> display_;
};

}  // namespace

base::ByteView reportDescriptor() { return base::ByteView(descriptor, sizeof(descriptor)); }

base::Result<std::unique_ptr<Device>> OpenUHID(const input::uinput::DeviceOpener& open,
                                               std::function<base::Result<Rect>()> display,
                                               const std::string& path) {
  auto file = open(path);
  if (!file) return base::Fail(base::Wrap("vmulti", file.error()));
  auto ev = std::make_unique<uhid_event>();
  *ev = {};
  ev->type = UHID_CREATE2;
  std::strncpy(reinterpret_cast<char*>(ev->u.create2.name), deviceName, sizeof(ev->u.create2.name) - 1);
  ev->u.create2.rd_size = sizeof(descriptor);
  ev->u.create2.bus = BUS_VIRTUAL;
  ev->u.create2.vendor = vmultiVID;
  ev->u.create2.product = vmultiPID;
  std::memcpy(ev->u.create2.rd_data, descriptor, sizeof(descriptor));
  if (auto r = (*file)->Write(prefix(*ev, sizeof(*ev))); !r) {
    return base::Fail(base::Wrap("vmulti: create uhid device", r.error()));
  }
  auto port = std::make_unique<uhidPort>(std::move(*file), std::move(display));
  return std::make_unique<Device>(std::move(port), penReport{reportIDDigiNormal, maxPressureNormal},
                                  mouseReport{uhidMouseReportID}, true, std::string("uhid"));
}

base::Result<std::unique_ptr<Device>> Open() { return OpenUHID(input::uinput::OpenDeviceFile, nullptr); }

}  // namespace kavrin::vmulti
