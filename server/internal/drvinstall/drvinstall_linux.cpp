/*
 * Opens the kernel's virtual input devices to a user by writing a udev rule and a modules-load
 * entry, and takes both files away again. The public calls build a linuxSystem for the real
 * computer and pass it to the forms ending in "With", which reach tools, user and file-system root
 * through it. Both installing and removing first ask stateOf whether a file is ours, and that
 * rests on the mark in its first line. Installing then goes in a fixed order: write the files,
 * load the modules, let udev apply the rule, and prove that the devices open.
 */
#include <fcntl.h>
#include <fmt/format.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "base/log.h"
#include "server/internal/drvinstall/drvinstall.h"

namespace kavrin::drvinstall {

namespace {

namespace fs = std::filesystem;

// udev's queue gets this long to empty after the trigger.
constexpr int settleSeconds = 15;
constexpr int settleMs = settleSeconds * 1000;

// Long enough for udev's own settle; a tool that hangs beyond it is ended.
constexpr auto toolLimit = std::chrono::seconds(settleSeconds + 15);

// Built anew for each public call, so the asking user is looked up every time.
linuxSystem realSystem() {
  return linuxSystem{
      elevation::systemRoot(), elevation::IsElevated,
      [](std::span<const std::string> argv) { return elevation::RunToolWithin(argv, toolLimit); },
      elevation::askingUser(), openAs};
}

// Every device node opens for the user.
bool devicesOpen(const linuxSystem& sys) {
  for (const char* dev : accessDevices) {
    if (!sys.canOpen(devicePath(dev, sys.root), sys.user)) return false;
  }
  return true;
}

// An absolute right-hand side would replace the root in a path join, so its leading slash is
// dropped: root "/tmp/t" and "/dev" give "/tmp/t/dev".
fs::path under(const fs::path& root, const char* abs) { return root / fs::path(abs).relative_path(); }

// Up to n lines, each ended by "\n" even where the file's last line has none. A file that cannot
// be opened gives an empty string.
std::string firstLines(const fs::path& path, int n) {
  std::ifstream in(path, std::ios::binary);
  std::string out, line;
  for (int i = 0; i < n && std::getline(in, line); ++i) out += line + "\n";
  return out;
}

enum class fileState { absent, ours, foreign };

// Only a plain file whose first line is the mark is ours; a link is not.
fileState stateOf(const fs::path& path) {
  std::error_code ec;
  // symlink_status looks at the link itself, so a link to a marked file comes out as foreign.
  const fs::file_status st = fs::symlink_status(path, ec);
  if (ec || st.type() == fs::file_type::not_found) return fileState::absent;
  if (st.type() != fs::file_type::regular) return fileState::foreign;
  // The whole first line must match; a regular file that is empty or cannot be read is therefore
  // foreign and is left alone.
  return firstLines(path, 1) == markLine() + "\n" ? fileState::ours : fileState::foreign;
}

// Readable by everyone, written whole or not at all.
base::Result<void> writeFile(const fs::path& path, const std::string& text) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return base::Fail(base::Errorf("{}: {}", path.parent_path().string(), ec.message()));
  // In the same folder, so that the rename stays within one file system and replaces the target in
  // one step. The name does not end in ".rules" or ".conf", so udev and modules-load ignore it.
  const fs::path tmp = path.string() + ".kavrin-tmp";
  ::unlink(tmp.c_str());
  // O_EXCL accepts only a file created by this call, which is why a leftover from an interrupted
  // run is unlinked first.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return base::Fail(base::FromErrno(tmp.string(), errno));
  int err = 0;
  size_t done = 0;
  while (done < text.size() && err == 0) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    // An interrupted write is tried again, and a short one goes on from `done`.
    if (n < 0 && errno != EINTR) err = errno;
    if (n > 0) done += static_cast<size_t>(n);
  }
  // The mode given to open is cut by the umask: under 077 the file would end up 0600 and not be
  // readable by everyone.
  if (err == 0 && ::fchmod(fd, 0644) != 0) err = errno;
  // The contents must be on disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  ::close(fd);
  if (err == 0 && ::rename(tmp.c_str(), path.c_str()) != 0) err = errno;
  // Whatever step failed, only the temporary file is removed; a file already at `path` keeps its
  // old contents.
  if (err != 0) {
    ::unlink(tmp.c_str());
    return base::Fail(base::FromErrno(path.string(), err));
  }
  return base::Ok();
}

