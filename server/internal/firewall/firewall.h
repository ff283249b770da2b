// Package firewall: the two inbound rules that let devices reach the server's
// UDP port and the multicast DNS advertisement. Rules are read as the user
// and written by an elevated process: one that already is elevated writes
// them itself, any other starts an elevated copy of the program
// ("--add-firewall-rules") and reads its error text from a file.
//
// On Windows the rules are Windows Firewall rules bound to this executable,
// read through the firewall's COM policy and written with netsh. On Linux
// they go to the firewall that is active: firewalld (as services of their own
// enabled in the zones of the interfaces the server listens on, or the
// default zone for an interface in none, and the port itself in the running
// configuration, through firewall-cmd, never reloading it) or ufw (rules with
// the rule's name as comment; a port that a rule of the user's already lets
// in is left to that rule); with neither active nothing is needed, and a
// firewalld that does not say whether it runs cannot be told about.
// A user often cannot read them there (ufw's rule files are root's): the
// check then says it cannot tell, and a grant leaves the looking to the
// elevated copy. Every grant is checked after it ran.
//
// Keeps no state; every function may run on any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kavrin::firewall {

enum Need : int {
  NeedNothing = 0,  // both rules are in place
  NeedCreate = 1,   // a rule is missing, none has to be replaced
  NeedReplace = 2,  // a rule of our name allows something else
};

// "nothing", "create", "replace".
std::string_view String(Need n);

inline constexpr const char* serverRuleName = "kavrin Server";
inline constexpr const char* mdnsRuleName = "kavrin mDNS";
inline constexpr int mdnsPort = 5353;
inline constexpr uint32_t elevatedTimeoutMs = 30000;

// The start-up check: what the rules need. An elevated process writes them
// at once and reports what is still needed.
Need EnsureRules(int port);
// Makes both rules right, through an elevated copy when this process is not
// elevated; no prompt when they already are.
base::Result<void> Grant(int port);
// What the rules are known to be: NeedNothing when devices are allowed in
// (or no firewall is active), NeedCreate or NeedReplace when the port is
// blocked, an error when this process cannot tell (the rules cannot be read
// here). An elevated process writes missing rules at once, as EnsureRules.
base::Result<Need> Check(int port);
// Whether some rule is missing or wrong (or the executable is unknown, or,
// where a user may not read the rules, they cannot be read).
bool Missing(int port);
// For an elevated caller: writes what the plan says.
base::Result<void> AddRules(int port);
// Removes both rules; failures are logged.
void RemoveRules();
// The name of the firewall in use ("Windows Firewall", "firewalld", "ufw");
// empty when none is active. On Linux it asks the firewall's tool, within
// detectLimit: not for a window's thread.
std::string InUse();

// ---- The parts, replaceable in tests ----

struct rule {
  std::string name;
  int port = 0;
};

struct pending {
  rule r;
  bool replace = false;
};

// What a rule of a name allows.
struct ruleRead {
  bool found = false;
  std::string program;
  std::string ports;
};

// A tool's outcome: its error (the start error, or "exit status N") and the
// output it printed either way.
struct toolOutcome {
  base::Result<void> result;
  std::string output;
};

// One platform firewall.
class backend {
 public:
  virtual ~backend() = default;
  virtual base::Result<ruleRead> readRule(const std::string& name) = 0;
  // What lets the rule's port in: by default readRule of its name. Where
  // another rule may already open the port (one the user made), the port is
  // reported open without a rule of ours.
  virtual base::Result<ruleRead> readRuleFor(const rule& r) { return readRule(r.name); }
  virtual toolOutcome addRule(const std::string& name, int port, const std::string& program) = 0;
  // Whether several rules are best written together (addRules) rather than
  // one by one.
  virtual bool batches() const { return false; }
  // Writes several rules, one outcome each: by default addRule for each in
  // turn.
  virtual std::vector<toolOutcome> addRules(const std::vector<rule>& rules, const std::string& program);
  virtual toolOutcome deleteRule(const std::string& name) = 0;
  // Whether a rule of the name exists at all, for removing it: by default
  // what readRule finds.
  virtual base::Result<bool> exists(const std::string& name);
  // Whether two program paths name the same file.
  virtual bool samePath(const std::string& a, const std::string& b) = 0;
  // Whether rules carry a program at all (Linux firewalls do not).
  virtual bool bindsProgram() const { return true; }
  // Whether a process that is not elevated may be unable to read the rules,
  // so that a failed read tells nothing and the elevated copy must look
  // (Linux); otherwise an unreadable rule is left alone.
  virtual bool userMayNotRead() const { return false; }
  // What the user knows the firewall as ("Windows Firewall", "firewalld").
  virtual std::string name() const { return {}; }
};

struct machine {
  // Null: no firewall is active, so nothing is needed.
  std::shared_ptr<backend> fw;
  std::function<base::Result<std::string>()> exePath;
  std::function<bool()> elevated;
  std::function<base::Result<void>(uint32_t timeoutMs, const std::vector<std::string>& args)> runSelf;
  // Where the elevated copy's error file is made.
  std::filesystem::path tempDir;
};

// The real firewall of this computer.
machine realSystem();

// The rules to write; a rule that cannot be read is left out of it, its
// error added to `unreadable` when given.
std::vector<pending> plan(machine& s, int port, const std::string& exe,
                          std::vector<base::Error>* unreadable = nullptr);
Need needOf(const std::vector<pending>& todo);
bool ruleMatches(backend& fw, const ruleRead& r, int port, const std::string& exe);
base::Result<void> apply(machine& s, const std::vector<pending>& todo, const std::string& exe);
void removeRule(machine& s, const std::string& name);
base::Result<void> addRulesElevated(machine& s, int port);

Need ensureRulesWith(machine& s, int port);
base::Result<Need> checkWith(machine& s, int port);
base::Result<void> grantWith(machine& s, int port);
bool missingWith(machine& s, int port);
base::Result<void> addRulesWith(machine& s, int port);
void removeRulesWith(machine& s);

#ifdef _WIN32
// Windows' judgement of two program paths: their long forms, cleaned, equal
// ignoring case.
bool samePathWindows(const std::string& a, const std::string& b);
#endif

// A tool run turned into an outcome: "exit status N" for one that failed.
toolOutcome outcomeOf(std::span<const std::string> argv);

}  // namespace kavrin::firewall
