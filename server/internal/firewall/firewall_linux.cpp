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
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>

#include "base/exepath.h"
#include "server/internal/net/localaddr.h"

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
constexpr int invalidService = 101;
// timeout's codes for a tool it stopped and for one it could not find.
constexpr int timedOut = 124;
constexpr int toolMissing = 127;

std::string lexical(const std::string& p) { return fs::path(p).lexically_normal().string(); }

std::string trimmed(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  return s;
}

std::vector<std::string> wordsOf(std::string_view text) {
  std::vector<std::string> out;
  std::istringstream in{std::string(text)};
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

bool contains(const std::vector<std::string>& v, const std::string& x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}

// firewalld: each rule is a permanent service of its own (its port, our
// rule's name as its short name), enabled in the zones of the interfaces the
// server listens on for devices; an interface in no zone is in the default
// zone. A grant writes the permanent configuration and the running one each
// directly: a reload would also throw away every run-time change that others
// made and the run-time binding of interfaces to zones. A service can only
// be made in the permanent configuration, so the running one gets the port
// itself, in the zones where it was not open yet; the service's description
// names those zones, so that the clean-up closes the port there and nowhere
// else. The check reads the running configuration, which is what filters: a
// port open there, by whatever rule, lets devices in.
class firewalld final : public backend {
 public:
  firewalld(toolRunner run, interfaceLister ifaces, fs::path tempDir)
      : run_(std::move(run)), ifaces_(std::move(ifaces)), tempDir_(std::move(tempDir)) {}

  base::Result<ruleRead> readRule(const std::string& name) override {
    auto perm = permanentService(serviceName(name));
    if (!perm) return base::Fail(perm.error());
    if (!perm->found) return ruleRead{};
    return ruleRead{true, {}, udpPorts(perm->ports)};
  }

  base::Result<ruleRead> readRuleFor(const rule& r) override {
    const std::string svc = serviceName(r.name);
    const std::string port = fmt::format("{}/udp", r.port);
    auto runtime = runtimeZones();
    if (!runtime) return base::Fail(runtime.error());
    listing& now = **runtime;
    auto zones = zonesInUse(now);
    bool open = true;
    std::optional<std::string> svcPorts;
    for (const std::string& z : zones) {
      const zoneInfo& info = now.zones[z];
      if (contains(info.ports, port)) continue;
      if (contains(info.services, svc)) {
        if (!svcPorts) {
          auto ports = serviceInfo(svc, false);
          if (!ports) return base::Fail(ports.error());
          svcPorts = ports->ports;
        }
        if (contains(wordsOf(*svcPorts), port)) continue;
      }
      open = false;
    }
    if (open) return ruleRead{true, {}, std::to_string(r.port)};
    // Closed somewhere: a service of ours for another port is to be replaced.
    auto perm = permanentService(svc);
    if (!perm) return base::Fail(perm.error());
    if (perm->found && !contains(wordsOf(perm->ports), port))
      return ruleRead{true, {}, udpPorts(perm->ports)};
    return ruleRead{};
  }

  toolOutcome addRule(const std::string& name, int port, const std::string& program) override {
    return addRules({{name, port}}, program).front();
  }

  bool batches() const override { return true; }
  std::vector<toolOutcome> addRules(const std::vector<rule>& rules, const std::string&) override {
    toolOutcome all = addAll(rules);
    runtime_.reset();
    return std::vector<toolOutcome>(rules.size(), all);
  }

  toolOutcome deleteRule(const std::string& name) override {
    const std::string svc = serviceName(name);
    runtime_.reset();
    auto perm = permanentService(svc);
    if (!perm) return {base::Fail(perm.error()), {}};
    std::vector<std::vector<std::string>> steps;
    // Out of every zone it is in, whichever zones the interfaces are in now.
    auto permanent = listZones(true);
    if (!permanent) return {base::Fail(permanent.error()), {}};
    for (const auto& [zone, info] : permanent->zones) {
      if (contains(info.services, svc))
        steps.push_back({"firewall-cmd", "--permanent", "--zone=" + zone, "--remove-service=" + svc});
    }
    auto runtime = listZones(false);
    if (!runtime) return {base::Fail(runtime.error()), {}};
    const std::vector<std::string> opened = wordsOf(perm->description);
    for (const auto& [zone, info] : runtime->zones) {
      if (contains(info.services, svc))
        steps.push_back({"firewall-cmd", "--zone=" + zone, "--remove-service=" + svc});
      // The port goes only where we opened it, and stays where the zone's
      // own permanent configuration opens it too.
      if (!contains(opened, zone)) continue;
      std::vector<std::string> close = {"firewall-cmd", "--zone=" + zone};
      for (const std::string& p : wordsOf(perm->ports)) {
        if (contains(info.ports, p) && !contains(permanent->zones[zone].ports, p))
          close.push_back("--remove-port=" + p);
      }
      if (close.size() > 2) steps.push_back(close);
    }
    if (perm->found) steps.push_back({"firewall-cmd", "--permanent", "--delete-service=" + svc});
    return runAll(run_, steps);
  }

  base::Result<bool> exists(const std::string& name) override {
    auto perm = permanentService(serviceName(name));
    if (!perm) return base::Fail(perm.error());
    return perm->found;
  }

  bool samePath(const std::string& a, const std::string& b) override { return lexical(a) == lexical(b); }
  bool bindsProgram() const override { return false; }
  bool userMayNotRead() const override { return true; }
  std::string name() const override { return "firewalld"; }

 private:
  struct zoneInfo {
    std::vector<std::string> interfaces, services, ports;
  };
  struct listing {
    std::string defaultZone;
    std::map<std::string, zoneInfo> zones;
    std::vector<std::string> order;
  };
  struct serviceRead {
    bool found = false;
    std::string ports;        // "4444/udp"
    std::string description;  // the zones we opened the port in at run time
  };

  static base::Error failure(const std::string& what, const elevation::ToolResult& r) {
    return base::Errorf("firewall-cmd {}: {}: {}", what, elevation::exitStatusText(r.exitCode),
                        trimmed(r.output));
  }

  // --list-all-zones: "home (active)\n  interfaces: eth0\n  services: ssh\n
  // ports: 4444/udp\n", the default zone marked "(default" or "(default, active)".
  base::Result<listing> listZones(bool permanent) {
    std::vector<std::string> argv = {"firewall-cmd"};
    if (permanent) argv.push_back("--permanent");
    argv.push_back("--list-all-zones");
    auto r = run_(argv);
    if (!r) return base::Fail(r.error());
    if (r->exitCode != 0)
      return base::Fail(failure(permanent ? "--permanent --list-all-zones" : "--list-all-zones", *r));
    listing out;
    std::istringstream in(r->output);
    std::string zone;
    for (std::string line; std::getline(in, line);) {
      if (trimmed(line).empty()) continue;
      if (line[0] != ' ' && line[0] != '\t') {
        std::istringstream words(line);
        words >> zone;
        out.order.push_back(zone);
        out.zones[zone];
        if (line.find("(default") != std::string::npos) out.defaultZone = zone;
        continue;
      }
      if (zone.empty()) continue;
      std::vector<std::string> w = wordsOf(line);
      if (w.empty()) continue;
      const std::string key = w.front();
      w.erase(w.begin());
      if (key == "interfaces:") out.zones[zone].interfaces = w;
      if (key == "services:") out.zones[zone].services = w;
      if (key == "ports:") out.zones[zone].ports = w;
    }
    if (out.defaultZone.empty() && !permanent) {
      auto def = run_(std::vector<std::string>{"firewall-cmd", "--get-default-zone"});
      if (!def) return base::Fail(def.error());
      if (def->exitCode != 0) return base::Fail(failure("--get-default-zone", *def));
      out.defaultZone = trimmed(def->output);
    }
    return out;
  }

  // The running configuration, read once until something is written.
  base::Result<listing*> runtimeZones() {
    if (!runtime_) {
      auto l = listZones(false);
      if (!l) return base::Fail(l.error());
      runtime_ = std::move(*l);
    }
    return &*runtime_;
  }

  std::vector<std::string> zonesInUse(const listing& l) {
    std::string active;
    for (const std::string& z : l.order) {
      const zoneInfo& info = l.zones.at(z);
      if (info.interfaces.empty()) continue;
      active += z + "\n  interfaces:";
      for (const std::string& i : info.interfaces) active += " " + i;
      active += "\n";
    }
    return zonesFor(active, l.defaultZone, ifaces_ ? ifaces_() : std::vector<std::string>{});
  }

  base::Result<serviceRead> serviceInfo(const std::string& svc, bool permanent) {
    std::vector<std::string> argv = {"firewall-cmd"};
    if (permanent) argv.push_back("--permanent");
    argv.push_back("--info-service=" + svc);
    auto info = run_(argv);
    if (!info) return base::Fail(info.error());
    if (info->exitCode == invalidService) return serviceRead{};
    if (info->exitCode != 0)
      return base::Fail(failure(std::string(permanent ? "--permanent " : "") + "--info-service", *info));
    serviceRead out{true, {}, {}};
    std::istringstream in(info->output);
    for (std::string line; std::getline(in, line);) {
      const size_t at = line.find_first_not_of(' ');
      if (at == std::string::npos) continue;
      if (line.compare(at, 6, "ports:") == 0) out.ports = line.substr(at + 6);
    }
    return out;
  }

  base::Result<serviceRead> permanentService(const std::string& svc) {
    auto out = serviceInfo(svc, true);
    if (!out || !out->found) return out;
    auto desc = run_(
        std::vector<std::string>{"firewall-cmd", "--permanent", "--service=" + svc, "--get-description"});
    if (!desc) return base::Fail(desc.error());
    if (desc->exitCode != 0) return base::Fail(failure("--get-description", *desc));
    out->description = trimmed(desc->output);
    return out;
  }

  // A service file for --new-service-from-file.
  base::Result<fs::path> serviceFile(const rule& r, const std::vector<std::string>& opened) {
    const fs::path path =
        tempDir_ / ("kavrin-" + serviceName(r.name) + "-" + elevation::randomHex() + ".xml");
    std::string zones;
    for (const std::string& z : opened) zones += (zones.empty() ? "" : " ") + z;
    std::ofstream out(path);
    out << "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<service>\n  <short>" << r.name
        << "</short>\n  <description>" << zones << "</description>\n  <port protocol=\"udp\" port=\""
        << r.port << "\"/>\n</service>\n";
    out.close();
    if (!out) return base::Fail(base::FromErrno("write " + path.string(), errno));
    return path;
  }

  toolOutcome addAll(const std::vector<rule>& rules) {
    auto runtime = runtimeZones();
    if (!runtime) return {base::Fail(runtime.error()), {}};
    const listing l = **runtime;
    const std::vector<std::string> zones = zonesInUse(l);
    toolOutcome all{base::Ok(), {}};
    auto step = [&](const std::vector<std::string>& argv) {
      toolOutcome one = runOutcome(run_, argv);
      all.output += one.output;
      if (!one.result) all.result = one.result;
      return bool(one.result);
    };
    std::vector<std::string> services;
    std::map<std::string, std::vector<std::string>> openPorts;  // zone: ports to open at run time
    for (const rule& r : rules) {
      const std::string svc = serviceName(r.name);
      const std::string port = fmt::format("{}/udp", r.port);
      services.push_back(svc);
      std::vector<std::string> opened;
      for (const std::string& z : zones) {
        auto it = l.zones.find(z);
        if (it != l.zones.end() && contains(it->second.ports, port)) continue;
        openPorts[z].push_back(port);
        opened.push_back(z);
      }
      auto perm = permanentService(svc);
      if (!perm) return {base::Fail(perm.error()), all.output};
      if (perm->found) {
        // Left behind by an earlier grant that did not finish: it is
        // reused, with this port and the zones opened now added.
        for (const std::string& z : wordsOf(perm->description))
          if (!contains(opened, z)) opened.push_back(z);
        if (!contains(wordsOf(perm->ports), port) &&
            !step({"firewall-cmd", "--permanent", "--service=" + svc, "--add-port=" + port}))
          return all;
        std::string desc;
        for (const std::string& z : opened) desc += (desc.empty() ? "" : " ") + z;
        if (!step({"firewall-cmd", "--permanent", "--service=" + svc, "--set-description=" + desc}))
          return all;
        continue;
      }
      auto file = serviceFile(r, opened);
      if (!file) return {base::Fail(file.error()), all.output};
      const bool ok =
          step({"firewall-cmd", "--permanent", "--new-service-from-file=" + file->string(), "--name=" + svc});
      std::error_code ec;
      fs::remove(*file, ec);
      if (!ok) return all;
    }
    for (const std::string& z : zones) {
      std::vector<std::string> argv = {"firewall-cmd", "--permanent", "--zone=" + z};
      for (const std::string& svc : services) argv.push_back("--add-service=" + svc);
      if (!step(argv)) return all;
    }
    for (const std::string& z : zones) {
      auto it = openPorts.find(z);
      if (it == openPorts.end()) continue;
      std::vector<std::string> argv = {"firewall-cmd", "--zone=" + z};
      for (const std::string& p : it->second) argv.push_back("--add-port=" + p);
      if (!step(argv)) return all;
    }
    return all;
  }

  toolRunner run_;
  interfaceLister ifaces_;
  fs::path tempDir_;
  std::optional<listing> runtime_;
};

// ufw: each rule is an allow rule with the rule's name as its comment. ufw
// keeps one rule where two are equal but for their comment: adding ours
// where the user's own rule lets the port in would put our comment on the
// user's rule ("Rule updated"), and the clean-up would then delete it. So a
// port that some equal or wider rule lets in counts as open, nothing is
// written for it, and only rules with our comment are ever deleted.
class ufw final : public backend {
 public:
  ufw(toolRunner run, fs::path root) : run_(std::move(run)), root_(std::move(root)) {}

  base::Result<ruleRead> readRule(const std::string& name) override {
    auto text = rulesText();
    if (!text) return base::Fail(text.error());
    return ours(*text, name);
  }

  base::Result<ruleRead> readRuleFor(const rule& r) override {
    auto text = rulesText();
    if (!text) return base::Fail(text.error());
    if (ufwOpens(*text, r.port)) return ruleRead{true, {}, std::to_string(r.port)};
    return ours(*text, r.name);
  }

  toolOutcome addRule(const std::string& name, int port, const std::string&) override {
    // Checked just before: where a rule that lets the port in has come since
    // the plan, ours would only take over its comment.
    if (auto text = rulesText(); text && ufwOpens(*text, port)) return {base::Ok(), {}};
    return runOutcome(
        run_, {"ufw", "allow", "proto", "udp", "to", "any", "port", std::to_string(port), "comment", name});
  }

  toolOutcome deleteRule(const std::string& name) override {
    auto text = rulesText();
    if (!text) return {base::Fail(text.error()), {}};
    std::vector<std::vector<std::string>> steps;
    std::set<std::string> seen;
    for (const std::string& p : ufwPorts(*text, name)) {
      if (seen.insert(p).second)
        steps.push_back({"ufw", "delete", "allow", "proto", "udp", "to", "any", "port", p});
    }
    return runAll(run_, steps);
  }

  base::Result<bool> exists(const std::string& name) override {
    auto read = readRule(name);
    if (!read) return base::Fail(read.error());
    return read->found;
  }

  bool samePath(const std::string& a, const std::string& b) override { return lexical(a) == lexical(b); }
  bool bindsProgram() const override { return false; }
  bool userMayNotRead() const override { return true; }
  std::string name() const override { return "ufw"; }

 private:
  static ruleRead ours(const std::string& text, const std::string& name) {
    std::vector<std::string> ports;
    for (const std::string& p : ufwPorts(text, name))
      if (!contains(ports, p)) ports.push_back(p);
    if (ports.empty()) return ruleRead{};
    std::string joined;
    for (const std::string& p : ports) joined += (joined.empty() ? "" : ",") + p;
    return ruleRead{true, {}, joined};
  }

  // Both rule files together. Readable by root only: a user process cannot
  // tell.
  base::Result<std::string> rulesText() {
    std::string all;
    for (const char* file : {"etc/ufw/user.rules", "etc/ufw/user6.rules"}) {
      const fs::path path = root_ / file;
      std::ifstream in(path);
      if (!in) {
        if (errno == ENOENT) continue;
        return base::Fail(base::FromErrno("read " + path.string(), errno));
      }
      std::ostringstream text;
      text << in.rdbuf();
      all += text.str();
      if (!all.empty() && all.back() != '\n') all += '\n';
    }
    return all;
  }

  toolRunner run_;
  fs::path root_;
};

// A firewall that did not say whether it runs: nothing can be read of it,
// so the check cannot tell, and nothing is written to it.
class unanswered final : public backend {
 public:
  unanswered(std::string name, base::Error why) : name_(std::move(name)), why_(std::move(why)) {}

  base::Result<ruleRead> readRule(const std::string&) override { return base::Fail(why_); }
  toolOutcome addRule(const std::string&, int, const std::string&) override { return {base::Fail(why_), {}}; }
  toolOutcome deleteRule(const std::string&) override { return {base::Fail(why_), {}}; }
  bool samePath(const std::string& a, const std::string& b) override { return a == b; }
  bool bindsProgram() const override { return false; }
  bool userMayNotRead() const override { return true; }
  std::string name() const override { return name_; }

 private:
  std::string name_;
  base::Error why_;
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

bool ufwOpens(std::string_view rulesText, int port) {
  // "### tuple ### allow udp 5353 0.0.0.0/0 any 0.0.0.0/0 in": udp or any
  // protocol, any address, any source port, inbound on every interface.
  auto anyAddr = [](const std::string& a) { return a == "0.0.0.0/0" || a == "::/0"; };
  auto covers = [port](const std::string& ports) {
    std::istringstream in(ports);
    for (std::string item; std::getline(in, item, ',');) {
      const size_t colon = item.find(':');
      char* end = nullptr;
      const long lo = std::strtol(item.c_str(), &end, 10);
      const long hi = colon == std::string::npos ? lo : std::strtol(item.c_str() + colon + 1, nullptr, 10);
      if (end != item.c_str() && lo <= port && port <= hi) return true;
    }
    return false;
  };
  std::istringstream in{std::string(rulesText)};
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string x; words >> x;) w.push_back(x);
    if (w.size() < 10 || w[0] != "###" || w[1] != "tuple" || w[2] != "###") continue;
    if (w[3] != "allow" || (w[4] != "udp" && w[4] != "any") || w[9] != "in") continue;
    if (w.size() > 10 && w[10].rfind("comment=", 0) != 0) continue;
    if (anyAddr(w[6]) && w[7] == "any" && anyAddr(w[8]) && covers(w[5])) return true;
  }
  return false;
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
    // Devices come over the local network, never through a container's or
    // a tunnel's interface.
    if (net::isVirtual(a->ifa_name)) continue;
    if (std::find(out.begin(), out.end(), a->ifa_name) == out.end()) out.emplace_back(a->ifa_name);
  }
  ::freeifaddrs(list);
  return out;
}

