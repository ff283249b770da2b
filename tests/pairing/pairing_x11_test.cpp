// Pairing a phone from the main window, end to end, with the real program.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <png.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "server/internal/keyexchange/crypto.h"
#include "server/internal/protocol/protocol.h"
#include "server/internal/ui/kit/theme.h"
#include "tests/simdevice/client.h"
#include "tests/xvfb/x11_testing.h"
#include "tests/xvfb/xvfb.h"

// Last: Xlib's macros (None, Status, Bool) would clash with the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace kavrin {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Real time: the program runs on its own clock. Generous, for loaded runs.
constexpr auto kWait = 30s;

bool waitFor(const std::function<bool()>& ok, std::chrono::milliseconds limit = kWait) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (ok()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return ok();
}

int freeUDPPort() {
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
  close(s);
  return ntohs(a.sin_port);
}

// The program with a settings folder of its own.
class program {
 public:
  program(const std::string& display, const fs::path& home, int port) {
    fs::create_directories(home / "config/kavrin");
    fs::create_directories(home / "run");
    fs::permissions(home / "config/kavrin", fs::perms::owner_all, fs::perm_options::replace);
    fs::permissions(home / "run", fs::perms::owner_all, fs::perm_options::replace);
    {
      std::ofstream(home / "config/kavrin/server.json")
          << "{\"port\": " << port << ", \"friendly_name\": \"Desk\"}\n";
    }
    fs::permissions(home / "config/kavrin/server.json", fs::perms::owner_read | fs::perms::owner_write,
                    fs::perm_options::replace);
    log_ = home / "program.log";
    // No firewall, udev or module tool of this machine is reachable: the
    // stand-ins, and `timeout` that the program starts the firewall's tool
    // with.
    const fs::path tools = home / "harmless-tools";
    fs::create_directories(tools);
    std::error_code ec;
    fs::create_symlink(fs::exists("/usr/bin/timeout") ? "/usr/bin/timeout" : "/bin/timeout",
                       tools / "timeout", ec);
    const std::string path = std::string(KAVRIN_SYSTEM_TOOLS) + ":" + tools.string();
    pid_ = fork();
    if (pid_ == 0) {
      const int fd = open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(fd, 1);
      dup2(fd, 2);
      setenv("DISPLAY", display.c_str(), 1);
      setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
      setenv("XDG_RUNTIME_DIR", (home / "run").c_str(), 1);
      setenv("KAVRIN_ADVERTISE", "off", 1);
      setenv("PATH", path.c_str(), 1);
      setenv("KAVRIN_SYSTEM_ROOT", (home / "no-system-root").c_str(), 1);
      unsetenv("DBUS_SESSION_BUS_ADDRESS");
      execl(ZEMBLAR_SERVER, ZEMBLAR_SERVER, static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~program() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    for (int i = 0; i < 200; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(50ms);
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  std::string log() const {
    std::ifstream in(log_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  pid_t pid_ = -1;
  fs::path log_;
};

// The test's own connection to the display (windows the program closes can
// go between listing them and reading their titles: such errors are counted,
// not fatal), and what a user does there.
struct screen : testing::x11Display {
  using x11Display::x11Display;

  // A click as a hand makes it: the pointer first, then the button.
  void click(Window w, int x, int y, unsigned button = 1) {
    auto [ox, oy] = origin(w);
    XTestFakeMotionEvent(dpy, -1, ox + x, oy + y, 0);
    XSync(dpy, False);
    std::this_thread::sleep_for(100ms);
    XTestFakeButtonEvent(dpy, button, True, 0);
    XTestFakeButtonEvent(dpy, button, False, 0);
    XSync(dpy, False);
    std::this_thread::sleep_for(200ms);
  }
  void key(KeySym k, bool shift = false) {
    const KeyCode sh = XKeysymToKeycode(dpy, XK_Shift_L);
    if (shift) XTestFakeKeyEvent(dpy, sh, True, 0);
    XTestFakeKeyEvent(dpy, XKeysymToKeycode(dpy, k), True, 0);
    XTestFakeKeyEvent(dpy, XKeysymToKeycode(dpy, k), False, 0);
    if (shift) XTestFakeKeyEvent(dpy, sh, False, 0);
    XSync(dpy, False);
    std::this_thread::sleep_for(30ms);
  }
  void type(const std::string& text) {
    for (char c : text) {
      if (c == ' ')
        key(XK_space);
      else if (c >= 'A' && c <= 'Z')
        key(XK_a + (c - 'A'), true);
      else
        key(static_cast<KeySym>(c));
    }
  }
  // Whether a rectangle of the window, as the screen shows it, has a pixel
  // of colour c.
  bool has(Window w, int x, int y, int width, int height, ui::Color c) {
    auto [ox, oy] = origin(w);
    const auto px = screenPixels(ox + x, oy + y, width, height);
    for (size_t i = 0; i + 3 < px.size(); i += 4)
      if (px[i] == c.R && px[i + 1] == c.G && px[i + 2] == c.B) return true;
    return false;
  }
  // Waits until the window has drawn its surface (its corner pixel).
  bool drawn(Window w, ui::Color surface) {
    return waitFor([&] { return has(w, 2, 2, 1, 1, surface); });
  }
  // Waits until a window rectangle shows a pixel of colour c.
  bool shows(Window w, int x, int y, int width, int height, ui::Color c) {
    return waitFor([&] { return has(w, x, y, width, height, c); });
  }
};

bool writePNG(const fs::path& path, int w, int h, const std::vector<uint8_t>& rgba) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) return false;
  png_structp p = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(p);
  png_init_io(p, f);
  png_set_IHDR(p, info, static_cast<png_uint_32>(w), static_cast<png_uint_32>(h), 8, PNG_COLOR_TYPE_RGBA,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(p, info);
  for (int j = 0; j < h; ++j) png_write_row(p, &rgba[static_cast<size_t>(j * w * 4)]);
  png_write_end(p, nullptr);
  png_destroy_write_struct(&p, &info);
  fclose(f);
  return true;
}

std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[512];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  pclose(p);
  return out;
}

// Whether the main window's first row shows a status dot of colour c.
bool firstRowDot(screen& s, Window main, ui::Color c) { return s.has(main, 15, 100, 20, 80, c); }

// The simulated phone's identity from a decoded pairing payload.
simdevice::Identity fromPayload(const nlohmann::json& j) {
  simdevice::Identity id;
  id.deviceID = j.at("did").get<std::string>();
  auto seed = base::Base64URLDecode(j.at("pk").get<std::string>());
  EXPECT_TRUE(seed);
  auto pub = keyexchange::Ed25519PublicKeyFromSeed(*seed);
  EXPECT_TRUE(pub);
  base::Bytes priv = *seed;
  priv.insert(priv.end(), pub->begin(), pub->end());
  id.privateKey = base::SecretBytes(base::ByteView(priv));
  id.publicKey = *pub;
  id.serverPublicKey = *base::Base64URLDecode(j.at("spk").get<std::string>());
  for (const auto& t : j.at("tk"))
    id.helloTokens.emplace_back(base::ByteView(*base::Base64URLDecode(t.get<std::string>())));
  return id;
}

TEST(Pairing, FromTheMainWindowToAConnectedDeviceAndItsRevocation) {
  if (run("command -v zbarimg").empty()) GTEST_SKIP() << "zbarimg is not installed";
  testing::PrivateXServer x(1280, 800);
  ASSERT_FALSE(x.name().empty());
  const fs::path home = fs::temp_directory_path() / ("kavrin-pairing-" + std::to_string(getpid()));
  fs::remove_all(home);
  const int port = freeUDPPort();
  program prog(x.name(), home, port);
  screen s(x.name());
  ASSERT_NE(s.dpy, nullptr);
  const ui::Palette pal = ui::DarkPalette();

  // The main window opens at start; its header's "Add a device" sits 36 px
  // left of the menu button at the right edge (1 px per dp).
  const Window main = s.find("kavrin");
  ASSERT_NE(main, 0u) << prog.log();
  ASSERT_TRUE(s.drawn(main, pal.Surface));
  s.click(main, 520 - 14 - 36 - 16, 33);

  // Add Device: the field, a name, Enter.
  const Window add = s.find("Add Device");
  ASSERT_NE(add, 0u) << prog.log();
  ASSERT_TRUE(s.drawn(add, pal.Surface));
  s.click(add, 190, 180);
  s.type("Test Phone");
  s.key(XK_Return);
  ASSERT_TRUE(s.gone("Add Device"));

  // The QR window: moved clear of the others, read back and decoded.
  const Window qr = s.find("Scan from kavrin App");
  ASSERT_NE(qr, 0u) << prog.log();
  ASSERT_TRUE(s.drawn(qr, pal.Surface));
  XMoveWindow(s.dpy, qr, 700, 0);
  XSync(s.dpy, False);
  std::string decoded;
  ASSERT_TRUE(waitFor([&] {
    auto [ox, oy] = s.origin(qr);
    const auto px = s.screenPixels(ox, oy, 340, 500);
    if (px.empty() || !writePNG(home / "qr.png", 340, 500, px)) return false;
    decoded = run("zbarimg -q --raw '" + (home / "qr.png").string() + "' 2>/dev/null");
    return !decoded.empty();
  })) << prog.log();
  const auto j = nlohmann::json::parse(decoded);
  EXPECT_EQ(j.at("v"), 4);
  EXPECT_EQ(j.at("n"), "Desk");
  EXPECT_EQ(prog.log().find(j.at("pk").get<std::string>()), std::string::npos) << "the seed is never logged";

  // The device row is there, never connected (its dot Offline).
  EXPECT_TRUE(waitFor([&] { return firstRowDot(s, main, pal.Offline); }));

  // The simulated phone pairs with what it decoded: key exchange with the
  // hello token, DTLS and VERSION, answered by SERVER_CAPS.
  simdevice::Identity id = fromPayload(j);
  // Read as the phone reads it: split at the last colon, the address bare.
  const std::string ipPort = j.at("ip").get<std::string>();
  const size_t colon = ipPort.rfind(':');
  ASSERT_NE(colon, std::string::npos) << ipPort;
  const std::string host = ipPort.substr(0, colon);
  ASSERT_EQ(host.find('['), std::string::npos) << ipPort;
  const std::string bracketed = host.find(':') == std::string::npos ? host : "[" + host + "]";
  auto server = base::NetAddr::Parse(bracketed + ipPort.substr(colon));
  ASSERT_TRUE(server) << ipPort;
  auto local = base::NetAddr::Parse(bracketed + ":0");
  ASSERT_TRUE(local);
  auto phone = simdevice::Client::New(id, *server, *local);
  ASSERT_TRUE(phone) << phone.error().message();
  auto connected = (*phone)->Connect();
  ASSERT_TRUE(connected) << connected.error().message() << "\n" << prog.log();
  ASSERT_TRUE((*phone)->RecvOpcode(protocol::OpcodeServerCaps, 5s));
  EXPECT_TRUE(waitFor([&] { return firstRowDot(s, main, pal.Online); })) << "the list shows it connected";

  // Done closes the QR window.
  s.click(qr, 170, 451);
  EXPECT_TRUE(s.gone("Scan from kavrin App"));

  // Revoke device access... from the row's menu, then Delete.
  // The menu opens at the pointer on the next frame; its last item is red.
  s.click(main, 200, 135, 3);
  ASSERT_TRUE(s.shows(main, 205, 260, 245, 60, pal.DangerText)) << prog.log();
  s.click(main, 300, 290);
  const Window del = s.find("Delete Device");
  ASSERT_NE(del, 0u) << prog.log();
  ASSERT_TRUE(s.drawn(del, pal.Surface));
  s.click(del, 275, 240);
  EXPECT_TRUE(s.gone("Delete Device"));

  // Its next key exchange fails: the device is unknown now.
  EXPECT_TRUE(waitFor([&] {
    simdevice::Identity again = fromPayload(j);
    again.helloTokens.clear();
    auto c = simdevice::Client::New(again, *server, *local);
    return c && !(*c)->KeyExchange();
  }));
  EXPECT_TRUE(waitFor([&] {
    return !firstRowDot(s, main, pal.Online) && !firstRowDot(s, main, pal.Offline);
  })) << "the list is empty again";
  fs::remove_all(home);
}

}  // namespace
}  // namespace kavrin
