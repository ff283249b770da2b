#include "server/internal/firewall/firewall_linux.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <fstream>
#include <set>
#include <sstream>

namespace kavrin::firewall {

namespace {

namespace fs = std::filesystem;

toolOutcome runOutcome(const toolRunner& run, const std::vector<std::string>& argv) {
  auto r = run(argv);
  if (!r) return {base::Fail(r.error()), {}};
  if (r->exitCode != 0) return {base::Fail(elevation::exitStatusText(r->exitCode)), r->output};
  return {base::Ok(), r->output};
}

// Steps that must all succeed; the first failure ends them. The outputs are
// kept together.
toolOutcome runAll(const toolRunner& run, const std::vector<std::vector<std::string>>& steps) {
  toolOutcome all{base::Ok(), {}};
  for (const auto& argv : steps) {
    toolOutcome one = runOutcome(run, argv);
    all.output += one.output;
    if (!one.result) {
      all.result = one.result;
      return all;
    }
  }
  return all;
}

// firewall-cmd's exit codes for "no" and for a service it does not know.
constexpr int notEnabled = 1;
constexpr int invalidService = 101;

std::string lexical(const std::string& p) { return fs::path(p).lexically_normal().string(); }

// firewalld: each rule is a permanent service of its own (its port) enabled
// in the default zone.
class firewalld final : public backend {
 public:
  explicit firewalld(toolRunner run) : run_(std::move(run)) {}

  base::Result<ruleRead> readRule(const std::string& name) override {
    const std::string svc = serviceName(name);
    auto enabled = run_(std::vector<std::string>{"firewall-cmd", "--permanent", "--query-service=" + svc});
    if (!enabled) return base::Fail(enabled.error());
    if (enabled->exitCode == notEnabled || enabled->exitCode == invalidService) return ruleRead{};
    if (enabled->exitCode != 0) {
      return base::Fail(base::Errorf("firewall-cmd --query-service: {}: {}",
                                     elevation::exitStatusText(enabled->exitCode), enabled->output));
    }
    auto ports =
        run_(std::vector<std::string>{"firewall-cmd", "--permanent", "--service=" + svc, "--get-ports"});
    if (!ports) return base::Fail(ports.error());
    if (ports->exitCode != 0) {
      return base::Fail(
          base::Errorf("firewall-cmd --get-ports: {}", elevation::exitStatusText(ports->exitCode)));
    }
    return ruleRead{true, {}, udpPorts(ports->output)};
  }

  toolOutcome addRule(const std::string& name, int port, const std::string&) override {
    const std::string svc = serviceName(name);
    // A service left behind by an earlier, interrupted add is reused.
    (void)runOutcome(run_, {"firewall-cmd", "--permanent", "--new-service=" + svc});
    return runAll(
        run_, {{"firewall-cmd", "--permanent", "--service=" + svc, "--set-short=" + name},
               {"firewall-cmd", "--permanent", "--service=" + svc, fmt::format("--add-port={}/udp", port)},
               {"firewall-cmd", "--permanent", "--add-service=" + svc},
               {"firewall-cmd", "--reload"}});
  }

  toolOutcome deleteRule(const std::string& name) override {
    const std::string svc = serviceName(name);
    (void)runOutcome(run_, {"firewall-cmd", "--permanent", "--remove-service=" + svc});
    return runAll(run_,
                  {{"firewall-cmd", "--permanent", "--delete-service=" + svc}, {"firewall-cmd", "--reload"}});
  }

  bool samePath(const std::string& a, const std::string& b) override { return lexical(a) == lexical(b); }
  bool bindsProgram() const override { return false; }

 private:
  toolRunner run_;
};

// ufw: each rule is an allow rule with the rule's name as its comment.
class ufw final : public backend {
 public:
  ufw(toolRunner run, fs::path root) : run_(std::move(run)), root_(std::move(root)) {}

  base::Result<ruleRead> readRule(const std::string& name) override {
    auto ports = portsOf(name);
    if (!ports) return base::Fail(ports.error());
    if (ports->empty()) return ruleRead{};
    std::string joined;
    for (const std::string& p : *ports) joined += (joined.empty() ? "" : ",") + p;
    return ruleRead{true, {}, joined};
  }

  toolOutcome addRule(const std::string& name, int port, const std::string&) override {
    return runOutcome(
        run_, {"ufw", "allow", "proto", "udp", "to", "any", "port", std::to_string(port), "comment", name});
  }

