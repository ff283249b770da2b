// The real program as a person meets it, on an Xvfb of the test's own and a
// session bus of its own: the message it shows when its port is taken (read
// back, OK clicked or a key pressed, the exit code), the message of a start
// whose settings cannot be used, whether closing its main window ends it,
// by whether the desktop shows its tray icon, and what it says of the
// firewall and the USB service this computer has.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/net.h"
#include "ruvo/gpu/internal/reference/reference.h"
#include "server/cmd/zemblar-server/runners.h"
#include "server/internal/config/testing.h"
#include "server/internal/sdbus/testbus_linux.h"
#include "server/internal/ui/config/notices.h"
#include "server/internal/ui/config/settings.h"
#include "server/internal/ui/kit/theme.h"
#include "server/internal/ui/tray/watcher_testing_linux.h"
#include "server/internal/update/update.h"
#include "tests/xvfb/x11_testing.h"
#include "tests/xvfb/xvfb.h"

// clang-format off
#include <X11/Xatom.h>
#include <X11/keysym.h>
// clang-format on

namespace kavrin {
namespace {

using namespace std::chrono_literals;
using kavrin::testing::eventually;

// The folder of harmless tools that the program reaches on the PATH the
// tests give it: `timeout`, with which it starts the firewall's tool, and
// `sleep`, which fakes use.
std::string harmlessTools(const std::filesystem::path& folder) {
  namespace fs = std::filesystem;
  const fs::path bin = folder / "harmless-tools";
  fs::create_directories(bin);
  for (const char* tool : {"timeout", "sleep"}) {
    for (const char* dir : {"/usr/bin", "/bin"}) {
      std::error_code ec;
      if (fs::exists(fs::path(dir) / tool) && !fs::exists(bin / tool)) {
        fs::create_symlink(fs::path(dir) / tool, bin / tool, ec);
      }
    }
  }
  return bin.string();
}

// The PATH of a program under test: `first` (the test's own fakes, when
// given), the stand-ins of tests/systemtools and the harmless tools; no
// firewall, udev or module tool of this machine is reachable through it.
std::string toolPath(const std::filesystem::path& folder, const std::string& first = "") {
  return (first.empty() ? "" : first + ":") + KAVRIN_SYSTEM_TOOLS + ":" + harmlessTools(folder);
}

// What else a start differs in: variables taken out of its environment,
// and the user it runs as (none: the test's own).
struct startAs {
  std::vector<std::string> unset;
  std::optional<uid_t> user;
};

// The program started with the test's settings folder, bus and display (and
// `env`, name and value, on top); standard error goes to a file the test
// reads (`logName` in the folder). The system it sees is the test's: its
// files under a root of no files, its tools those of toolPath.
class program {
 public:
  program(const std::string& folder, const std::string& bus, std::vector<std::string> args = {},
          const std::vector<std::pair<std::string, std::string>>& env = {},
          const std::string& logName = "stderr.log", const startAs& as = {}) {
    log_ = folder + "/" + logName;
    const std::string runtime = folder + "/runtime";
    std::filesystem::create_directories(runtime);
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    const std::string path = toolPath(folder);
    pid_ = fork();
    if (pid_ != 0) return;
    setenv("XDG_CONFIG_HOME", folder.c_str(), 1);
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    setenv("XDG_SESSION_ID", "program-test", 1);
    setenv("KAVRIN_ADVERTISE", "off", 1);
    setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
    setenv("PATH", path.c_str(), 1);
    setenv("KAVRIN_SYSTEM_ROOT", (folder + "/no-system-root").c_str(), 1);
    setenv("KAVRIN_TOOL_CALLS", (folder + "/tool-calls").c_str(), 1);
    for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
    for (const auto& name : as.unset) unsetenv(name.c_str());
    int fd = open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd >= 0) dup2(fd, 2);
    if (as.user && (setgroups(0, nullptr) != 0 || setresgid(*as.user, *as.user, *as.user) != 0 ||
                    setresuid(*as.user, *as.user, *as.user) != 0)) {
      _exit(126);
    }
    std::vector<char*> argv{const_cast<char*>(KAVRIN_SERVER_PATH)};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(KAVRIN_SERVER_PATH, argv.data());
    _exit(127);
  }
  ~program() {
    if (pid_ > 0 && !code_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  std::string log() {
    std::ifstream in(log_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  bool logged(const std::string& msg) { return log().find("msg=\"" + msg + "\"") != std::string::npos; }
  bool waitLogged(const std::string& msg) {
    return eventually([&] { return logged(msg); });
  }
  bool running() {
    if (code_) return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) != pid_) return true;
    code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return false;
  }
  // The exit code once it has ended; none when it still runs after the
  // hang guard.
  std::optional<int> exitCode() {
    eventually([&] { return !running(); });
    return code_;
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  std::string log_;
  std::optional<int> code_;
};

bool near(const uint8_t* px, ui::Color c) {
  auto close = [](int a, int b) { return std::abs(a - b) <= 2; };
  return close(px[0], c.R) && close(px[1], c.G) && close(px[2], c.B);
}

void writeSettings(const config::testing::TempDir& dir, int port, const std::string& theme) {
  std::filesystem::create_directories(dir / "kavrin");
  std::ofstream(dir / "kavrin/server.json")
      << "{\"port\": " << port << ", \"theme_mode\": \"" << theme << "\"}\n";
}

int freePort() {
  auto c = base::UDPConn::Listen(0);
  return c ? (*c)->LocalAddr().port() : 0;
}

// The window manager's close button.
void closeWindow(kavrin::testing::x11Display& d, ::Window w) {
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = w;
  ev.xclient.message_type = XInternAtom(d.dpy, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = long(XInternAtom(d.dpy, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  XSendEvent(d.dpy, w, False, NoEventMask, &ev);
  XFlush(d.dpy);
}

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (d.dpy == nullptr) GTEST_SKIP() << "no X display";
    if (bus.address().empty()) GTEST_SKIP() << "no dbus-daemon";
  }
  // With KAVRIN_PROGRAM_PNG_DIR set, the window once drawn (no longer the
  // plain white it is before its first frame) as <name>.png there.
  void writeShot(::Window w, const std::string& name) {
    const char* out = std::getenv("KAVRIN_PROGRAM_PNG_DIR");
    if (out == nullptr) return;
    const XWindowAttributes a = d.attrs(w);
    std::vector<uint8_t> px;
    eventually([&] {
      px = d.pixels(w, a.width, a.height);
      return !px.empty() && !(px[0] == 255 && px[1] == 255 && px[2] == 255);
    });
    ruvo::gpu::internal::reference::WritePNG((std::string(out) + "/" + name + ".png").c_str(), px, a.width,
                                             a.height);
  }
  // The message window w read back once drawn (the look's surface in the
  // corner and its OK button; before the first frame it is plain white),
  // written as <name>.png where KAVRIN_PROGRAM_PNG_DIR says: how many pixels
  // of its upper half have the text colour, and the OK button's centre.
  struct message {
    int text = 0;
    int okX = 0, okY = 0, ok = 0;
  };
  std::optional<message> readMessage(::Window w, const ui::Palette& pal, ui::Color text,
                                     const std::string& name) {
    const XWindowAttributes a = d.attrs(w);
    std::vector<uint8_t> px;
    const bool drawn = eventually([&] {
      px = d.pixels(w, a.width, a.height);
      if (px.empty() || !near(&px[0], pal.Surface)) return false;
      for (size_t i = 0; i < px.size(); i += 4)
        if (near(&px[i], pal.Primary)) return true;
      return false;
    });
    if (!drawn) return std::nullopt;
    if (const char* out = std::getenv("KAVRIN_PROGRAM_PNG_DIR")) {
      ruvo::gpu::internal::reference::WritePNG((std::string(out) + "/" + name + ".png").c_str(), px, a.width,
                                               a.height);
    }
    message m;
    for (int y = 0; y < a.height; y++) {
      for (int x = 0; x < a.width; x++) {
        const uint8_t* q = &px[(size_t(y) * a.width + x) * 4];
        if (y < a.height / 2 && near(q, text)) m.text++;
        if (y > a.height / 2 && x > a.width / 2 && near(q, pal.Primary)) m.okX += x, m.okY += y, m.ok++;
      }
    }
    if (m.ok > 0) m.okX /= m.ok, m.okY /= m.ok;
    return m;
  }
  kavrin::testing::x11Display d;
  sdbus::TestBus bus;
  config::testing::TempDir dir;
};

// Another program holds the port: a person sees the message that names it,
// in the look they chose and the danger colour, and the program ends with
// code 0 once they press OK.
TEST_F(ProgramTest, APortTakenShowsTheMessageAndOKEndsTheProgram) {
  for (const std::string theme : {"dark", "light"}) {
    SCOPED_TRACE(theme);
    auto taken = base::UDPConn::Listen(0);
    ASSERT_TRUE(taken);
    const int port = (*taken)->LocalAddr().port();
    writeSettings(dir, port, theme);
    program p(dir.path(), bus.address());

    const ::Window w = d.find("kavrin");
    ASSERT_NE(w, 0u) << p.log();
    const XWindowAttributes a = d.attrs(w);
    EXPECT_EQ(a.width, 400) << "the message window, not the main window";
    const ui::Palette pal = theme == "light" ? ui::LightPalette() : ui::DarkPalette();
    const auto m = readMessage(w, pal, pal.DangerText, "port-taken-" + theme);
    ASSERT_TRUE(m) << "never drawn";
    EXPECT_TRUE(p.logged("cannot listen; exiting"));
    EXPECT_GT(m->text, 100) << "the message in the danger colour";
    ASSERT_GT(m->ok, 100) << "no OK button";
    EXPECT_TRUE(p.running()) << "waits for the person";

    d.click(w, m->okX, m->okY);
    auto code = p.exitCode();
    ASSERT_TRUE(code) << "still runs after OK";
    EXPECT_EQ(*code, 0);
    const std::string log = p.log();
    const auto at = [&](const std::string& m) { return log.find("msg=\"" + m + "\""); };
    EXPECT_LT(at("cannot listen; exiting"), at("kavrin Server ready"));
    EXPECT_LT(at("kavrin Server ready"), at("quit requested"));
    EXPECT_NE(at("shutdown complete"), std::string::npos) << log;
    ASSERT_TRUE(eventually([&] { return d.count("kavrin") == 0; }));
  }
}

// A request to stop (SIGTERM, SIGINT, SIGHUP: a service manager, Ctrl+C,
// the terminal or the session ending) that comes while a start-up message
// waits for the person ends the program as it would at any other time: the
// message goes away and the exit code is 0, without anyone pressing OK.
TEST_F(ProgramTest, AStopRequestEndsTheProgramWhileAStartUpMessageShows) {
  for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    const std::string round = std::to_string(sig);
    {
      auto taken = base::UDPConn::Listen(0);
      ASSERT_TRUE(taken);
      writeSettings(dir, (*taken)->LocalAddr().port(), "dark");
      program p(dir.path(), bus.address(), {}, {}, "taken-" + round + ".log");
      ASSERT_NE(d.find("kavrin"), 0u) << p.log();
      ASSERT_TRUE(p.waitLogged("cannot listen; exiting")) << p.log();
      ASSERT_EQ(kill(p.pid(), sig), 0);
      auto code = p.exitCode();
      ASSERT_TRUE(code) << "still waits for OK after the stop request";
      EXPECT_EQ(*code, 0);
      EXPECT_TRUE(p.logged("received signal")) << p.log();
      EXPECT_TRUE(p.logged("shutdown complete")) << p.log();
      EXPECT_TRUE(eventually([&] { return d.count("kavrin") == 0; }));
    }
    {
      // The running one cannot answer (stopped): the second start tells the
      // person that it runs, and a stop request ends that start too.
      writeSettings(dir, freePort(), "dark");
      program first(dir.path(), bus.address(), {}, {}, "first-" + round + ".log");
      ASSERT_TRUE(first.waitLogged("kavrin Server ready")) << first.log();
      ASSERT_NE(d.find("kavrin"), 0u) << first.log();
      const std::vector<::Window> before = d.mapped();
      ASSERT_EQ(kill(first.pid(), SIGSTOP), 0);
      program second(dir.path(), bus.address(), {}, {}, "second-" + round + ".log");
      ::Window w = 0;
      ASSERT_TRUE(eventually([&] {
        for (::Window m : d.mapped())
          if (std::find(before.begin(), before.end(), m) == before.end() && d.title(m) == "kavrin") w = m;
        return w != 0;
      })) << "no message window"
          << second.log();
      ASSERT_EQ(kill(second.pid(), sig), 0);
      auto code = second.exitCode();
      ASSERT_TRUE(code) << "still waits for OK after the stop request";
      EXPECT_EQ(*code, 0);
      EXPECT_TRUE(eventually([&] {
        const std::vector<::Window> now = d.mapped();
        return std::find(now.begin(), now.end(), w) == now.end();
      })) << "the message stays";
      ASSERT_EQ(kill(first.pid(), SIGCONT), 0);
      EXPECT_TRUE(first.running());
    }
  }
}

// A start that finds the program running but gets no answer from it (here
// the running one is stopped) tells the person so, in their saved look and
// the primary text colour, and ends with code 0 once they press OK; the
// running one goes on untouched.
TEST_F(ProgramTest, AStartTheRunningOneCannotAnswerSaysItIsRunning) {
  for (const std::string theme : {"light", "dark"}) {
    SCOPED_TRACE(theme);
    writeSettings(dir, freePort(), theme);
    program first(dir.path(), bus.address());
    ASSERT_TRUE(first.waitLogged("kavrin Server ready")) << first.log();
    ASSERT_NE(d.find("kavrin"), 0u) << first.log();
    const std::vector<::Window> before = d.mapped();
    ASSERT_EQ(kill(first.pid(), SIGSTOP), 0);

    program second(dir.path(), bus.address(), {}, {}, "second.log");
    ::Window w = 0;
    ASSERT_TRUE(eventually([&] {
      for (::Window m : d.mapped())
        if (std::find(before.begin(), before.end(), m) == before.end() && d.title(m) == "kavrin") w = m;
      return w != 0;
    })) << "no message window";
    const XWindowAttributes a = d.attrs(w);
    EXPECT_EQ(a.width, 400) << "the message window";
    const ui::Palette pal = theme == "light" ? ui::LightPalette() : ui::DarkPalette();
    const auto m = readMessage(w, pal, pal.TextPrimary, "already-running-" + theme);
    ASSERT_TRUE(m) << "never drawn";
    EXPECT_GT(m->text, 100) << "the message in the primary text colour";
    ASSERT_GT(m->ok, 100) << "no OK button";
    EXPECT_TRUE(second.running()) << "waits for the person";

    d.click(w, m->okX, m->okY);
    auto code = second.exitCode();
    ASSERT_TRUE(code) << "still runs after OK";
    EXPECT_EQ(*code, 0);
    EXPECT_TRUE(second.logged("another instance of kavrin is already running; exiting")) << second.log();
    EXPECT_FALSE(second.logged("kavrin Server ready")) << "the second start served nothing";

    ASSERT_EQ(kill(first.pid(), SIGCONT), 0);
    EXPECT_TRUE(first.running());
    EXPECT_NE(d.find("kavrin"), 0u) << "the running one's window stays";
  }
}

// No icon shows (a session bus without a StatusNotifierWatcher, as on a
// plain GNOME desktop, or no session bus at all): closing the main window
// is the only way out, and it ends the program.
TEST_F(ProgramTest, WithoutATrayIconClosingTheMainWindowEndsTheProgram) {
  for (const bool withBus : {true, false}) {
    SCOPED_TRACE(withBus ? "bus without a watcher" : "no session bus");
    writeSettings(dir, freePort(), "dark");
    program p(dir.path(), withBus ? bus.address() : "unix:path=" + dir.path() + "/no-bus");
    const ::Window w = d.find("kavrin");
    ASSERT_NE(w, 0u) << p.log();
    EXPECT_EQ(d.attrs(w).width, 520) << "the main window";
    ASSERT_TRUE(p.waitLogged("tray: no icon shows; closing the main window ends kavrin")) << p.log();
    closeWindow(d, w);
    auto code = p.exitCode();
    ASSERT_TRUE(code) << "still runs with no window and no icon";
    EXPECT_EQ(*code, 0);
    EXPECT_TRUE(p.logged("quit requested"));
  }
}

// Started by the log-on entry without an icon, the program opens its
// window all the same; with an icon it stays in the tray, and closing the
// window a click on the icon opened leaves it running.
TEST_F(ProgramTest, TheLogOnStartShowsTheWindowOnlyWithoutAnIcon) {
  {
    writeSettings(dir, freePort(), "dark");
    program p(dir.path(), bus.address(), {"-autostart"});
    const ::Window w = d.find("kavrin");
    ASSERT_NE(w, 0u) << "no icon, and no window either" << p.log();
    closeWindow(d, w);
    ASSERT_TRUE(p.exitCode());
  }
  tray::testing::fakeWatcher watcher(bus.address());
  writeSettings(dir, freePort(), "dark");
  program p(dir.path(), bus.address(), {"-autostart"});
  const std::string item = watcher.waitForItem();
  ASSERT_FALSE(item.empty()) << p.log();
  ASSERT_TRUE(p.waitLogged("kavrin Server ready")) << p.log();
  ASSERT_TRUE(p.waitLogged("tray: the icon shows; closing the main window leaves kavrin running")) << p.log();
  EXPECT_EQ(d.count("kavrin"), 0) << "stays in the tray";
  // A left click on the icon opens the main window; closing it ends nothing.
  ASSERT_EQ(system(("busctl --address='" + bus.address() + "' call " + item +
                    " /StatusNotifierItem org.kde.StatusNotifierItem Activate ii 0 0 >/dev/null")
                       .c_str()),
            0);
  ::Window w = d.find("kavrin");
  ASSERT_NE(w, 0u);
  closeWindow(d, w);
  ASSERT_TRUE(eventually([&] { return d.count("kavrin") == 0; }));
  ASSERT_EQ(system(("busctl --address='" + bus.address() + "' call " + item +
                    " /StatusNotifierItem org.kde.StatusNotifierItem Activate ii 0 0 >/dev/null")
                       .c_str()),
            0);
  EXPECT_NE(d.find("kavrin"), 0u) << "the program ended with its window";
  EXPECT_FALSE(p.logged("quit requested"));
  kill(p.pid(), SIGTERM);
  auto code = p.exitCode();
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0);
}

// How many lines of the file are `line`.
int linesOf(const std::filesystem::path& file, const std::string& line) {
  std::ifstream in(file);
  int n = 0;
  for (std::string l; std::getline(in, l);) n += l == line;
  return n;
}

// On a computer whose firewall is ufw and which has no usbmuxd, the program
// names both as Linux has them: the firewall notice opens at start for the
// missing rules, Settings has the firewall's row, opened while the tool that
// tells which firewall runs still hangs (it is asked in the background), and
// the USB record says how to install usbmuxd. The ufw it reaches is the
// stand-in, which changes nothing (run as root, the program tries to write
// the rules at start).
TEST_F(ProgramTest, NamesTheFirewallInUseAndUsbmuxdWithoutWaitingForTheTool) {
  namespace fs = std::filesystem;
  const fs::path folder = dir.path(), root = folder / "root", bin = folder / "bin",
                 calls = folder / "firewall-cmd.calls", hang = folder / "firewall-cmd.hang";
  fs::create_directories(root / "etc/ufw");
  std::ofstream(root / "etc/ufw/ufw.conf") << "ENABLED=yes\n";
  // firewalld is not running; while `hang` exists the tool hangs as on a
  // stuck bus, deaf to the time limit's TERM.
  fs::create_directories(bin);
  std::ofstream(bin / "firewall-cmd") << "#!/bin/sh\n"
                                      << "echo start >>'" << calls.string() << "'\n"
                                      << "trap '' TERM\n"
                                      << "while [ -e '" << hang.string() << "' ]; do sleep 0.1; done\n"
                                      << "echo end >>'" << calls.string() << "'\n"
                                      << "echo 'not running'\nexit 252\n";
  fs::permissions(bin / "firewall-cmd", fs::perms::owner_all);
  const int port = freePort();
  writeSettings(dir, port, "dark");
  program p(dir.path(), bus.address(), {},
            {{"KAVRIN_SYSTEM_ROOT", root.string()},
             {"PATH", toolPath(folder, bin.string())},
             {"USBMUXD_SOCKET_ADDRESS", "UNIX:" + (folder / "no-usbmuxd").string()}});
  ASSERT_TRUE(p.waitLogged("kavrin Server ready")) << p.log();

  // The firewall notice for the missing rules, beside the main window.
  ::Window main = 0, notice = 0;
  ASSERT_TRUE(eventually([&] {
    for (::Window w : d.mapped()) {
      if (d.title(w) != "kavrin") continue;
      (d.attrs(w).width == int(ui::FirewallDialogWidth) ? notice : main) = w;
    }
    return main != 0 && notice != 0;
  })) << p.log();
  EXPECT_TRUE(p.logged("firewall: no rule lets a device on the network reach this server")) << p.log();
  EXPECT_EQ(d.attrs(notice).height, ui::FirewallNoticeHeight(ui::FirewallNeedCreate, "ufw"));
  writeShot(notice, "firewall-notice-ufw");
  closeWindow(d, notice);
  ASSERT_TRUE(eventually([&] { return d.count("kavrin") == 1; }));

  // What the program asked at start has been answered; from now on the
  // tool hangs.
  ASSERT_TRUE(eventually(
      [&] { return linesOf(calls, "end") >= 1 && linesOf(calls, "end") == linesOf(calls, "start"); }));
  std::ofstream(hang) << "";
  const int answered = linesOf(calls, "end");

  // Settings from the main window's menu: the button at the header's right
  // end, "Settings" below it. It opens well before the tool's own time
  // limit (20 s) would end the hang.
  ::Window settings = 0;
  const auto clicked = std::chrono::steady_clock::now();
  while (settings == 0 && std::chrono::steady_clock::now() - clicked < 12s) {
    d.click(main, 490, 33);
    std::this_thread::sleep_for(700ms);
    d.click(main, 330, 162);
    for (int i = 0; i < 20 && settings == 0; i++) {
      for (::Window w : d.mapped())
        if (d.title(w) == "Settings") settings = w;
      if (settings == 0) std::this_thread::sleep_for(100ms);
    }
  }
  ASSERT_NE(settings, 0u) << "Settings did not open within 12 s" << p.log();
  // Opened while the tool still hangs, and it asked afresh for the next
  // opening.
  EXPECT_EQ(linesOf(calls, "end"), answered);
  EXPECT_TRUE(eventually([&] { return linesOf(calls, "start") > answered; }));
  // Measured with the firewall's row: ufw, as found before.
  const bool updates = update::Offered();
  const int withRow = ui::SettingsWindowMinHeight(settingsMeasureData(true, 1, "ufw", updates));
  EXPECT_NE(withRow, ui::SettingsWindowMinHeight(settingsMeasureData(true, 1, "", updates)));
  // The Updates section only where this build names an update server.
  EXPECT_NE(withRow, ui::SettingsWindowMinHeight(settingsMeasureData(true, 1, "ufw", !updates)));
  EXPECT_EQ(d.attrs(settings).height, withRow);
  writeShot(settings, "settings-ufw");

  ASSERT_TRUE(p.waitLogged("USB support unavailable")) << p.log();
  const std::string log = p.log();
  EXPECT_NE(log.find("usbmuxd not found (install it on Debian or Ubuntu with: sudo apt install usbmuxd)"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("Apple Mobile Device Service"), std::string::npos) << log;
  // As root the program writes the rules at start: into the stand-in,
  // which changes nothing.
  std::ifstream toolCalls(folder / "tool-calls");
  std::stringstream asked;
  asked << toolCalls.rdbuf();
  if (::geteuid() == 0) {
    EXPECT_NE(asked.str().find("ufw allow"), std::string::npos) << asked.str() << log;
  } else {
    EXPECT_EQ(asked.str().find("ufw"), std::string::npos) << asked.str();
  }

  fs::remove(hang);
  kill(p.pid(), SIGTERM);
  auto code = p.exitCode();
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0);
}

// ufw is on and its rule files are root's, as ufw makes them: the program
// cannot read them, so it cannot tell whether devices get in. Settings says
// so ("Cannot tell", not "Allowed"), and nothing is asked at start. Every
// firewall tool it could reach is the test's own, so nothing of this
// computer's firewall is read or changed.
TEST_F(ProgramTest, SettingsSaysItCannotTellWhenUfwRulesCannotBeRead) {
  namespace fs = std::filesystem;
  const fs::path folder = dir.path(), root = folder / "root", bin = folder / "bin",
                 calls = folder / "tool.calls";
  fs::create_directories(root / "etc/ufw");
  std::ofstream(root / "etc/ufw/ufw.conf") << "ENABLED=yes\n";
  // A link to itself: unreadable even for root, as the real files are for
  // a user.
  for (const char* file : {"user.rules", "user6.rules"}) fs::create_symlink(file, root / "etc/ufw" / file);
  fs::create_directories(bin);
  std::ofstream(bin / "firewall-cmd")
      << "#!/bin/sh\necho \"firewall-cmd $*\" >>'" << calls.string() << "'\necho 'not running'\nexit 252\n";
  std::ofstream(bin / "ufw") << "#!/bin/sh\necho \"ufw $*\" >>'" << calls.string() << "'\nexit 1\n";
  for (const char* tool : {"firewall-cmd", "ufw"}) fs::permissions(bin / tool, fs::perms::owner_all);
  const int port = freePort();
  writeSettings(dir, port, "dark");
  program p(dir.path(), bus.address(), {},
            {{"KAVRIN_SYSTEM_ROOT", root.string()},
             {"PATH", bin.string() + ":" + std::getenv("PATH")},
             {"USBMUXD_SOCKET_ADDRESS", "UNIX:" + (folder / "no-usbmuxd").string()}});
  ASSERT_TRUE(p.waitLogged("kavrin Server ready")) << p.log();
  ASSERT_TRUE(
      p.waitLogged("firewall: cannot tell whether devices can reach this server; Settings offers to check"))
      << p.log();
  EXPECT_TRUE(p.logged("firewall: could not check the rules")) << p.log();
  EXPECT_FALSE(p.logged("firewall: no rule lets a device on the network reach this server")) << p.log();
  const ::Window main = d.find("kavrin");
  ASSERT_NE(main, 0u) << p.log();

  ::Window settings = 0;
  const auto clicked = std::chrono::steady_clock::now();
  while (settings == 0 && std::chrono::steady_clock::now() - clicked < 30s) {
    d.click(main, 490, 33);
    std::this_thread::sleep_for(700ms);
    d.click(main, 330, 162);
    for (int i = 0; i < 20 && settings == 0; i++) {
      for (::Window w : d.mapped())
        if (d.title(w) == "Settings") settings = w;
      if (settings == 0) std::this_thread::sleep_for(100ms);
    }
  }
  ASSERT_NE(settings, 0u) << "Settings did not open" << p.log();
  // No firewall notice was opened at start: only the main window and Settings.
  EXPECT_EQ(d.count("kavrin"), 1);
  writeShot(settings, "settings-cannot-tell");

  // Its row opens the question of whether to look with administrator
  // rights, in the words for not knowing.
  ::Window notice = 0;
  ASSERT_TRUE(eventually([&] {
    d.click(settings, 200, 106);
    for (::Window w : d.mapped())
      if (d.title(w) == "kavrin" && d.attrs(w).width == int(ui::FirewallDialogWidth)) notice = w;
    return notice != 0;
  })) << p.log();
  EXPECT_EQ(d.attrs(notice).height, ui::FirewallNoticeHeight(ui::FirewallNeedUnknown, "ufw"));
  writeShot(notice, "firewall-notice-cannot-tell");
  closeWindow(d, notice);
  ASSERT_TRUE(eventually([&] { return d.count("kavrin") == 1; }));

  kill(p.pid(), SIGTERM);
  auto code = p.exitCode();
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0);
  // Asked whether firewalld runs, never told ufw to do anything.
  std::ifstream in(calls);
  for (std::string line; std::getline(in, line);)
    EXPECT_EQ(line.rfind("firewall-cmd --state", 0), 0u) << line;
}

// A build that names no store page has no download code to offer: the main
// window's empty list draws without one, and nothing is logged about it.
TEST_F(ProgramTest, NoStorePageNoDownloadCodeAndNoWarning) {
  if (std::string_view(KAVRIN_APP_STORE_URL_OF_BUILD) != "") GTEST_SKIP() << "this build names a store page";
  writeSettings(dir, freePort(), "dark");
  program p(dir.path(), bus.address());
  const ::Window w = d.find("kavrin");
  ASSERT_NE(w, 0u) << p.log();
  // The first frame, with the empty device list, has been drawn.
  ASSERT_TRUE(eventually([&] {
    const std::vector<uint8_t> px = d.pixels(w, 1, 1);
    return !px.empty() && near(&px[0], ui::DarkPalette().Surface);
  })) << p.log();
  ASSERT_TRUE(p.waitLogged("kavrin Server ready"));
  const std::string log = p.log();
  EXPECT_EQ(log.find("download QR"), std::string::npos) << log;
  kill(p.pid(), SIGTERM);
  auto code = p.exitCode();
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0);
}

// Whether `user` can reach and run the program and reach `folder` (a
// build under a folder closed to others cannot be run as another user).
bool reachableAs(uid_t user, const std::string& folder) {
  const pid_t pid = fork();
  if (pid == 0) {
    const bool ok = setgroups(0, nullptr) == 0 && setresgid(user, user, user) == 0 &&
                    setresuid(user, user, user) == 0 && access(KAVRIN_SERVER_PATH, X_OK) == 0 &&
                    access(folder.c_str(), X_OK) == 0;
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A key pressed in window w, which has the focus a window manager gives a
// new window.
void pressKey(kavrin::testing::x11Display& d, ::Window w, KeySym sym) {
  XSetInputFocus(d.dpy, w, RevertToParent, CurrentTime);
  const unsigned code = XKeysymToKeycode(d.dpy, sym);
  d.key(code, true);
  d.key(code, false);
}

// A StatusNotifierWatcher without a host (a desktop that runs a watcher but
// no panel that draws icons) shows no icon: the program behaves as with no
// tray (the log-on start opens its window, and closing it ends the
// program); a host that comes later makes the icon count again, and one
// that goes takes it away.
TEST_F(ProgramTest, AWatcherWithoutAHostShowsNoIcon) {
  tray::testing::fakeWatcher watcher(bus.address(), /*withHost=*/false);
  writeSettings(dir, freePort(), "dark");
  program p(dir.path(), bus.address(), {"-autostart"});
  ASSERT_FALSE(watcher.waitForItem().empty()) << p.log();
  const ::Window w = d.find("kavrin");
  ASSERT_NE(w, 0u) << "no icon, and no window either" << p.log();
  ASSERT_TRUE(p.waitLogged("tray: no icon shows; closing the main window ends kavrin")) << p.log();
  EXPECT_FALSE(p.logged("tray: the icon shows; closing the main window leaves kavrin running")) << p.log();

  watcher.setHost(true);
  ASSERT_TRUE(p.waitLogged("tray: the icon shows; closing the main window leaves kavrin running")) << p.log();
  watcher.setHost(false);
  ASSERT_TRUE(eventually([&] {
    const std::string log = p.log();
    const std::string noIcon = "msg=\"tray: no icon shows; closing the main window ends kavrin\"";
    const size_t first = log.find(noIcon);
    return first != std::string::npos && log.find(noIcon, first + 1) != std::string::npos;
  })) << p.log();
  closeWindow(d, w);
  auto code = p.exitCode();
  ASSERT_TRUE(code) << "still runs with no window and no icon shown";
  EXPECT_EQ(*code, 0);
  EXPECT_TRUE(p.logged("quit requested"));
}

// The message window's only button is its default: Return or keypad Enter
// presses OK, Escape closes the window, and either way the program goes on
// as after OK (here: it ends with code 0, its port being taken).
TEST_F(ProgramTest, AStartUpMessageAnswersReturnEnterAndEscape) {
  const struct {
    const char* name;
    KeySym sym;
  } cases[] = {{"Return", XK_Return}, {"keypad Enter", XK_KP_Enter}, {"Escape", XK_Escape}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto taken = base::UDPConn::Listen(0);
    ASSERT_TRUE(taken);
    writeSettings(dir, (*taken)->LocalAddr().port(), "dark");
    program p(dir.path(), bus.address(), {}, {}, std::string("keys-") + c.name + ".log");
    const ::Window w = d.find("kavrin");
    ASSERT_NE(w, 0u) << p.log();
    ASSERT_TRUE(readMessage(w, ui::DarkPalette(), ui::DarkPalette().DangerText, "port-taken-keys"));
    EXPECT_TRUE(p.running()) << "waits for the person";
    pressKey(d, w, c.sym);
    auto code = p.exitCode();
    ASSERT_TRUE(code) << "the key did not answer the message" << p.log();
    EXPECT_EQ(*code, 0);
    EXPECT_TRUE(p.logged("quit requested")) << p.log();
    ASSERT_TRUE(eventually([&] { return d.count("kavrin") == 0; }));
  }
}

// A start whose settings cannot be used says so in a message window that
// names the file or folder and what is wrong, and ends with code 1 only
// once the person has closed it. Files that the test's user may not read
// stop no root, so as root the program runs as another user.
TEST_F(ProgramTest, AStartUpFailureIsShownBeforeTheProgramEnds) {
  namespace fs = std::filesystem;
  constexpr uid_t kProgramUser = 65533, kNobody = 65534;
  const bool root = geteuid() == 0;
  const std::string folder = dir / "kavrin";
  // A start as someone to whom a file the test closed is closed too: as
  // root, another user, who then owns the settings folder.
  auto asReader = [&] {
    startAs as;
    if (root) {
      as.user = kProgramUser;
      for (const auto& e : fs::recursive_directory_iterator(folder))
        (void)lchown(e.path().c_str(), kProgramUser, kProgramUser);
      (void)chown(folder.c_str(), kProgramUser, kProgramUser);
    }
    return as;
  };
  const struct {
    const char* name;
    const char* shot;  // the PNG's name
    bool needsRoot;
    // Prepares the settings; gives what the start differs in.
    std::function<startAs()> prepare;
    // What the message must say.
    std::vector<std::string> says;
  } cases[] = {
      {"settings file unreadable",
       "start-failure-unreadable",
       false,
       [&] {
         writeSettings(dir, freePort(), "dark");
         fs::permissions(folder + "/server.json", fs::perms::none);
         return asReader();
       },
       {folder + "/server.json", "not allowed to read"}},
      // The spend log beside it is read at start as well: without it, hello
      // tokens spent since the last save would be live again.
      {"spend log unreadable",
       "start-failure-unreadable-spends",
       false,
       [&] {
         writeSettings(dir, freePort(), "dark");
         const std::string spends = folder + "/server.spends";
         std::ofstream(spends) << "\n";
         fs::permissions(spends, fs::perms::none);
         return asReader();
       },
       {folder + "/server.spends", "not allowed to read"}},
      {"settings folder of another user",
       "start-failure-other-user",
       true,
       [&] {
         writeSettings(dir, freePort(), "dark");
         for (const auto& e : fs::recursive_directory_iterator(folder))
           (void)lchown(e.path().c_str(), kNobody, kNobody);
         (void)chown(folder.c_str(), kNobody, kNobody);
         return startAs{{}, kProgramUser};
       },
       {folder, "belongs to nobody"}},
      {"no HOME and no XDG_CONFIG_HOME",
       "start-failure-no-home",
       false,
       [&] {
         return startAs{{"HOME", "XDG_CONFIG_HOME"}, {}};
       },
       {"HOME is not set"}},
  };
  std::vector<std::string> skipped;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && !root) {
      skipped.push_back(c.name);
      continue;
    }
    fs::remove_all(folder);
    // Another user must reach the test's folder to find the settings there.
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    const startAs as = c.prepare();
    if (as.user && !reachableAs(*as.user, dir.path())) {
      skipped.push_back(c.name);
      continue;
    }
    program p(dir.path(), bus.address(), {}, {}, "failure.log", as);
    const ::Window w = d.find("kavrin");
    ASSERT_NE(w, 0u) << "no message window" << p.log();
    EXPECT_EQ(d.attrs(w).width, 400) << "the message window";
    // All of the message shows: the window grows to it (and is read back
    // at that size).
    EXPECT_TRUE(eventually([&] { return d.attrs(w).height > 200; })) << "cut off at " << d.attrs(w).height;
    const auto m = readMessage(w, ui::DarkPalette(), ui::DarkPalette().DangerText, c.shot);
    ASSERT_TRUE(m) << "never drawn";
    EXPECT_GT(m->text, 100) << "the message in the danger colour";
    EXPECT_TRUE(p.running()) << "waits for the person";
    ASSERT_TRUE(p.waitLogged("kavrin cannot start")) << p.log();
    const std::string log = p.log();
    for (const std::string& part : c.says)
      EXPECT_NE(log.find(part), std::string::npos) << part << "\n" << log;
    EXPECT_EQ(log.find("level=ERROR msg=fatal"), std::string::npos)
        << "ended before the person closed the message";
    EXPECT_EQ(d.count("kavrin is not recording a log"), 0) << "a notice that it works, as it stops";

    pressKey(d, w, XK_Return);
    auto code = p.exitCode();
    ASSERT_TRUE(code) << "still runs after the message was closed";
    EXPECT_EQ(*code, 1);
    EXPECT_NE(p.log().find("level=ERROR msg=fatal"), std::string::npos) << p.log();
    ASSERT_TRUE(eventually([&] { return d.count("kavrin") == 0; }));
    fs::permissions(dir.path(), fs::perms::owner_all);
  }
  if (!skipped.empty()) {
    std::string names;
    for (const auto& n : skipped) names += (names.empty() ? "" : ", ") + n;
    GTEST_SKIP() << "not run: " << names
                 << " (a folder of another user needs root to make, and as root the program runs as another "
                    "user, who must reach the program's file)";
  }
}

// A log the program cannot keep is told in a notice once it has started
// (not before: a start that fails says so itself); the notice closes with
// Escape and the program goes on.
TEST_F(ProgramTest, TheNoLogNoticeComesAfterTheStartAndCloses) {
  writeSettings(dir, freePort(), "dark");
  std::filesystem::create_directories(dir / "kavrin/crash.log");
  program p(dir.path(), bus.address());
  ASSERT_TRUE(p.waitLogged("kavrin Server ready")) << p.log();
  const ::Window notice = d.find("kavrin is not recording a log");
  ASSERT_NE(notice, 0u) << p.log();
  // The main window may open over it: brought to the front, as a person
  // would, to be read back.
  ASSERT_TRUE(eventually([&] { return d.find("kavrin") != 0; }));
  XRaiseWindow(d.dpy, notice);
  XFlush(d.dpy);
  ASSERT_TRUE(readMessage(notice, ui::DarkPalette(), ui::DarkPalette().TextPrimary, "no-crash-log-notice"));
  ASSERT_NE(d.find("kavrin"), 0u) << "the main window";
  pressKey(d, notice, XK_Escape);
  ASSERT_TRUE(eventually([&] { return d.count("kavrin is not recording a log") == 0; })) << p.log();
  EXPECT_TRUE(p.running()) << "closing the notice ended the program" << p.log();
  kill(p.pid(), SIGTERM);
  auto code = p.exitCode();
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0);
}

