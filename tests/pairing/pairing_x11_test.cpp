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
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "server/internal/keyexchange/crypto.h"
#include "server/internal/protocol/protocol.h"
#include "server/internal/ui/kit/theme.h"
#include "server/internal/ui/qrcode/qrcode.h"
#include "tests/simdevice/client.h"
#include "tests/xvfb/x11_testing.h"
#include "tests/xvfb/xvfb.h"

// Last: Xlib's macros (None, Status, Bool) would clash with the headers above.
#include <X11/Xatom.h>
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
  // `settings`: more members of server.json, each with its leading comma.
  program(const std::string& display, const fs::path& home, int port, const std::string& settings = "") {
    fs::create_directories(home / "config/kavrin");
    fs::create_directories(home / "run");
    fs::permissions(home / "config/kavrin", fs::perms::owner_all, fs::perm_options::replace);
    fs::permissions(home / "run", fs::perms::owner_all, fs::perm_options::replace);
    {
      std::ofstream(home / "config/kavrin/server.json")
          << "{\"port\": " << port << ", \"friendly_name\": \"Desk\"" << settings << "}\n";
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
  // Waits until the window has drawn its content: its surface in the
  // corner and text's many shades. Before its first frame a window shows
  // what lay behind it, Xvfb's black and white root weave, whose white is
  // the light theme's surface.
  bool drawnContent(Window w, int width, int height, ui::Color surface) {
    return waitFor([&] {
      if (!has(w, 2, 2, 1, 1, surface)) return false;
      auto [ox, oy] = origin(w);
      const auto px = screenPixels(ox, oy, width, height);
      std::set<uint32_t> shades;
      for (size_t i = 0; i + 3 < px.size() && shades.size() < 16; i += 4)
        shades.insert(uint32_t{px[i]} << 16 | uint32_t{px[i + 1]} << 8 | px[i + 2]);
      return shades.size() >= 16;
    });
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

// The pairing window as a phone's camera sees it, at the scales a desktop
// sets (Xft.dpi) and in both themes: the code on screen decodes to exactly
// the payload of the device the program stored, with its server's identity,
// key, name and port, and it is drawn as the encoder made it, each module
// the same whole number of pixels, black or white, quiet zone included.
struct codeCase {
  int dpi;
  const char* theme;
};
void PrintTo(const codeCase& c, std::ostream* os) { *os << c.dpi << " dpi, " << c.theme; }

class PairingWindow : public ::testing::TestWithParam<codeCase> {};

TEST_P(PairingWindow, TheCodeOnScreenIsTheStoredDevicesPayload) {
  if (run("command -v zbarimg").empty()) GTEST_SKIP() << "zbarimg is not installed";
  const codeCase c = GetParam();
  const float k = static_cast<float>(c.dpi) / 96;
  auto px = [k](int dp) { return static_cast<int>(static_cast<float>(dp) * k); };
  testing::PrivateXServer xserver(2560, 1440);
  ASSERT_FALSE(xserver.name().empty());
  screen s(xserver.name());
  ASSERT_NE(s.dpy, nullptr);
  // As a desktop's settings daemon leaves it, before the program starts.
  const std::string resources = "Xft.dpi:\t" + std::to_string(c.dpi) + "\n";
  XChangeProperty(s.dpy, DefaultRootWindow(s.dpy), XA_RESOURCE_MANAGER, XA_STRING, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(resources.data()),
                  static_cast<int>(resources.size()));
  XSync(s.dpy, False);
  const fs::path home = fs::temp_directory_path() / ("kavrin-paircode-" + std::to_string(getpid()));
  fs::remove_all(home);
  const int port = freeUDPPort();
  program prog(xserver.name(), home, port, std::string(", \"theme_mode\": \"") + c.theme + "\"");
  const ui::Palette pal = std::string(c.theme) == "dark" ? ui::DarkPalette() : ui::LightPalette();

  // Add a device, name it, Enter.
  const Window main = s.find("kavrin");
  ASSERT_NE(main, 0u) << prog.log();
  ASSERT_TRUE(s.drawnContent(main, px(520), px(600), pal.Surface));
  s.click(main, px(520 - 14 - 36 - 16), px(33));
  const Window add = s.find("Add Device");
  ASSERT_NE(add, 0u) << prog.log();
  ASSERT_TRUE(s.drawnContent(add, px(380), px(297), pal.Surface));
  s.click(add, px(190), px(180));
  s.type("Test Phone");
  s.key(XK_Return);
  ASSERT_TRUE(s.gone("Add Device"));

  // The code window, clear of the others at the screen's right edge and
  // on top, read off the screen.
  const Window qr = s.find("Scan from kavrin App");
  ASSERT_NE(qr, 0u) << prog.log();
  const int w = px(340), h = px(500);
  ASSERT_TRUE(s.drawnContent(qr, w, h, pal.Surface));
  XMoveWindow(s.dpy, qr, 2560 - w, 0);
  XRaiseWindow(s.dpy, qr);
  XSync(s.dpy, False);
  ASSERT_EQ(s.attrs(qr).width, w);
  std::vector<uint8_t> shot;
  std::string decoded;
  ASSERT_TRUE(waitFor([&] {
    auto [ox, oy] = s.origin(qr);
    shot = s.screenPixels(ox, oy, w, h);
    if (shot.empty() || !writePNG(home / "qr.png", w, h, shot)) return false;
    decoded = run("zbarimg -q --raw '" + (home / "qr.png").string() + "' 2>/dev/null");
    return !decoded.empty();
  })) << prog.log();
  // zbarimg ends each symbol's text with a line break.
  if (decoded.ends_with('\n')) decoded.pop_back();

  // The payload of the device the program stored, with the server's own
  // identity, name, key and port: the seed alone is never stored, and its
  // public key is the stored one.
  const auto j = nlohmann::json::parse(decoded);
  std::ifstream in(home / "config/kavrin/server.json");
  const auto cfg = nlohmann::json::parse(in);
  ASSERT_EQ(cfg.at("devices").size(), 1u);
  const auto& dev = cfg.at("devices")[0];
  std::ifstream keyFile(home / "config/kavrin/server_key");
  std::string keyText((std::istreambuf_iterator<char>(keyFile)), {});
  while (!keyText.empty() && std::isspace(static_cast<unsigned char>(keyText.back()))) keyText.pop_back();
  auto serverSeed = base::Base64URLDecode(keyText);
  ASSERT_TRUE(serverSeed);
  auto serverKey = keyexchange::Ed25519PublicKeyFromSeed(*serverSeed);
  ASSERT_TRUE(serverKey);
  const std::string ip = j.at("ip").get<std::string>();
  EXPECT_TRUE(ip.ends_with(":" + std::to_string(port))) << ip;
  auto want = qrcode::BuildPayloadV4(cfg.at("server_id").get<std::string>(), "Desk",
                                     dev.at("device_id").get<std::string>(), j.at("pk").get<std::string>(),
                                     base::Base64URLEncode(*serverKey), ip,
                                     dev.at("hello_tokens").get<std::vector<std::string>>());
  ASSERT_TRUE(want);
  EXPECT_EQ(decoded, want->view());
  auto seed = base::Base64URLDecode(j.at("pk").get<std::string>());
  ASSERT_TRUE(seed);
  auto devKey = keyexchange::Ed25519PublicKeyFromSeed(*seed);
  ASSERT_TRUE(devKey);
  EXPECT_EQ(base::Base64URLEncode(*devKey), dev.at("public_key").get<std::string>());
  EXPECT_EQ(prog.log().find(j.at("pk").get<std::string>()), std::string::npos) << "the seed is never logged";

  // Drawn as encoded: the first pure black pixel is the top-left finder's
  // corner, seven modules wide; the square from four modules before it
  // matches the code's modules pixel for pixel.
  auto modules = qrcode::GenerateQR(decoded, 1);
  ASSERT_TRUE(modules);
  const int n = (*modules)->Bounds().Dx();
  auto black = [&](int x, int y) {
    const size_t o = (static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x)) * 4;
    return shot[o] == 0 && shot[o + 1] == 0 && shot[o + 2] == 0;
  };
  auto white = [&](int x, int y) {
    const size_t o = (static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x)) * 4;
    return shot[o] == 255 && shot[o + 1] == 255 && shot[o + 2] == 255;
  };
  int fx = -1, fy = -1;
  for (int y = 0; y < h && fy < 0; ++y)
    for (int x = 0; x < w; ++x)
      if (black(x, y)) {
        fx = x, fy = y;
        break;
      }
  ASSERT_GE(fy, 0);
  int edge = 0;
  while (fx + edge < w && black(fx + edge, fy)) ++edge;
  ASSERT_EQ(edge % 7, 0) << "the finder's edge is " << edge << " px";
  const int m = edge / 7;
  EXPECT_GE(m, px(3)) << "modules of at least 3 px at 96 dpi";
  const int x0 = fx - 4 * m, y0 = fy - 4 * m;
  ASSERT_TRUE(x0 >= 0 && y0 >= 0 && x0 + n * m <= w && y0 + n * m <= h) << x0 << "," << y0;
  int wrong = 0;
  for (int y = 0; y < n * m; ++y)
    for (int x = 0; x < n * m; ++x) {
      const bool dark = (*modules)->At(x / m, y / m).R == 0;
      wrong += !(dark ? black(x0 + x, y0 + y) : white(x0 + x, y0 + y));
    }
  EXPECT_EQ(wrong, 0) << "pixels off their module's colour, of " << n * m * n * m << "; " << n
                      << " modules of " << m << " px at (" << x0 << "," << y0 << "), "
                      << (home / "qr.png").string();
  if (!HasFailure()) fs::remove_all(home);
}

INSTANTIATE_TEST_SUITE_P(ScalesAndThemes, PairingWindow,
                         ::testing::Values(codeCase{96, "dark"}, codeCase{96, "light"}, codeCase{144, "dark"},
                                           codeCase{144, "light"}, codeCase{192, "dark"},
                                           codeCase{192, "light"}),
                         [](const ::testing::TestParamInfo<codeCase>& i) {
                           return "Dpi" + std::to_string(i.param.dpi) + "_" + i.param.theme;
                         });

}  // namespace
}  // namespace kavrin
