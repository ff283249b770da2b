/*
 * Turns events and device descriptions into what the uinput driver takes. EncodeEvents and
 * DecodeEvents copy between Event values and input_event records and keep no state. CreateDevice
 * issues the set-up ioctls on the caller's open file, with step putting the ioctl's name on an
 * error, and DestroyDevice undoes the creation through the same file.
 */
#include <linux/input.h>
#include <linux/uinput.h>

#include <algorithm>
#include <cstring>

#include "server/internal/input/uinput/events.h"

namespace kavrin::input::uinput {

namespace {

// The view points into v, so v must outlive the call that uses it.
template <typename T>
base::ByteView bytesOf(const T& v) {
  return base::ByteView(reinterpret_cast<const uint8_t*>(&v), sizeof(v));
}

base::Result<void> step(base::Result<void> r, std::string_view what) {
  if (!r) return base::Fail(base::Wrap(what, r.error()));
  return r;
}

}  // namespace

base::Bytes EncodeEvents(std::span<const Event> events) {
  base::Bytes out(events.size() * sizeof(input_event));
  for (size_t i = 0; i < events.size(); ++i) {
    input_event ev{};
    ev.type = events[i].type;
    ev.code = events[i].code;
    ev.value = events[i].value;
    std::memcpy(out.data() + i * sizeof(ev), &ev, sizeof(ev));
  }
  return out;
}

std::vector<Event> DecodeEvents(base::ByteView bytes) {
  std::vector<Event> out;
  // With 24-byte records, 60 bytes give events at offsets 0 and 24; a third would end at 72, so
  // the loop stops.
  for (size_t off = 0; off + sizeof(input_event) <= bytes.size(); off += sizeof(input_event)) {
    input_event ev;
    std::memcpy(&ev, bytes.data() + off, sizeof(ev));
    out.push_back({ev.type, ev.code, ev.value});
  }
  return out;
}

base::Result<void> CreateDevice(DeviceFile& file, const DeviceSpec& spec) {
  // EV_SYN is declared for every device; a spec with keys but no axes gives EV_SYN and EV_KEY.
  std::vector<uint16_t> types = {EV_SYN};
  if (!spec.keys.empty()) types.push_back(EV_KEY);
  if (!spec.axes.empty()) types.push_back(EV_ABS);
  for (uint16_t t : types) {
    if (auto r = step(file.IoctlValue(UI_SET_EVBIT, t), "UI_SET_EVBIT"); !r) return r;
  }
  for (uint16_t k : spec.keys) {
    if (auto r = step(file.IoctlValue(UI_SET_KEYBIT, k), "UI_SET_KEYBIT"); !r) return r;
  }
  for (const AbsAxis& a : spec.axes) {
    if (auto r = step(file.IoctlValue(UI_SET_ABSBIT, a.code), "UI_SET_ABSBIT"); !r) return r;
  }
  for (uint16_t p : spec.props) {
    if (auto r = step(file.IoctlValue(UI_SET_PROPBIT, p), "UI_SET_PROPBIT"); !r) return r;
  }
  uinput_setup setup{};
  setup.id.bustype = spec.bustype;
  setup.id.vendor = spec.vendor;
  setup.id.product = spec.product;
  setup.id.version = spec.version;
  // setup starts zeroed and at most size - 1 bytes are copied, so a long name is cut and still
  // ends in a null.
  std::memcpy(setup.name, spec.name.data(), std::min(spec.name.size(), sizeof(setup.name) - 1));
  if (auto r = step(file.Ioctl(UI_DEV_SETUP, bytesOf(setup)), "UI_DEV_SETUP"); !r) return r;
  for (const AbsAxis& a : spec.axes) {
    uinput_abs_setup abs{};
    abs.code = a.code;
    abs.absinfo.minimum = a.minimum;
    abs.absinfo.maximum = a.maximum;
    abs.absinfo.fuzz = a.fuzz;
    abs.absinfo.flat = a.flat;
    abs.absinfo.resolution = a.resolution;
    if (auto r = step(file.Ioctl(UI_ABS_SETUP, bytesOf(abs)), "UI_ABS_SETUP"); !r) return r;
  }
  // Comes last because uinput refuses the set-up ioctls once the device exists.
  return step(file.IoctlValue(UI_DEV_CREATE, 0), "UI_DEV_CREATE");
}

base::Result<void> DestroyDevice(DeviceFile& file) {
  return step(file.IoctlValue(UI_DEV_DESTROY, 0), "UI_DEV_DESTROY");
}

}  // namespace kavrin::input::uinput
