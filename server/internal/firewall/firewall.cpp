/*
 * Decides which of the two inbound rules have to be written and gets them written. plan compares
 * what the backend reads with the port and executable wanted and yields a list of pending rules;
 * needOf sums that list up, and apply carries it out in an elevated process. The ...With functions
 * combine these steps over a machine, which supplies the backend, the executable path and the
 * elevation calls, and the exported functions run them on the real system. A rule that cannot be
 * read is missing from the plan, so an empty plan alone does not prove that the rules are in
 * place.
 */
#include "server/internal/firewall/firewall.h"

#include <fmt/format.h>

#include "base/log.h"
#include "server/internal/elevation/elevation.h"

namespace kavrin::firewall {

namespace {

// Only the server's port varies: for 4444 the list is "kavrin Server" on 4444 and "kavrin mDNS" on
// 5353.
std::vector<rule> rulesFor(int port) { return {{serverRuleName, port}, {mdnsRuleName, mdnsPort}}; }

}  // namespace

std::string_view String(Need n) {
  switch (n) {
    case NeedNothing:
      return "nothing";
    case NeedCreate:
      return "create";
    case NeedReplace:
      return "replace";
  }
  // Reached only by a value outside the enum, such as a cast integer.
  return "unknown";
}

toolOutcome outcomeOf(std::span<const std::string> argv) {
  auto run = elevation::RunTool(argv);
  // A tool that did not start has no output; one that ran and failed keeps its output beside the
  // error, for the messages built later.
  if (!run) return {base::Fail(run.error()), {}};
  if (run->exitCode != 0) return {base::Fail(elevation::exitStatusText(run->exitCode)), run->output};
  return {base::Ok(), run->output};
}

bool ruleMatches(backend& fw, const ruleRead& r, int port, const std::string& exe) {
  if (fw.bindsProgram() && !fw.samePath(r.program, exe)) return false;
  // The whole text has to match: for port 4444, "4444" is current, while "4444,4445" counts as a
  // different rule and is replaced.
  return r.ports == std::to_string(port);
}

std::vector<pending> plan(machine& s, int port, const std::string& exe,
                          std::vector<base::Error>* unreadable) {
  std::vector<pending> todo;
  // With no active firewall the plan is empty, so callers that reach apply with work to do have a
  // backend.
  if (!s.fw) return todo;
  for (const rule& r : rulesFor(port)) {
    auto read = s.fw->readRuleFor(r);
    if (!read) {
      base::log::Warn("firewall: cannot read rule, leaving it alone",
                      {{"name", r.name}, {"error", read.error()}});
      if (unreadable) unreadable->push_back(base::Wrap(r.name, read.error()));
      // Left out rather than planned as missing, so that a rule nobody could look at is not
      // overwritten.
      continue;
    }
    if (!read->found) {
      base::log::Info("firewall: rule missing", {{"name", r.name}, {"port", r.port}});
      todo.push_back({r, false});
      continue;
    }
    if (ruleMatches(*s.fw, *read, r.port, exe)) {
      base::log::Debug("firewall rule is current", {{"name", r.name}, {"port", r.port}});
      continue;
    }
    base::log::Warn("firewall: rule allows something else, so nothing reaches this server",
                    {{"name", r.name},
                     {"rule_program", read->program},
                     {"this_program", exe},
                     {"rule_ports", read->ports},
                     {"this_port", r.port}});
    todo.push_back({r, true});
  }
  return todo;
}

Need needOf(const std::vector<pending>& todo) {
  if (todo.empty()) return NeedNothing;
  for (const pending& p : todo) {
    // One rule to replace outweighs any number of missing ones.
    if (p.replace) return NeedReplace;
  }
  return NeedCreate;
}

base::Result<bool> backend::exists(const std::string& name) {
  auto read = readRule(name);
  if (!read) return base::Fail(read.error());
  return read->found;
}

void removeRule(machine& s, const std::string& name) {
  auto present = s.fw->exists(name);
  // Skips only when the rule is known to be absent; if the lookup itself failed, the deletion is
  // tried anyway.
  if (present && !*present) {
    base::log::Info("firewall rule not found, skipping", {{"name", name}});
    return;
  }
  toolOutcome out = s.fw->deleteRule(name);
  if (!out.result) {
    // The failure ends here in the log, so apply goes on to add the new rule all the same.
    base::log::Warn("firewall: failed to remove rule",
                    {{"name", name}, {"error", out.result.error()}, {"output", out.output}});
    return;
  }
  base::log::Info("firewall rule removed", {{"name", name}});
}

// Outcomes come back in the order of the rules, because apply pairs the two lists by index.
std::vector<toolOutcome> backend::addRules(const std::vector<rule>& rules, const std::string& program) {
  std::vector<toolOutcome> out;
  for (const rule& r : rules) out.push_back(addRule(r.name, r.port, program));
  return out;
}

// Goes through the whole list even when a rule fails, and returns the failures joined into one
// error. Needs a backend unless the list is empty.
base::Result<void> apply(machine& s, const std::vector<pending>& todo, const std::string& exe) {
  if (todo.empty()) return base::Ok();
  // Rule by rule, each replaced one removed just before it is added again;
  // a firewall that batches its writes gets all the removals first and then
  // every rule in one go.
  std::vector<rule> add;
  std::vector<toolOutcome> outs;
  for (const pending& p : todo) {
    if (p.replace) removeRule(s, p.r.name);
    add.push_back(p.r);
    if (!s.fw->batches()) outs.push_back(s.fw->addRule(p.r.name, p.r.port, exe));
  }
  if (s.fw->batches()) outs = s.fw->addRules(add, exe);
  std::vector<base::Error> failed;
  for (size_t i = 0; i < add.size(); ++i) {
    // A batch that returns fewer outcomes than rules has the rest counted as failed instead of
    // being read past its end.
    const toolOutcome& out = i < outs.size() ? outs[i] : toolOutcome{base::Fail("not written"), {}};
    if (!out.result) {
      failed.push_back(base::Errorf("{}: {}: {}", add[i].name, out.result.error().message(), out.output));
      continue;
    }
    base::log::Info("firewall rule added", {{"name", add[i].name}, {"port", add[i].port}, {"program", exe}});
  }
  return base::Join(failed);
}

base::Result<void> addRulesElevated(machine& s, int port) {
  auto errFile = elevation::CreateErrorFile(s.tempDir, "kavrin-fw-err-");
  if (!errFile) return base::Fail(errFile.error());
  // The elevated copy gets the port and the path of the error file, its only way shown here to
  // pass back a message, and has elevatedTimeoutMs to finish.
  auto ran = s.runSelf(elevatedTimeoutMs, {"--add-firewall-rules", std::to_string(port), errFile->string()});
  std::string text;
  // Has to be read before the file is removed below, which happens on success and failure alike.
  if (!ran) text = elevation::ReadErrorFile(*errFile);
  std::error_code ec;
  std::filesystem::remove(*errFile, ec);
  if (ran) {
    base::log::Info("firewall rules added via elevated process");
    return base::Ok();
  }
  // With no text from the copy, the error of the run itself is all there is to report.
  if (text.empty()) return base::Fail(ran.error());
  return base::Fail(base::Errorf("child failed: {}", text));
}

namespace {

// A failed read says nothing only where a user may not read the rules.
bool cannotTell(const machine& s, const std::vector<base::Error>& unreadable) {
  return !unreadable.empty() && s.fw && s.fw->userMayNotRead();
}

std::string ruleNames(const std::vector<pending>& todo) {
  std::string out;
  for (const pending& p : todo) out += (out.empty() ? "" : ", ") + p.r.name;
  return out;
}

// After a grant: the rules are read again. An elevated process must find
// them all in place; one that is not elevated may be unable to read them,
// and then relies on the elevated copy, which checked its own work.
base::Result<void> verifyGranted(machine& s, int port, const std::string& exe) {
  std::vector<base::Error> unreadable;
  const std::vector<pending> todo = plan(s, port, exe, &unreadable);
  // A rule still pending is an error at any elevation, since it was read and found missing or
  // wrong.
  if (!todo.empty()) {
    return base::Fail(base::Errorf("the firewall still blocks this server after the rules were written ({})",
                                   ruleNames(todo)));
  }
  if (!unreadable.empty() && s.elevated()) {
    return base::Fail(base::Wrap("cannot read the firewall rules after writing them", unreadable[0]));
  }
  return base::Ok();
}

}  // namespace

base::Result<Need> checkWith(machine& s, int port) {
  auto exe = s.exePath();
  if (!exe) {
    base::log::Warn("firewall: cannot determine executable path", {{"error", exe.error()}});
    // Without the path there is nothing to compare a rule's program with, so no rule is judged;
    // missingWith answers true in the same case.
    return NeedNothing;
  }
  std::vector<base::Error> unreadable;
  const std::vector<pending> todo = plan(s, port, *exe, &unreadable);
  if (todo.empty()) {
    // Asked only when the plan is empty: a rule known to be missing or wrong is a definite answer
    // even if the other could not be read.
    if (cannotTell(s, unreadable)) {
      return base::Fail(base::Wrap("cannot tell whether the firewall lets devices in", unreadable[0]));
    }
    return NeedNothing;
  }
  if (!s.elevated()) return needOf(todo);
  if (auto r = apply(s, todo, *exe); !r) {
    base::log::Warn("firewall: could not write rules", {{"error", r.error()}});
    // The need is taken from the plan made before the attempt, as the rules are not read again.
    return needOf(todo);
  }
  return NeedNothing;
}

// Works like checkWith but has no error to return: a rule that cannot be read is only logged by
// plan and does not add to the need.
Need ensureRulesWith(machine& s, int port) {
  auto exe = s.exePath();
  if (!exe) {
    base::log::Warn("firewall: cannot determine executable path", {{"error", exe.error()}});
    return NeedNothing;
  }
  const std::vector<pending> todo = plan(s, port, *exe);
  if (todo.empty()) return NeedNothing;
  if (!s.elevated()) return needOf(todo);
  if (auto r = apply(s, todo, *exe); !r) {
    base::log::Warn("firewall: could not write rules", {{"error", r.error()}});
    return needOf(todo);
  }
  return NeedNothing;
}

base::Result<void> grantWith(machine& s, int port) {
  auto exe = s.exePath();
  if (!exe) return base::Fail(base::Wrap("cannot determine executable path", exe.error()));
  std::vector<base::Error> unreadable;
  const std::vector<pending> todo = plan(s, port, *exe, &unreadable);
  const bool unknown = cannotTell(s, unreadable);
  // Ends here when there is nothing to do, before any elevated copy is started. It also covers a
  // machine without a firewall, where both conditions hold, so the code below can use s.fw.
  if (todo.empty() && !unknown) return base::Ok();
  if (s.elevated()) {
    // An elevated process has no more privileged copy to leave the reading to, so it stops before
    // writing.
    if (unknown) return base::Fail(base::Wrap("cannot read the firewall rules", unreadable[0]));
    if (auto r = apply(s, todo, *exe); !r) return r;
  } else if (auto r = addRulesElevated(s, port); !r) {
    return r;
  }
  // Windows' own rules are read the same way they were written.
  if (!s.fw->userMayNotRead()) return base::Ok();
  return verifyGranted(s, port, *exe);
}

bool missingWith(machine& s, int port) {
  auto exe = s.exePath();
  // An unknown executable counts as missing, unlike in checkWith and ensureRulesWith, which answer
  // NeedNothing.
  if (!exe) return true;
  std::vector<base::Error> unreadable;
  return !plan(s, port, *exe, &unreadable).empty() || cannotTell(s, unreadable);
}

base::Result<void> addRulesWith(machine& s, int port) {
  auto exe = s.exePath();
  if (!exe) return base::Fail(base::Wrap("cannot determine executable path", exe.error()));
  // Without a firewall the plan is empty and apply succeeds at once.
  if (auto r = apply(s, plan(s, port, *exe), *exe); !r) return r;
  if (!s.fw || !s.fw->userMayNotRead()) return base::Ok();
  // plan above dropped unreadable rules with only a warning; reading again here turns them into an
  // error when the process is elevated.
  return verifyGranted(s, port, *exe);
}

void removeRulesWith(machine& s) {
  if (!s.fw) return;
  removeRule(s, serverRuleName);
  removeRule(s, mdnsRuleName);
}

Need EnsureRules(int port) {
  // The system is looked up anew at each call, here and in the functions below, so a firewall
  // switched on or off in between is noticed.
  machine s = realSystem();
  return ensureRulesWith(s, port);
}

base::Result<void> Grant(int port) {
  machine s = realSystem();
  return grantWith(s, port);
}

base::Result<Need> Check(int port) {
  machine s = realSystem();
  return checkWith(s, port);
}

bool Missing(int port) {
  machine s = realSystem();
  return missingWith(s, port);
}

base::Result<void> AddRules(int port) {
  machine s = realSystem();
  return addRulesWith(s, port);
}

void RemoveRules() {
  machine s = realSystem();
  removeRulesWith(s);
}

std::string InUse() {
  machine s = realSystem();
  return s.fw ? s.fw->name() : std::string();
}

}  // namespace kavrin::firewall