// A tool that must succeed: its start error, or "exit status N: output".
base::Result<void> runTool(const linuxSystem& sys, const std::vector<std::string>& argv) {
  auto r = sys.run(argv);
  if (!r) return base::Fail(r.error());
  if (r->exitCode != 0) {
    std::string out(r->output);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return base::Fail(base::Errorf("{}: {}", elevation::exitStatusText(r->exitCode), out));
  }
  return base::Ok();
}

// udev reads the rules again and applies them to the devices already there.
base::Result<void> reloadAndTrigger(const Package& p, const linuxSystem& sys) {
  // The reload has to come first, since the trigger makes udev run the rules it has loaded at that
  // moment.
  if (auto r = runTool(sys, {"udevadm", "control", "--reload"}); !r) {
    return base::Fail(base::Wrap(p.Name + ": udevadm control --reload", r.error()));
  }
  // Limited to the misc devices with our names, so that other hardware gets no events.
  std::vector<std::string> trigger = {"udevadm", "trigger", "--subsystem-match=misc"};
  for (const char* dev : accessDevices) trigger.push_back(std::string("--sysname-match=") + dev);
  if (auto r = runTool(sys, trigger); !r)
    return base::Fail(base::Wrap(p.Name + ": udevadm trigger", r.error()));
  return base::Ok();
}

}  // namespace

fs::path devicePath(const char* device, const fs::path& root) { return under(root, "/dev") / device; }

bool openAs(const fs::path& node, std::optional<uid_t> user) {
  // Read and write access are asked for together, as the devices need both. O_NONBLOCK keeps the
  // probe from waiting in open.
  const int flags = O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  if (!user || *user == ::geteuid()) {
    const int fd = ::open(node.c_str(), flags);
    if (fd < 0) return false;
    ::close(fd);
    return true;
  }
  // Only root can take another user's place to try.
  if (::geteuid() != 0) return false;
  // Everything that allocates or reads the user database happens before the fork, because the
  // child may not do it.
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  // An unknown user counts as one for whom the node does not open.
  if (::getpwuid_r(*user, &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return false;
  std::vector<gid_t> groups(256);
  int n = static_cast<int>(groups.size());
  // A negative result means more than 256 groups; the probe then goes on with the user's primary
  // group alone.
  if (::getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &n) < 0) n = 0;
  groups.resize(static_cast<size_t>(n));
  if (groups.empty()) groups.push_back(pw.pw_gid);
  const gid_t gid = pw.pw_gid;
  const uid_t uid = *user;
  const std::string path = node.string();
  // Only async-signal-safe calls between fork and _exit.
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    // The user id must change last: after setuid the process no longer has the right to set its
    // groups. If any of these fails the child gives up, since an open with root's rights would
    // prove nothing.
    if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)
      ::_exit(2);
    const int fd = ::open(path.c_str(), flags);
    ::_exit(fd >= 0 ? 0 : 1);
  }
  int status = 0;
  pid_t got;
  // A signal can interrupt the wait; without another try the child would be left unreaped and its
  // answer lost.
  do {
    got = ::waitpid(pid, &status, 0);
  } while (got < 0 && errno == EINTR);
  // Only a normal exit with code 0 means yes; a child ended by a signal means no.
  return got == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