  toolOutcome deleteRule(const std::string& name) override {
    auto ports = portsOf(name);
    if (!ports) return {base::Fail(ports.error()), {}};
    std::vector<std::vector<std::string>> steps;
    for (const std::string& p : *ports)
      steps.push_back({"ufw", "delete", "allow", "proto", "udp", "to", "any", "port", p});
    return runAll(run_, steps);
  }

  bool samePath(const std::string& a, const std::string& b) override { return lexical(a) == lexical(b); }
  bool bindsProgram() const override { return false; }

 private:
  // Readable by root only on most systems: a user process cannot tell, and
  // the plan then leaves the rule alone.
  base::Result<std::vector<std::string>> portsOf(const std::string& name) {
    std::vector<std::string> out;
    std::set<std::string> seen;
    for (const char* file : {"etc/ufw/user.rules", "etc/ufw/user6.rules"}) {
      const fs::path path = root_ / file;
      std::ifstream in(path);
      if (!in) {
        if (errno == ENOENT) continue;
        return base::Fail(base::FromErrno("read " + path.string(), errno));
      }
      std::ostringstream text;
      text << in.rdbuf();
      for (const std::string& p : ufwPorts(text.str(), name)) {
        if (seen.insert(p).second) out.push_back(p);
      }
    }
    return out;
  }

  toolRunner run_;
  fs::path root_;
};

}  // namespace

std::string serviceName(std::string_view rule) {
  std::string out;
  for (char c : rule) {
    if (c == ' ') {
      out.push_back('-');
    } else {
      out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
  }
  return out;
}

std::string udpPorts(std::string_view listing) {
  std::string out;
  std::istringstream in{std::string(listing)};
  std::string item;
  while (in >> item) {
    const size_t slash = item.find('/');
    if (slash == std::string::npos || item.substr(slash + 1) != "udp") continue;
    out += (out.empty() ? "" : ",") + item.substr(0, slash);
  }
  return out;
}

std::string ufwComment(std::string_view name) {
  std::string out;
  for (unsigned char c : name) out += fmt::format("{:02x}", c);
  return out;
}

std::vector<std::string> ufwPorts(std::string_view rulesText, std::string_view name) {
  // "### tuple ### allow udp 4444 0.0.0.0/0 any 0.0.0.0/0 in comment=6b61..."
  const std::string comment = "comment=" + ufwComment(name);
  std::vector<std::string> out;
  std::istringstream in{std::string(rulesText)};
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string x; words >> x;) w.push_back(x);
    if (w.size() < 10 || w[0] != "###" || w[1] != "tuple" || w[2] != "###") continue;
    if (w[3] != "allow" || w[4] != "udp" || w[9] != "in") continue;
    bool named = false;
    for (size_t i = 10; i < w.size(); ++i) named = named || w[i] == comment;
    if (named) out.push_back(w[5]);
  }
  return out;
}

std::shared_ptr<backend> newFirewalld(toolRunner run) { return std::make_shared<firewalld>(std::move(run)); }

std::shared_ptr<backend> newUfw(toolRunner run, fs::path root) {
  return std::make_shared<ufw>(std::move(run), std::move(root));
}

std::shared_ptr<backend> detect(const toolRunner& run, const fs::path& root) {
  if (auto state = run(std::vector<std::string>{"firewall-cmd", "--state"}); state && state->exitCode == 0) {
    return newFirewalld(run);
  }
  std::ifstream conf(root / "etc/ufw/ufw.conf");
  for (std::string line; std::getline(conf, line);) {
    if (line == "ENABLED=yes") return newUfw(run, root);
  }
  return nullptr;
}

machine realSystem() {
  toolRunner run = [](std::span<const std::string> argv) { return elevation::RunTool(argv); };
  std::error_code ec;
  fs::path temp = fs::temp_directory_path(ec);
  if (ec) temp = "/tmp";
  return machine{detect(run, "/"),
                 []() -> base::Result<std::string> {
                   char buf[PATH_MAX];
                   const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf));
                   if (n < 0 || static_cast<size_t>(n) == sizeof(buf)) {
                     return base::Fail(base::FromErrno("readlink /proc/self/exe", errno));
                   }
                   return std::string(buf, static_cast<size_t>(n));
                 },
                 elevation::IsElevated,
                 [](uint32_t timeoutMs, const std::vector<std::string>& args) {
                   return elevation::RunSelf(timeoutMs, args);
                 },
                 temp};
}

}  // namespace kavrin::firewall
