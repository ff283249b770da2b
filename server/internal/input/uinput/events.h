// evdev event records and the uinput set-up sequence.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "server/internal/input/uinput/devfile.h"

namespace kavrin::input::uinput {

// One evdev event without its time stamp (uinput stamps it).
struct Event {
  uint16_t type = 0;
  uint16_t code = 0;
  int32_t value = 0;

  friend bool operator==(const Event&, const Event&) = default;
};

// The events as consecutive `struct input_event` records, times zero.
base::Bytes EncodeEvents(std::span<const Event> events);
// The events of consecutive `struct input_event` records; a trailing partial
// record is ignored.
std::vector<Event> DecodeEvents(base::ByteView bytes);

// One absolute axis of a uinput device.
struct AbsAxis {
  uint16_t code = 0;
  int32_t minimum = 0;
  int32_t maximum = 0;
  int32_t fuzz = 0;
  int32_t flat = 0;
  int32_t resolution = 0;
};

// What a uinput device declares.
struct DeviceSpec {
  std::string name;
  uint16_t bustype = 0;
  uint16_t vendor = 0;
  uint16_t product = 0;
  uint16_t version = 0;
  std::vector<uint16_t> keys;
  std::vector<AbsAxis> axes;
  std::vector<uint16_t> props;
};

// Declares the device on an open /dev/uinput and creates it: event types,
// key, axis and property bits, UI_DEV_SETUP, one UI_ABS_SETUP per axis, then
// UI_DEV_CREATE. The first failing step's error, named after the step.
base::Result<void> CreateDevice(DeviceFile& file, const DeviceSpec& spec);

// Removes a created device (UI_DEV_DESTROY).
base::Result<void> DestroyDevice(DeviceFile& file);

}  // namespace kavrin::input::uinput
