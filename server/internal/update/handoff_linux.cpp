// The hand-off's system side on Linux.
#include <fcntl.h>
#include <openssl/rand.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "server/internal/update/platform.h"
#include "server/internal/update/update.h"

extern char** environ;

namespace kavrin::update {

namespace {

constexpr mode_t ownerOnly = 0600;
constexpr mode_t ownerRun = 0700;

}  // namespace

base::Result<newFile> newFile::create(const std::filesystem::path& p, bool& exists) {
  exists = false;
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, ownerOnly);
  if (fd < 0) {
    exists = errno == EEXIST;
    return base::Fail(base::FromErrno("create " + p.string(), errno));
  }
  newFile f;
  f.h_ = fd;
  return f;
}

base::Result<void> newFile::write(base::ByteView b) {
  while (!b.empty()) {
    ssize_t n = ::write(int(h_), b.data(), b.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::FromErrno("write", errno));
    }
    b = b.subspan(size_t(n));
  }
  return base::Ok();
}

base::Result<void> newFile::sync() {
  if (::fsync(int(h_)) != 0) return base::Fail(base::FromErrno("fsync", errno));
  return base::Ok();
}

void newFile::close() {
  if (h_ >= 0) ::close(int(h_));
  h_ = -1;
}

uint32_t randomNumber() {
  uint32_t v = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) != 1)
    v = uint32_t(::getpid()) ^ uint32_t(time(nullptr));
  return v;
}

base::Result<uint64_t> processStartTime(int64_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (stat.empty()) return base::Fail(base::Errorf("read /proc/{}/stat: no such process", pid));
  // Fields after the command's closing parenthesis: the state is the third
  // field of the line, the start time the twenty-second.
  const size_t close = stat.rfind(") ");
  if (close == std::string::npos) return base::Fail(base::Errorf("/proc/{}/stat: unexpected form", pid));
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  for (int i = 3; i <= 22; i++) {
    if (!(rest >> field)) return base::Fail(base::Errorf("/proc/{}/stat: too few fields", pid));
  }
  return std::stoull(field);
}

base::Result<processIdentity> selfIdentity() {
  processIdentity id{int64_t(::getpid()), 0};
  auto start = processStartTime(id.pid);
  if (!start) return base::Fail(start.error());
  id.startTime = *start;
  return id;
}

base::Result<void> writeScript(const std::filesystem::path& path, std::string_view text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, ownerRun);
  if (fd < 0) return base::Fail(base::FromErrno("create " + path.string(), errno));
  newFile f;
  f.h_ = fd;
  // The mode given at creation is narrowed by the umask; set it exactly.
  if (::fchmod(fd, ownerRun) != 0) return base::Fail(base::FromErrno("chmod " + path.string(), errno));
  if (auto r = f.write(base::ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size())); !r)
    return r;
  return f.sync();
}

base::Result<void> makeRunnable(const std::filesystem::path& path) {
  if (::chmod(path.c_str(), ownerRun) != 0)
    return base::Fail(base::FromErrno("chmod " + path.string(), errno));
  return base::Ok();
}

base::Result<void> startScript(const std::filesystem::path& path) {
  // Everything the children use is made before the fork: after it only
  // async-signal-safe calls run.
  const std::string script = path.string();
  const char* sh = "/bin/sh";
  std::vector<char*> argv = {const_cast<char*>("sh"), const_cast<char*>(script.c_str()), nullptr};
  int errPipe[2];
  if (::pipe2(errPipe, O_CLOEXEC) != 0) return base::Fail(base::FromErrno("pipe", errno));

  pid_t child = ::fork();
  if (child < 0) {
    int e = errno;
    ::close(errPipe[0]);
    ::close(errPipe[1]);
    return base::Fail(base::FromErrno("fork", e));
  }
  if (child == 0) {
    // The middle process: a new session, then the script in a grandchild,
    // so that the script is nobody's child here and outlives this process.
    ::close(errPipe[0]);
    if (::setsid() < 0) _exit(1);
    pid_t grand = ::fork();
    if (grand < 0) _exit(1);
    if (grand > 0) _exit(0);
    int null = ::open("/dev/null", O_RDWR);
    if (null < 0) _exit(1);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    // This program blocks its stop signals and ignores SIGPIPE, and both
    // would survive the exec: the script and what it starts get the defaults.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(sh, argv.data(), environ);
    int e = errno;
    (void)!::write(errPipe[1], &e, sizeof e);
    _exit(127);
  }
  ::close(errPipe[1]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  int execErr = 0;
  ssize_t n;
  do {
    n = ::read(errPipe[0], &execErr, sizeof execErr);
  } while (n < 0 && errno == EINTR);
  ::close(errPipe[0]);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return base::Fail("start /bin/sh: could not detach");
  if (n == sizeof execErr) return base::Fail(base::FromErrno("start /bin/sh", execErr));
  return base::Ok();
}

base::Result<std::filesystem::path> makeWorkDir() {
  std::error_code ec;
  std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  std::string templ = (tmp / "kavrin-update-XXXXXX").string();
  if (!::mkdtemp(templ.data())) return base::Fail(base::FromErrno("mkdtemp", errno));
  return std::filesystem::path(templ);
}

}  // namespace kavrin::update