std::shared_ptr<backend> newFirewalld(toolRunner run, interfaceLister ifaces, fs::path tempDir) {
  if (tempDir.empty()) {
    std::error_code ec;
    tempDir = fs::temp_directory_path(ec);
    if (ec) tempDir = "/tmp";
  }
  return std::make_shared<firewalld>(std::move(run), std::move(ifaces), std::move(tempDir));
}

std::shared_ptr<backend> newUfw(toolRunner run, fs::path root) {
  return std::make_shared<ufw>(std::move(run), std::move(root));
}

std::shared_ptr<backend> detect(const toolRunner& run, const fs::path& root, interfaceLister ifaces) {
  // firewall-cmd waits for firewalld over D-Bus, which can hang: timeout
  // stops it. Only its own "not running" (or no firewall-cmd at all) means
  // there is no firewalld; a tool stopped at the limit (124) or refused
  // (253) says nothing, so nothing can be told of the firewall.
  auto state = run(
      std::vector<std::string>{"timeout", fmt::format("{}", detectLimitSeconds), "firewall-cmd", "--state"});
  if (!state)
    return std::make_shared<unanswered>("firewalld", base::Wrap("firewall-cmd --state", state.error()));
  if (state->exitCode == 0) return newFirewalld(run, std::move(ifaces));
  const bool absent = state->exitCode == toolMissing || trimmed(state->output) == "not running";
  if (!absent) {
    std::string why = state->exitCode == timedOut ? fmt::format("no answer within {} s", detectLimitSeconds)
                                                  : elevation::exitStatusText(state->exitCode);
    if (const std::string out = trimmed(state->output); !out.empty()) why += ": " + out;
    return std::make_shared<unanswered>("firewalld",
                                        base::Errorf("firewalld did not say whether it runs: {}", why));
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
