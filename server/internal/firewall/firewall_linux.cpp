#include "server/internal/firewall/firewall_linux.h"

#include <fmt/format.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "base/exepath.h"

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

// A firewall tool that has not answered by then is ended: a firewalld that
// hangs on its bus must not hold the caller.
constexpr auto toolLimit = std::chrono::seconds(20);

// firewall-cmd's exit codes for "no" and for a service it does not know.
constexpr int notEnabled = 1;
constexpr int invalidService = 101;

std::string lexical(const std::string& p) { return fs::path(p).lexically_normal().string(); }

// firewalld: each rule is a permanent service of its own (its port),
// enabled in every zone that an interface the server listens on is in; an
// interface in no zone is in the default zone. The check reads the running
// configuration, which is what filters; a grant writes the permanent one and
// reloads.
class firewalld final : public backend {
 public:
  firewalld(toolRunner run, interfaceLister ifaces) : run_(std::move(run)), ifaces_(std::move(ifaces)) {}

  base::Result<ruleRead> readRule(const std::string& name) override {
    const std::string svc = serviceName(name);
    auto zones = zonesInUse();
    if (!zones) return base::Fail(zones.error());
    for (const std::string& zone : *zones) {
      auto q = run_(std::vector<std::string>{"firewall-cmd", "--zone=" + zone, "--query-service=" + svc});
      if (!q) return base::Fail(q.error());
      if (q->exitCode == notEnabled || q->exitCode == invalidService) return ruleRead{};
      if (q->exitCode != 0) return base::Fail(failure("--query-service", *q));
    }
    auto info = run_(std::vector<std::string>{"firewall-cmd", "--info-service=" + svc});
    if (!info) return base::Fail(info.error());
    if (info->exitCode == invalidService) return ruleRead{};
    if (info->exitCode != 0) return base::Fail(failure("--info-service", *info));
    return ruleRead{true, {}, udpPorts(portsLine(info->output))};
  }

  toolOutcome addRule(const std::string& name, int port, const std::string&) override {
    const std::string svc = serviceName(name);
    auto zones = zonesInUse();
    if (!zones) return {base::Fail(zones.error()), {}};
    // A service left behind by an earlier, interrupted add is reused.
    (void)runOutcome(run_, {"firewall-cmd", "--permanent", "--new-service=" + svc});
    std::vector<std::vector<std::string>> steps = {
        {"firewall-cmd", "--permanent", "--service=" + svc, "--set-short=" + name},
        {"firewall-cmd", "--permanent", "--service=" + svc, fmt::format("--add-port={}/udp", port)}};
    for (const std::string& zone : *zones)
      steps.push_back({"firewall-cmd", "--permanent", "--zone=" + zone, "--add-service=" + svc});
    steps.push_back({"firewall-cmd", "--reload"});
    return runAll(run_, steps);
  }

  toolOutcome deleteRule(const std::string& name) override {
    const std::string svc = serviceName(name);
    // Out of every zone it was put in, whichever zones the interfaces are in now.
    if (auto zones = run_(std::vector<std::string>{"firewall-cmd", "--permanent", "--get-zones"});
        zones && zones->exitCode == 0) {
      std::istringstream in(zones->output);
      for (std::string zone; in >> zone;)
        (void)runOutcome(run_, {"firewall-cmd", "--permanent", "--zone=" + zone, "--remove-service=" + svc});
    }
    return runAll(run_,
                  {{"firewall-cmd", "--permanent", "--delete-service=" + svc}, {"firewall-cmd", "--reload"}});
  }

  // A rule counts as found above only where it is enabled in every zone in
  // use now; it is removed from every zone it is in, so it exists while its
  // service does.
  base::Result<bool> exists(const std::string& name) override {
    auto info =
        run_(std::vector<std::string>{"firewall-cmd", "--permanent", "--info-service=" + serviceName(name)});
    if (!info) return base::Fail(info.error());
    if (info->exitCode == invalidService) return false;
    if (info->exitCode != 0) return base::Fail(failure("--permanent --info-service", *info));
    return true;
  }

  bool samePath(const std::string& a, const std::string& b) override { return lexical(a) == lexical(b); }
  bool bindsProgram() const override { return false; }
  bool userMayNotRead() const override { return true; }
  std::string name() const override { return "firewalld"; }

 private:
  static base::Error failure(const char* what, const elevation::ToolResult& r) {
    std::string out = r.output;
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return base::Errorf("firewall-cmd {}: {}: {}", what, elevation::exitStatusText(r.exitCode), out);
  }