// ---- Under a window manager ----

// The program on an X server of the test's own that openbox manages (a
// window manager acts on every window of its display, so never on the shared
// one): it frames the windows, places them, and gives the keyboard to the
// newest.
class WindowManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (system("command -v openbox >/dev/null 2>&1") != 0) GTEST_SKIP() << "needs openbox";
    if (xs.name().empty()) GTEST_SKIP() << "no Xvfb";
    if (bus.address().empty()) GTEST_SKIP() << "no dbus-daemon";
    d = std::make_unique<kavrin::testing::x11Display>(xs.name());
    ASSERT_NE(d->dpy, nullptr);
    const pid_t parent = getpid();
    wm_ = fork();
    if (wm_ == 0) {
      if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || getppid() != parent) _exit(127);
      setenv("DISPLAY", xs.name().c_str(), 1);
      const int null = open("/dev/null", O_WRONLY);
      if (null >= 0) dup2(null, 2);
      execlp("openbox", "openbox", "--sm-disable", static_cast<char*>(nullptr));
      _exit(127);
    }
    // The window manager is up once it names itself on the root.
    ASSERT_TRUE(eventually([&] { return !d->property(root(), "_NET_SUPPORTING_WM_CHECK").empty(); }));
  }
  void TearDown() override {
    if (wm_ > 0) {
      kill(wm_, SIGTERM);
      waitpid(wm_, nullptr, 0);
    }
  }
  ::Window root() { return DefaultRootWindow(d->dpy); }
  // The windows the window manager manages, by their own (inner) window.
  std::vector<::Window> clients() {
    Atom type = 0;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<::Window> out;
    if (XGetWindowProperty(d->dpy, root(), XInternAtom(d->dpy, "_NET_CLIENT_LIST", False), 0, 1024, False,
                           XA_WINDOW, &type, &format, &n, &after, &data) == Success &&
        data != nullptr && format == 32) {
      // Xlib hands 32-bit items as longs.
      const auto* v = reinterpret_cast<const unsigned long*>(data);
      out.assign(v, v + n);
    }
    if (data != nullptr) XFree(data);
    return out;
  }
  ::Window managed(const std::string& title) {
    for (::Window w : clients())
      if (d->title(w) == title && d->attrs(w).map_state == IsViewable) return w;
    return 0;
  }
  // The managed window with this title once shown and drawn (no longer all
  // the plain white it is before its first frame; the light look's surface
  // is white too, its text is not).
  ::Window shown(const std::string& title) {
    ::Window w = 0;
    eventually([&] {
      w = managed(title);
      if (w == 0) return false;
      const XWindowAttributes a = d->attrs(w);
      const std::vector<uint8_t> px = d->pixels(w, a.width, a.height);
      for (size_t i = 0; i + 3 < px.size(); i += 4)
        if (px[i] != 255 || px[i + 1] != 255 || px[i + 2] != 255) return true;
      return false;
    });
    return w;
  }
  // The managed windows' titles, for a failure's message.
  std::string titles() {
    std::string out;
    for (::Window w : clients()) out += "\"" + d->title(w) + "\" ";
    return out;
  }
  bool closed(const std::string& title) {
    return eventually([&] { return managed(title) == 0; });
  }
  struct box {
    int x = 0, y = 0, w = 0, h = 0;
    int cx() const { return x + w / 2; }
    int cy() const { return y + h / 2; }
  };
  box where(::Window w) {
    const auto [x, y] = d->origin(w);
    const XWindowAttributes a = d->attrs(w);
    return {x, y, a.width, a.height};
  }
  void tap(unsigned code) {
    d->key(code, true);
    d->key(code, false);
  }
  // Hands the keyboard to the window, as a click on its taskbar entry does
  // (a click into it would hide its key focus).
  void activate(::Window w) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = XInternAtom(d->dpy, "_NET_ACTIVE_WINDOW", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = 2;  // a pager
    XSendEvent(d->dpy, root(), False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
    XFlush(d->dpy);
  }
  ::Window focusedClient() {
    ::Window f = 0;
    int revert = 0;
    XGetInputFocus(d->dpy, &f, &revert);
    return f;
  }
  void writeShot(::Window w, const std::string& name) {
    const char* out = std::getenv("KAVRIN_PROGRAM_PNG_DIR");
    if (out == nullptr) return;
    const XWindowAttributes a = d->attrs(w);
    ruvo::gpu::internal::reference::WritePNG((std::string(out) + "/" + name + ".png").c_str(),
                                             d->pixels(w, a.width, a.height), a.width, a.height);
  }
  // The program on this display, with debug records, in the look given.
  std::unique_ptr<program> start(const std::string& theme = "dark") {
    writeSettings(dir, freePort(), theme);
    return std::make_unique<program>(dir.path(), bus.address(), std::vector<std::string>{"-v"},
                                     std::vector<std::pair<std::string, std::string>>{{"DISPLAY", xs.name()}});
  }

  static constexpr unsigned kTab = 23, kReturn = 36, kA = 38, kB = 56, kDelete = 119, kHome = 110;
  kavrin::testing::PrivateXServer xs{1600, 1000};
  std::unique_ptr<kavrin::testing::x11Display> d;
  sdbus::TestBus bus;
  config::testing::TempDir dir;
  pid_t wm_ = -1;
};

