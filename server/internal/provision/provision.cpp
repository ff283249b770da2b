/*
 * Turns command-line words into a Request and back, and carries a Request out. Run first drops the
 * parts that are already present, then either hands the rest to Elevate or, when already elevated,
 * installs them itself. Args and Parse must stay in step, since the reduced request can travel to
 * the elevated process as arguments.
 */
#include "server/internal/provision/provision.h"

#include <fmt/format.h>

#include <charconv>

#include "base/log.h"
#include "base/text.h"

namespace kavrin::provision {

namespace {

constexpr int maxPort = 65535;

#ifdef _WIN32
// The pen-tablet driver package is installed from its folder.
constexpr bool kVmultiFolderOptional = false;
#else
constexpr bool kVmultiFolderOptional = true;
#endif

}  // namespace

std::vector<std::string> Request::Args() const {
  std::vector<std::string> out;
  if (Pen()) out.push_back("--vmulti");
  if (!VmultiDir.empty()) out.push_back(VmultiDir);
  if (Vigem) out.push_back("--vigem");
  if (FirewallPort != 0) {
    out.push_back("--firewall");
    out.push_back(std::to_string(FirewallPort));
  }
  return out;
}

base::Result<Request> Parse(std::span<const std::string> args) {
  Request r;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--vigem") {
      r.Vigem = true;
    } else if (a == "--vmulti") {
      // Where the folder is optional, a next word starting with "--" is read as an option:
      // "--vmulti --vigem" asks for both parts. Where it is required, the next word is taken
      // whatever it looks like.
      const bool folderFollows =
          i + 1 < args.size() && (!kVmultiFolderOptional || !args[i + 1].starts_with("--"));
      if (!folderFollows && !kVmultiFolderOptional) return base::Fail("provision: --vmulti needs a folder");
      // Both pen fields are set each time, so a later "--vmulti" fully replaces an earlier one,
      // with or without a folder.
      r.VmultiDir = folderFollows ? args[++i] : std::string();
      r.PenWithoutFolder = !folderFollows;
    } else if (a == "--firewall") {
      if (i + 1 >= args.size()) return base::Fail("provision: --firewall needs a port");
      const std::string& v = args[++i];
      int port = 0;
      auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), port);
      // from_chars stops at the first non-digit, so "44x" yields 44 with p short of the end; that
      // check rejects it. "70000" parses but fails the range.
      if (v.empty() || ec != std::errc() || p != v.data() + v.size() || port < 1 || port > maxPort) {
        return base::Fail(fmt::format("provision: --firewall: {} is not a port", base::Quote(v)));
      }
      r.FirewallPort = port;
    } else {
      return base::Fail(fmt::format("provision: unknown argument {}", base::Quote(a)));
    }
  }
  return r;
}

base::Result<void> Run(const Steps& s) {
  Request todo = s.Request;
  // Pen() is true through either field, so both must be cleared to drop the pen.
  if (todo.Pen() && !s.Pen.Needed()) {
    todo.VmultiDir.clear();
    todo.PenWithoutFolder = false;
  }
  if (todo.Vigem && !s.Gamepad.Needed()) todo.Vigem = false;
  if (todo.FirewallPort != 0 && !s.Firewall.Needed()) todo.FirewallPort = 0;
  if (todo == Request{}) {
    base::log::Info("provision: nothing to do");
    return base::Ok();
  }
  // The request is already reduced here, so rights are not asked for when nothing is missing.
  if (!s.Elevated) {
    base::log::Info("provision: asking one time for administrator rights",
                    {{"pen", todo.Pen()}, {"gamepad", todo.Vigem}, {"firewall", todo.FirewallPort != 0}});
    return s.Elevate(todo);
  }
  struct named {
    const char* name;
    bool wanted;
    const Part& part;
  };
  const named parts[] = {{"pen driver", todo.Pen(), s.Pen},
                         {"gamepad driver", todo.Vigem, s.Gamepad},
                         {"firewall", todo.FirewallPort != 0, s.Firewall}};
  std::vector<base::Error> failed;
  for (const named& p : parts) {
    if (!p.wanted) continue;
    // A failure is logged and kept, and the loop goes on, so one broken part does not stop the
    // others. With no failures the joined result is success.
    if (auto r = p.part.Do(); !r) {
      base::log::Error("provision: failed", {{"part", p.name}, {"error", r.error()}});
      failed.push_back(base::Wrap(p.name, r.error()));
    }
  }
  return base::Join(failed);
}

}  // namespace kavrin::provision