  // "  ports: 4444/udp 5353/udp" of --info-service.
  static std::string portsLine(const std::string& info) {
    std::istringstream in(info);
    for (std::string line; std::getline(in, line);) {
      const size_t at = line.find_first_not_of(' ');
      if (at != std::string::npos && line.compare(at, 6, "ports:") == 0) return line.substr(at + 6);
    }
    return {};
  }

  base::Result<std::vector<std::string>> zonesInUse() {
    auto active = run_(std::vector<std::string>{"firewall-cmd", "--get-active-zones"});
    if (!active) return base::Fail(active.error());
    if (active->exitCode != 0) return base::Fail(failure("--get-active-zones", *active));
    auto def = run_(std::vector<std::string>{"firewall-cmd", "--get-default-zone"});
    if (!def) return base::Fail(def.error());
    if (def->exitCode != 0) return base::Fail(failure("--get-default-zone", *def));
    std::string defaultZone = def->output;
    while (!defaultZone.empty() && std::isspace(static_cast<unsigned char>(defaultZone.back())))
      defaultZone.pop_back();
    return zonesFor(active->output, defaultZone, ifaces_ ? ifaces_() : std::vector<std::string>{});
  }

  toolRunner run_;
  interfaceLister ifaces_;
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
  bool userMayNotRead() const override { return true; }
  std::string name() const override { return "ufw"; }

 private:
  // Readable by root only: a user process cannot tell.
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

std::vector<std::string> zonesFor(std::string_view activeZones, const std::string& defaultZone,
                                  const std::vector<std::string>& interfaces) {
  // "public (default)\n  interfaces: eth0 wlan0\n  sources: ...\n"
  std::map<std::string, std::string> zoneOf;
  std::istringstream in{std::string(activeZones)};
  std::string zone;
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    if (line[0] != ' ' && line[0] != '\t') {
      std::istringstream words(line);
      words >> zone;
      continue;
    }
    std::istringstream words(line);
    std::string key;
    words >> key;
    if (key != "interfaces:") continue;
    for (std::string iface; words >> iface;) zoneOf.emplace(iface, zone);
  }
  std::vector<std::string> out;
  auto add = [&out](const std::string& z) {
    if (!z.empty() && std::find(out.begin(), out.end(), z) == out.end()) out.push_back(z);
  };
  for (const std::string& iface : interfaces) {
    auto it = zoneOf.find(iface);
    add(it != zoneOf.end() ? it->second : defaultZone);
  }
  if (out.empty()) add(defaultZone);
  return out;
}

std::vector<std::string> listeningInterfaces() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_name == nullptr) continue;
    if (a->ifa_addr->sa_family != AF_INET && a->ifa_addr->sa_family != AF_INET6) continue;
    if (!(a->ifa_flags & IFF_UP) || (a->ifa_flags & IFF_LOOPBACK)) continue;
    if (std::find(out.begin(), out.end(), a->ifa_name) == out.end()) out.emplace_back(a->ifa_name);
  }
  ::freeifaddrs(list);
  return out;
}

std::shared_ptr<backend> newFirewalld(toolRunner run, interfaceLister ifaces) {
  return std::make_shared<firewalld>(std::move(run), std::move(ifaces));
}

std::shared_ptr<backend> newUfw(toolRunner run, fs::path root) {
  return std::make_shared<ufw>(std::move(run), std::move(root));
}

std::shared_ptr<backend> detect(const toolRunner& run, const fs::path& root, interfaceLister ifaces) {
  // firewall-cmd waits for firewalld over D-Bus, which can hang: timeout
  // stops it (exit 124) and a missing tool gives 127, both "not running".
  if (auto state = run(std::vector<std::string>{"timeout", fmt::format("{}", detectLimitSeconds),
                                                "firewall-cmd", "--state"});
      state && state->exitCode == 0) {
    return newFirewalld(run, std::move(ifaces));
  }
  std::ifstream conf(root / "etc/ufw/ufw.conf");
  for (std::string line; std::getline(conf, line);) {
    if (line == "ENABLED=yes") return newUfw(run, root);
  }
  return nullptr;
}

machine realSystem() {
  toolRunner run = [](std::span<const std::string> argv) {
    return elevation::RunToolWithin(argv, toolLimit);
  };
  std::error_code ec;
  fs::path temp = fs::temp_directory_path(ec);
  if (ec) temp = "/tmp";
  return machine{detect(run, elevation::systemRoot(), listeningInterfaces),
                 []() -> base::Result<std::string> {
                   auto exe = base::LaunchPath();
                   if (!exe) return base::Fail(exe.error());
                   return exe->string();
                 },
                 elevation::IsElevated,
                 [](uint32_t timeoutMs, const std::vector<std::string>& args) {
                   return elevation::RunSelf(timeoutMs, args);
                 },
                 temp};
}

}  // namespace kavrin::firewall