// Each dialog opens centred on the main window, every time, where the window
// manager put it: none is pulled to the screen's corner, none takes the
// place or size of the dialog closed just before it. The header's controls
// are reached with Tab and opened with Return, as a person without a mouse
// does.
TEST_F(WindowManagerTest, DialogsOpenCentredOnTheMainWindowEveryTime) {
  std::unique_ptr<program> pp = start();
  program& p = *pp;
  const ::Window main = shown("kavrin");
  ASSERT_NE(main, 0u) << p.log();
  ASSERT_TRUE(p.waitLogged("kavrin Server ready")) << p.log();
  const box m = where(main);
  EXPECT_GT(m.x, 0) << "the main window at the screen's corner";
  EXPECT_GT(m.y, 0) << "the main window at the screen's corner";
  auto centred = [&](::Window w, const std::string& what, int i) {
    const box b = where(w);
    EXPECT_LE(std::abs(b.cx() - m.cx()), 24) << what << " " << i << " at " << b.x << "," << b.y;
    EXPECT_LE(std::abs(b.cy() - m.cy()), 24) << what << " " << i << " at " << b.x << "," << b.y;
    return b;
  };
  // Power, the server's name, "+": the name opens Rename Server, "+" Add
  // Device.
  for (const auto& [tabs, title] : {std::pair{2, "Rename Server"}, std::pair{1, "Add Device"}}) {
    ASSERT_TRUE(eventually([&] { return focusedClient() == main; }));
    for (int t = 0; t < tabs; t++) tap(kTab);
    for (int i = 0; i < 20; i++) {
      SCOPED_TRACE(title);
      ASSERT_TRUE(eventually([&] { return focusedClient() == main; }));
      tap(kReturn);
      const ::Window w = shown(title);
      ASSERT_NE(w, 0u) << i << " " << titles() << p.log();
      centred(w, title, i);
      closeWindow(*d, w);
      ASSERT_TRUE(closed(title));
      activate(main);
    }
  }
  // A device paired from Add Device (Tab to its field, a name, Return): the
  // pairing window opens at its own width, centred, each time.
  for (int i = 0; i < 20; i++) {
    ASSERT_TRUE(eventually([&] { return focusedClient() == main; }));
    tap(kReturn);
    const ::Window add = shown("Add Device");
    ASSERT_NE(add, 0u) << i << " " << titles() << p.log();
    ASSERT_TRUE(eventually([&] { return focusedClient() == add; }));
    tap(kTab);
    tap(kA);
    tap(kB);
    tap(kReturn);
    const ::Window qr = shown("Scan from kavrin App");
    ASSERT_NE(qr, 0u) << i << " " << titles() << p.log();
    const box b = centred(qr, "pairing window", i);
    EXPECT_EQ(b.w, 340) << i;
    if (i == 0) writeShot(qr, "pairing-window");
    closeWindow(*d, qr);
    ASSERT_TRUE(closed("Scan from kavrin App"));
    activate(main);
  }
  EXPECT_FALSE(p.logged("moved the window inside the work area")) << p.log();
  kill(p.pid(), SIGTERM);
  EXPECT_TRUE(p.exitCode());
}


