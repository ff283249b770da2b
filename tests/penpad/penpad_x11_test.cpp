// The whole path on Linux: a simulated device's PEN and GAMEPAD_* messages
// over DTLS come out of the X11 backend as the digitizer's uhid reports and
// the Xbox 360 pad's evdev events (on fake device files).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/input.h>
#include <linux/uhid.h>
#include <linux/uinput.h>

#include <cstdlib>
#include <cstring>
#include <thread>

#include "server/internal/input/uinput/fake_devfile.h"
#include "server/internal/input/x11/backend.h"
#include "server/internal/server/dispatch_testing.h"

namespace kavrin::server {
namespace {

using namespace std::chrono_literals;
using input::uinput::Event;
using input::uinput::FakeDevice;
using input::uinput::FakeOpener;
using ::testing::ElementsAre;

// Ends each group of evdev events; the pad test expects one after every single change.
constexpr Event syn{EV_SYN, SYN_REPORT, 0};

template <typename F>
bool eventually(F pred) {
  for (int i = 0; i < 500; i++) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

// The data of the UHID_INPUT2 records written.
std::vector<std::vector<uint8_t>> uhidInputs(const FakeDevice& d) {
  std::vector<std::vector<uint8_t>> out;
  for (const base::Bytes& w : d.Writes()) {
    // Zeroed first and filled with at most its own size, so a record written shorter than the
    // struct leaves the rest zero and a longer one cannot overrun it.
    uhid_event ev{};
    std::memcpy(&ev, w.data(), std::min(w.size(), sizeof(ev)));
    // Other record types go through the same file; skipping them lets the callers count and index
    // input reports alone.
    if (ev.type != UHID_INPUT2) continue;
    const uint8_t* data = &ev.u.input2.data[0];
    // The record's own size sets the length, because the data array has a fixed capacity larger
    // than the report.
    out.emplace_back(data, data + ev.u.input2.size);
  }
  return out;
}

class PenPadX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* display = std::getenv("DISPLAY");
    // The skip leaves SetUp here, before any backend is made, and the test body does not run.
    if (display == nullptr || *display == '\0') GTEST_SKIP() << "no X display";
    input::x11::Options opts;
    // The backend opens its device files through this opener, so what it writes can be read back
    // from the fakes.
    opts.open = opener_.Opener();
    auto b = input::x11::New(base::Clock::Real(), opts);
    // Up to nine more attempts after the first; the assertion below reports the error of the last
    // one.
    for (int i = 1; i < 10 && !b; ++i) b = input::x11::New(base::Clock::Real(), opts);
    ASSERT_TRUE(b) << b.error().message();
    loop_.Start(std::shared_ptr<input::x11::Backend>(std::move(*b)));
  }
  void TearDown() override { loop_.server.reset(); }

  std::shared_ptr<FakeDevice> pad() {
    for (const auto& d : opener_.Opened(input::uinput::uinputPath)) {
      for (const auto& op : d->Ops()) {
        // Several devices may have been opened through the uinput path; the pad is the one that
        // registered BTN_A as a key. Without such a device the result is null, which callers must
        // check.
        if (op.request == UI_SET_KEYBIT && op.value == BTN_A) return d;
      }
    }
    return nullptr;
  }

  FakeOpener opener_;  // outlives the backend inside loop_
  LoopbackServer loop_;
};

TEST_F(PenPadX11, PenStrokeReachesTheDigitizer) {
  auto c = loop_.Connect();
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Send(penMsg(0x01, 0, 0, 0, 0, 0)));
  // Full scale on each axis: the report carries x and y as 0x7FFF and pressure as 0x1FFF, low byte
  // first, and the tilts 9000 and -9000 as 127 and -127 (0x81).
  ASSERT_TRUE(c->Send(penMsg(0x03, 65535, 65535, 65535, 9000, -9000)));
  ASSERT_TRUE(c->Send(penMsg(0x01, 0, 0, 0, 0, 0)));  // lifted: stays where it left the surface
  ASSERT_TRUE(c->Send(penMsg(0x00, 0, 0, 0, 0, 0)));
  auto digitizer = opener_.Last(input::uinput::uhidPath);
  ASSERT_NE(digitizer, nullptr);
  // Waits for at least four reports; the exact match that follows also fails if a fifth has come
  // by then.
  EXPECT_TRUE(eventually([&] { return uhidInputs(*digitizer).size() >= 4; }));
  EXPECT_THAT(uhidInputs(*digitizer),
              ElementsAre(ElementsAre(5, 0x10, 0, 0, 0, 0, 0, 0, 0, 0),
                          ElementsAre(5, 0x11, 0xFF, 0x7F, 0xFF, 0x7F, 0xFF, 0x1F, 127, 0x81),
                          ElementsAre(5, 0x10, 0xFF, 0x7F, 0xFF, 0x7F, 0, 0, 0, 0),
                          ElementsAre(5, 0x00, 0xFF, 0x7F, 0xFF, 0x7F, 0, 0, 0, 0)));
}

TEST_F(PenPadX11, ControllerMessagesReachThePad) {
  auto c = loop_.Connect();
  ASSERT_TRUE(c);
  auto p = pad();
  ASSERT_NE(p, nullptr);
  ASSERT_TRUE(c->Send(base::ByteWriter().U8(protocol::OpcodeGamepadBtn).U8(0).U8(1).take()));
  // The cast sends -1000 as 0xFC18, which has to come out as -1000 again on ABS_RX.
  ASSERT_TRUE(c->Send(base::ByteWriter().U8(protocol::OpcodeGamepadAxis).U8(2).LE16(uint16_t(-1000)).take()));
  ASSERT_TRUE(c->Send(base::ByteWriter().U8(protocol::OpcodeGamepadAxis).U8(4).LE16(uint16_t(-1)).take()));
  // Three messages, each giving one event and its SYN_REPORT, make six.
  EXPECT_TRUE(eventually([&] { return p->Events().size() >= 6; }));
  EXPECT_THAT(p->Events(), ElementsAre(Event{EV_KEY, BTN_A, 1}, syn, Event{EV_ABS, ABS_RX, -1000}, syn,
                                       Event{EV_ABS, ABS_HAT0X, -1}, syn));
  // The held button is released when the device goes.
  ASSERT_TRUE(loop_.server->Disconnect(loop_.id.deviceID));
  EXPECT_TRUE(eventually([&] { return p->Events().size() >= 8; }));
  // Index 6 is the first event after those six. No button-up message was sent, so the release
  // comes from the disconnection.
  EXPECT_EQ(p->Events()[6], (Event{EV_KEY, BTN_A, 0}));
}

}  // namespace
}  // namespace kavrin::server