namespace {

// Whether a file of ours named like `sample` (a package's name in its
// middle) is in the folder of `sample`.
bool anyOursLike(const fs::path& sample, std::string_view name) {
  const std::string file = sample.filename().string();
  // Cuts the file name around the package name: for a package "pen", "70-kavrin-pen.rules" gives
  // "70-kavrin-" and ".rules", so "70-kavrin-gamepad.rules" fits as well.
  const size_t at = file.find(name);
  // Without the name in it there is no pattern to search by, so only the sample itself is looked
  // at.
  if (at == std::string::npos) return stateOf(sample) == fileState::ours;
  const std::string before = file.substr(0, at), after = file.substr(at + name.size());
  std::error_code ec;
  // A folder that is missing or cannot be read sets ec and ends the loop, which gives false.
  for (fs::directory_iterator it(sample.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string n = it->path().filename().string();
    // The length must be strictly greater, so that something stands between the two parts; it also
    // keeps them from overlapping in a short name.
    if (n.size() > before.size() + after.size() && n.starts_with(before) && n.ends_with(after) &&
        stateOf(it->path()) == fileState::ours) {
      return true;
    }
  }
  return false;
}

}  // namespace

// The packages write the same rule and entry: those of either give the user
// both devices, so the pen needs no second administrator prompt where the
// gamepad's are in place, nor the gamepad where the pen's are.
bool usableWith(const Package& p, const linuxSystem& sys) {
  // The rule and the entry may come from different packages. The devices are tried last, since
  // that can cost a child process for each.
  return anyOursLike(rulePath(p, sys.root), p.Name) && anyOursLike(modulesPath(p, sys.root), p.Name) &&
         devicesOpen(sys);
}

bool InstalledFor(const Package& p) { return usableWith(p, realSystem()); }

// stateOf compares this text in full, so changing it would turn files already installed into
// foreign ones, which are neither replaced nor removed.
std::string markLine() { return std::string("# kavrin Server owner mark: ") + ownerMarker; }

// The number sets the order: udev runs rules sorted by file name, and the uaccess tag has to be
// set before systemd's 73-seat-late.rules acts on it.
fs::path rulePath(const Package& p, const fs::path& root) {
  return under(root, "/etc/udev/rules.d") / fmt::format("70-kavrin-{}.rules", p.Name);
}

fs::path modulesPath(const Package& p, const fs::path& root) {
  return under(root, "/etc/modules-load.d") / fmt::format("kavrin-{}.conf", p.Name);
}

std::string ruleText() {
  std::string out = markLine() + "\n";
  // The version must stay on the second line, because installedVersionWith reads only the first
  // two.
  out += fmt::format("# version {}\n", ruleVersion);
  out +=
      "# Gives the user at the local seat the kernel's virtual input devices, for kavrin Server's\n"
      "# pen tablet, pointer and game controller. kavrin Server's clean-up removes this file.\n";
  for (const char* dev : accessDevices) {
    // The uaccess tag lets the login manager give access to the user at the seat. The static_node
    // option covers a node that exists before its module is loaded and so has had no device event
    // yet.
    out += fmt::format(
        "KERNEL==\"{0}\", SUBSYSTEM==\"misc\", TAG+=\"uaccess\", OPTIONS+=\"static_node={0}\"\n", dev);
  }
  return out;
}

std::string modulesText() {
  // A modules-load file takes one module name per line and skips lines that start with "#", so the
  // mark does no harm there.
  std::string out = markLine() + "\n";
  for (const char* dev : accessDevices) out += fmt::format("{}\n", dev);
  return out;
}

base::Result<void> installWith(const Package& p, const linuxSystem& sys) {
  if (!sys.elevated()) return base::Fail(p.Name + ": admin elevation required");
  const fs::path rule = rulePath(p, sys.root), modules = modulesPath(p, sys.root);
  // Both files are checked before either is written, so a foreign one stops the install with
  // nothing changed.
  for (const fs::path& f : {rule, modules}) {
    if (stateOf(f) == fileState::foreign) {
      return base::Fail(fmt::format("{}: {} belongs to a different program; leaving it", p.Name, f.string()));
    }
  }
  if (auto r = writeFile(rule, ruleText()); !r)
    return base::Fail(base::Wrap(p.Name + ": write udev rule", r.error()));
  if (auto r = writeFile(modules, modulesText()); !r) {
    return base::Fail(base::Wrap(p.Name + ": write modules-load entry", r.error()));
  }
  // The boot entry loads them from now on; this loads them now. A module
  // built into the kernel needs neither, so a failure here is the probe's
  // to judge (and, when the device is missing, the cause it names).
  std::map<std::string, base::Error, std::less<>> notLoaded;
  // Done before the trigger, so that the devices exist when udev applies the rule to them.
  for (const char* dev : accessDevices) {
    if (auto r = runTool(sys, {"modprobe", dev}); !r) {
      base::log::Warn("drvinstall: cannot load a kernel module",
                      {{"package", p.Name}, {"module", dev}, {"error", r.error()}});
      notLoaded.emplace(dev, r.error());
    }
  }
  if (auto r = reloadAndTrigger(p, sys); !r) return r;
  // A timeout is only logged; whether the devices open, tested next, decides the result.
  if (auto r = runTool(sys, {"udevadm", "settle", fmt::format("--timeout={}", settleSeconds)}); !r) {
    base::log::Warn("drvinstall: install did not settle in time",
                    {{"package", p.Name}, {"timeout_ms", settleMs}});
  }
  // Proved for the user it is for: root opens any device node.
  for (const char* dev : accessDevices) {
    const fs::path node = devicePath(dev, sys.root);
    if (sys.canOpen(node, sys.user)) continue;
    std::error_code ec;
    // Tells three causes apart: no node and a failed modprobe, no node although modprobe
    // succeeded, and a node that exists but refuses the user. In each case the two files stay in
    // place.
    if (!fs::exists(node, ec)) {
      if (auto it = notLoaded.find(dev); it != notLoaded.end()) {
        return base::Fail(
            base::Wrap(fmt::format("{}: the {} kernel module is not available", p.Name, dev), it->second));
      }
      return base::Fail(
          fmt::format("{}: the udev rule is in place but {} does not exist", p.Name, node.string()));
    }
    return base::Fail(fmt::format("{}: the udev rule is in place but {} does not open for the user", p.Name,
                                  node.string()));
  }
  base::log::Info("drvinstall: driver installed", {{"package", p.Name}, {"rule", rule.string()}});
  return base::Ok();
}

base::Result<void> uninstallWith(const Package& p, const linuxSystem& sys) {
  bool removed = false;
  for (const fs::path& f : {rulePath(p, sys.root), modulesPath(p, sys.root)}) {
    switch (stateOf(f)) {
      case fileState::absent:
        break;
      case fileState::foreign:
        base::log::Info("drvinstall: leaving a file that a different program made",
                        {{"package", p.Name}, {"path", f.string()}});
        break;
      case fileState::ours:
        // A file that vanished since stateOf looked at it counts as removed.
        if (::unlink(f.c_str()) != 0 && errno != ENOENT) {
          return base::Fail(base::Wrap(fmt::format("{}: remove {}", p.Name, f.string()),
                                       base::FromErrno(f.string(), errno)));
        }
        base::log::Info("drvinstall: removed", {{"package", p.Name}, {"path", f.string()}});
        removed = true;
        break;
    }
  }
  // With nothing removed udev's rules are unchanged, so it is not asked to reload them.
  if (!removed) {
    base::log::Info("drvinstall: no udev rule or modules-load entry of ours, nothing to remove",
                    {{"package", p.Name}});
    return base::Ok();
  }
  return reloadAndTrigger(p, sys);
}

base::Result<std::string> installedVersionWith(const Package& p, const linuxSystem& sys) {
  const fs::path rule = rulePath(p, sys.root);
  // Only this package's own rule counts here, unlike in usableWith: a device that works through
  // another package's files still gives an empty version.
  if (stateOf(rule) != fileState::ours) return std::string();
  return driverVer(firstLines(rule, 2));
}

base::Result<void> Install(const Package& p, const fs::path&) { return installWith(p, realSystem()); }

base::Result<void> Uninstall(const Package& p) { return uninstallWith(p, realSystem()); }

base::Result<std::string> InstalledVersion(const Package& p) { return installedVersionWith(p, realSystem()); }

}  // namespace kavrin::drvinstall