// Tab walks the main window's header, and the control it reaches shows a
// ring in the accent colour around it (in both looks), which hovering does
// not draw. A click hides the ring, and Return then does nothing: the server
// still runs.
TEST_F(WindowManagerTest, TabShowsTheFocusRingThroughTheHeader) {
  for (const std::string theme : {"dark", "light"}) {
    SCOPED_TRACE(theme);
    std::unique_ptr<program> pp = start(theme);
    program& p = *pp;
    const ::Window main = shown("kavrin");
    ASSERT_NE(main, 0u) << p.log();
    ASSERT_TRUE(p.waitLogged("kavrin Server ready")) << p.log();
    ASSERT_TRUE(eventually([&] { return focusedClient() == main; }));
    const ui::Palette pal = theme == "light" ? ui::LightPalette() : ui::DarkPalette();
    const int w = d->attrs(main).width, band = 80;  // the header
    // The accent's pixels of the header that were not there before.
    auto header = [&] { return d->pixels(main, w, band); };
    const std::vector<uint8_t> idle = header();
    ASSERT_FALSE(idle.empty());
    writeShot(main, "header-idle-" + theme);
    struct ring {
      int n = 0, x0 = 1 << 20, x1 = -1;
    };
    auto ringOf = [&](const std::vector<uint8_t>& px) {
      ring r;
      for (int y = 0; y < band; y++) {
        for (int x = 0; x < w; x++) {
          const size_t i = (size_t(y) * w + x) * 4;
          if (!near(&px[i], pal.Primary) || near(&idle[i], pal.Primary)) continue;
          r.n++, r.x0 = std::min(r.x0, x), r.x1 = std::max(r.x1, x);
        }
      }
      return r;
    };
    int lastX = -1;
    for (int t = 1; t <= 4; t++) {
      tap(kTab);
      ring r;
      ASSERT_TRUE(eventually([&] {
        r = ringOf(header());
        return r.n > 40 && r.x0 > lastX;
      })) << "no ring after Tab " << t << " right of " << lastX;
      writeShot(main, "header-tab" + std::to_string(t) + "-" + theme);
      lastX = r.x0;
    }
    // Hovering the power button shows no ring.
    const auto [ox, oy] = d->origin(main);
    tap(kTab);  // off the header, into the list
    ASSERT_TRUE(eventually([&] { return ringOf(header()).n < 10; })) << "the ring stays in the header";
    d->moveRoot(ox + 30, oy + 35);
    std::vector<uint8_t> px;
    ASSERT_TRUE(eventually([&] {
      px = header();
      return !px.empty() && px != idle;  // the hover band shows
    }));
    EXPECT_LT(ringOf(px).n, 10) << "hover draws a ring";
    writeShot(main, "header-hover-" + theme);
    // Back to the power button by keyboard, then a click elsewhere: the ring
    // goes, and Return does not stop the server.
    for (int t = 0; t < 4; t++) {
      d->key(50, true);  // Shift
      tap(kTab);
      d->key(50, false);
    }
    ASSERT_TRUE(eventually([&] { return ringOf(header()).n > 40; })) << "the ring on the power button";
    d->clickRoot(ox + w / 2, oy + 4, 1);  // the header's margin
    ASSERT_TRUE(eventually([&] { return ringOf(header()).n < 10; })) << "the ring stays after a click";
    tap(kReturn);
    tap(kA);  // a later key's frame has passed the Return
    ASSERT_TRUE(eventually([&] { return ringOf(header()).n < 10; }));
    EXPECT_FALSE(p.logged("server stopped listening")) << p.log();
    kill(p.pid(), SIGTERM);
    EXPECT_TRUE(p.exitCode());
  }
}

