// The Linux firewalls: firewalld through firewall-cmd, and ufw. Each rule of
// the program is a named thing of its own there, so that it can be found and
// removed by name without knowing its port.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <span>

#include "server/internal/elevation/elevation.h"
#include "server/internal/firewall/firewall.h"

namespace kavrin::firewall {

using toolRunner = std::function<base::Result<elevation::ToolResult>(std::span<const std::string> argv)>;

// "kavrin Server" is the firewalld service "kavrin-server".
std::string serviceName(std::string_view rule);
// The ports of "4444/udp 5353/tcp" that are UDP, comma-separated.
std::string udpPorts(std::string_view listing);
// The ufw comment of a rule: its name in hexadecimal, as ufw stores it.
std::string ufwComment(std::string_view name);
// The UDP allow-in ports of the rules named `name` in ufw's rule file text.
std::vector<std::string> ufwPorts(std::string_view rulesText, std::string_view name);
// Whether some allow rule in ufw's rule file text lets UDP `port` in from
// anywhere, whatever its comment: ours, or one the user made.
bool ufwOpens(std::string_view rulesText, int port);

// The names of the interfaces the server can be reached on.
using interfaceLister = std::function<std::vector<std::string>()>;
// Up, not loopback, not virtual (a container's bridge, a tunnel), with an
// IP address.
std::vector<std::string> listeningInterfaces();
// The zones of `interfaces` by firewall-cmd's --get-active-zones listing,
// the default zone for one in none (and when there are none), in order and
// each once.
std::vector<std::string> zonesFor(std::string_view activeZones, const std::string& defaultZone,
                                  const std::vector<std::string>& interfaces);

// `tempDir`: where its service files are made for firewall-cmd to read
// (empty: the system's temporary folder).
std::shared_ptr<backend> newFirewalld(toolRunner run, interfaceLister ifaces,
                                      std::filesystem::path tempDir = {});
std::shared_ptr<backend> newUfw(toolRunner run, std::filesystem::path root);

// How long asking firewalld whether it runs may take; a tool that takes
// longer is stopped, and then nothing can be told of the firewall.
inline constexpr int detectLimitSeconds = 5;

// The active firewall under `root`: firewalld when it runs, else ufw when it
// is enabled, else none. A firewalld that does not answer, or answers
// anything but "not running", gives a firewall of which nothing can be read
// or written: the check cannot tell.
std::shared_ptr<backend> detect(const toolRunner& run, const std::filesystem::path& root,
                                interfaceLister ifaces = nullptr);

}  // namespace kavrin::firewall