// Tab walks the Settings window too, opened from the main window by keys
// alone (the menu's button, Return, the menu's rows): a row that spans the
// window shows the ring just inside its edges, a stepper's button around
// itself. Return on the theme row opens its list with the ring on the first
// option.
TEST_F(WindowManagerTest, TabShowsTheFocusRingThroughSettings) {
  for (const std::string theme : {"dark", "light"}) {
    SCOPED_TRACE(theme);
    std::unique_ptr<program> pp = start(theme);
    program& p = *pp;
    const ::Window main = shown("kavrin");
    ASSERT_NE(main, 0u) << p.log();
    ASSERT_TRUE(p.waitLogged("kavrin Server ready")) << p.log();
    ASSERT_TRUE(eventually([&] { return focusedClient() == main; }));
    // Power, the name, "+", the menu's button; Return opens the menu with
    // the focus on About; Testing, Settings. Each key is seen drawn (the
    // ring moves, the menu opens) before the next.
    const int mw = d->attrs(main).width, mh = d->attrs(main).height;
    for (unsigned key : {kTab, kTab, kTab, kTab, kReturn, kTab, kTab}) {
      const std::vector<uint8_t> before = d->pixels(main, mw, mh);
      tap(key);
      ASSERT_TRUE(eventually([&] { return d->pixels(main, mw, mh) != before; })) << key;
    }
    tap(kReturn);
    const ::Window s = shown("Settings");
    ASSERT_NE(s, 0u) << titles() << p.log();
    ASSERT_TRUE(eventually([&] { return focusedClient() == s; }));
    const ui::Palette pal = theme == "light" ? ui::LightPalette() : ui::DarkPalette();
    // The window as drawn before any Tab: its size and pixels the same on
    // two reads in a row (its first frames are done).
    int w = 0, h = 0;
    std::vector<uint8_t> idle;
    ASSERT_TRUE(eventually([&] {
      const int ww = d->attrs(s).width, hh = d->attrs(s).height;
      std::vector<uint8_t> px = d->pixels(s, ww, hh);
      const bool same = !px.empty() && ww == w && hh == h && px == idle;
      w = ww, h = hh, idle = std::move(px);
      return same;
    }));
    struct ring {
      int n = 0, x0 = 1 << 20, x1 = -1, y0 = 1 << 20, y1 = -1;
      int width() const { return x1 - x0 + 1; }
    };
    auto ringOf = [&](const std::vector<uint8_t>& px) {
      ring r;
      for (int y = 0; y < h; y++) {
        for (int x = 0; x < w; x++) {
          const size_t i = (size_t(y) * w + x) * 4;
          if (!near(&px[i], pal.Primary) || near(&idle[i], pal.Primary)) continue;
          r.n++, r.x0 = std::min(r.x0, x), r.x1 = std::max(r.x1, x);
          r.y0 = std::min(r.y0, y), r.y1 = std::max(r.y1, y);
        }
      }
      return r;
    };
    // Start on Login (a row), the stepper's "−" and "+", Theme (a row).
    const bool wide[] = {true, false, false, true};
    int lastX = -1, lastY = -1;
    for (int t = 1; t <= 4; t++) {
      SCOPED_TRACE(t);
      tap(kTab);
      ring r;
      ASSERT_TRUE(eventually([&] {
        r = ringOf(d->pixels(s, w, h));
        return r.n > 40 && (r.y0 > lastY || (r.y0 == lastY && r.x0 > lastX));
      })) << "no ring after Tab " << t << " below or right of " << lastX << "," << lastY;
      if (wide[t - 1]) {
        EXPECT_GE(r.width(), w - 8) << "a row's ring spans the window";
        EXPECT_GE(r.x0, 0);
        EXPECT_LE(r.x1, w - 1);
      } else {
        EXPECT_LT(r.width(), 60) << "a button's ring hugs it";
      }
      writeShot(s, "settings-tab" + std::to_string(t) + "-" + theme);
      lastX = r.x0, lastY = r.y0;
    }
    // Return on Theme: the list opens (a panel over the window) with the
    // ring on its first option, narrower than the window.
    tap(kReturn);
    ASSERT_TRUE(eventually([&] {
      const ring r = ringOf(d->pixels(s, w, h));
      return r.n > 40 && r.width() < w - 100;
    })) << "no ring on the theme list's first option";
    writeShot(s, "settings-theme-list-" + theme);
    kill(p.pid(), SIGTERM);
    EXPECT_TRUE(p.exitCode());
  }
}

// Rename Server holds 64 characters: of 70 typed, the last 6 are dropped,
// and while the field is full its border and a count ("64/64") on the
// caption's line show in the danger colour, so that the dropped keys have a
// visible reason. The name saved is the 64 shown.
TEST_F(WindowManagerTest, RenameServerShowsItsLimit) {
  std::unique_ptr<program> pp = start();
  program& p = *pp;
  const ::Window main = shown("kavrin");
  ASSERT_NE(main, 0u) << p.log();
  ASSERT_TRUE(p.waitLogged("kavrin Server ready")) << p.log();
  ASSERT_TRUE(eventually([&] { return focusedClient() == main; }));
  tap(kTab);  // power
  tap(kTab);  // the server's name
  tap(kReturn);
  const ::Window r = shown("Rename Server");
  ASSERT_NE(r, 0u) << titles() << p.log();
  ASSERT_TRUE(eventually([&] { return focusedClient() == r; }));
  const ui::Palette pal = ui::DarkPalette();
  const int w = d->attrs(r).width, h = d->attrs(r).height;
  auto cue = [&] {
    const std::vector<uint8_t> px = d->pixels(r, w, h);
    int n = 0;
    for (size_t i = 0; i + 3 < px.size(); i += 4) n += near(&px[i], pal.Danger) || near(&px[i], pal.DangerText);
    return n;
  };
  EXPECT_EQ(cue(), 0) << "a cue before the field is full";
  auto accent = [&] {
    const std::vector<uint8_t> px = d->pixels(r, w, h);
    int n = 0;
    for (size_t i = 0; i + 3 < px.size(); i += 4) n += near(&px[i], pal.Primary);
    return n;
  };
  const int unfocused = accent();
  tap(kTab);  // into the field: its border takes the accent colour
  ASSERT_TRUE(eventually([&] { return accent() > unfocused + 300; }));
  // Home, then Delete takes the current name away (the computer's, at most
  // 64 characters).
  tap(kHome);
  for (int i = 0; i < 64; i++) tap(kDelete);
  for (int i = 0; i < 70; i++) tap(i % 2 == 0 ? kA : kB);
  ASSERT_TRUE(eventually([&] { return cue() > 200; })) << "no cue at the limit: " << cue();
  writeShot(r, "rename-server-at-limit");
  tap(kReturn);
  ASSERT_TRUE(closed("Rename Server"));
  std::string name;
  ASSERT_TRUE(eventually([&] {
    std::ifstream f(dir / "kavrin/server.json");
    const std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const std::string key = "\"friendly_name\": \"";
    const size_t at = s.find(key);
    if (at == std::string::npos) return false;
    name = s.substr(at + key.size(), s.find('"', at + key.size()) - at - key.size());
    return name.size() >= 60;
  })) << name;
  std::string want;
  for (int i = 0; i < 64; i++) want += i % 2 == 0 ? 'a' : 'b';
  EXPECT_EQ(name, want);
  kill(p.pid(), SIGTERM);
  EXPECT_TRUE(p.exitCode());
}

}  // namespace
}  // namespace kavrin
