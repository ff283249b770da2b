/*
 * Builds and judges the DNS messages for one service instance and keeps no state between calls.
 * makeService derives the names once, small builders turn them into PTR, SRV, TXT and address
 * records, and answer, announcement and probe put these together into messages. The comparisons
 * for known answers and for conflicts use records from the same builders, so what is sent and what
 * counts as ours stay in step.
 */
#include "server/internal/discovery/embedded/answer.h"

#include <algorithm>

namespace kavrin::discovery::embedded {

namespace {

const mdns::Name kServicesEnum = {"_services", "_dns-sd", "_udp", "local"};
constexpr size_t kMaxHostLabel = 63;

bool classMatches(uint16_t cls) { return cls == mdns::kClassIN || cls == mdns::kClassANY; }
bool typeMatches(uint16_t asked, uint16_t type) { return asked == type || asked == mdns::kTypeANY; }

// Does not set cacheFlush, unlike the builders below: other hosts can hold PTR records under the
// same shared name, and the bit would tell listeners to drop theirs.
mdns::Record ptrRecord(const mdns::Name& name, const mdns::Name& target) {
  mdns::Record r;
  r.name = name;
  r.type = mdns::kTypePTR;
  r.ttl = kOtherTTL;
  r.target = target;
  return r;
}

mdns::Record srvRecord(const Service& s) {
  mdns::Record r;
  r.name = s.instance;
  r.type = mdns::kTypeSRV;
  r.cacheFlush = true;
  r.ttl = kHostTTL;
  r.port = s.port;
  r.target = s.host;
  return r;
}

// An empty TXT record still holds one empty string (RFC 6763, 6.1).
mdns::Record txtRecord(const Service& s) {
  mdns::Record r;
  r.name = s.instance;
  r.type = mdns::kTypeTXT;
  r.cacheFlush = true;
  r.ttl = kOtherTTL;
  r.data = {0};
  return r;
}

void addressRecords(const Service& s, const HostAddrs& a, bool v4, bool v6, std::vector<mdns::Record>& out) {
  if (v4) {
    for (const auto& ip : a.v4) {
      mdns::Record r;
      r.name = s.host;
      r.type = mdns::kTypeA;
      r.cacheFlush = true;
      r.ttl = kHostTTL;
      r.data.assign(ip.begin(), ip.end());
      out.push_back(std::move(r));
    }
  }
  if (v6) {
    for (const auto& ip : a.v6) {
      mdns::Record r;
      r.name = s.host;
      r.type = mdns::kTypeAAAA;
      r.cacheFlush = true;
      r.ttl = kHostTTL;
      r.data.assign(ip.begin(), ip.end());
      out.push_back(std::move(r));
    }
  }
}

// Leaves out ttl and cacheFlush, so a record still matches after its lifetime or flush bit has
// changed. Callers that care about the lifetime check it themselves.
bool sameRecord(const mdns::Record& a, const mdns::Record& b) {
  return a.type == b.type && mdns::nameEqual(a.name, b.name) && mdns::nameEqual(a.target, b.target) &&
         a.port == b.port && a.data == b.data;
}

bool contains(const std::vector<mdns::Record>& rs, const mdns::Record& r) {
  return std::any_of(rs.begin(), rs.end(), [&](const mdns::Record& x) { return sameRecord(x, r); });
}

// Known-answer suppression (RFC 6762, 7.1): the querier already holds the
// record with at least half its lifetime left.
bool knownAnswer(const mdns::Message& q, const mdns::Record& r) {
  // For a PTR record of 4500 seconds the bound is 2250: a known answer with 2250 left suppresses
  // ours, one with 2249 does not.
  return std::any_of(q.answers.begin(), q.answers.end(),
                     [&](const mdns::Record& k) { return sameRecord(k, r) && k.ttl >= r.ttl / 2; });
}

void addUnique(std::vector<mdns::Record>& to, const mdns::Record& r) {
  if (!contains(to, r)) to.push_back(r);
}

}  // namespace

// The label enters the instance name unchanged as a single element, even with dots in it. The host
// label keeps only letters, digits and hyphens, in lower case: "kavrin-AB_12.x" becomes
// "kavrin-ab12x".
Service makeService(std::string_view instanceLabel, uint16_t port) {
  Service s;
  s.type = {"_kavrin", "_udp", "local"};
  s.instance = {std::string(instanceLabel)};
  s.instance.insert(s.instance.end(), s.type.begin(), s.type.end());
  std::string host;
  for (char c : instanceLabel) {
    char l = (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
    if ((l >= 'a' && l <= 'z') || (l >= '0' && l <= '9') || l == '-') host.push_back(l);
    // A DNS label holds at most 63 bytes. Trailing hyphens are trimmed after this cut, because the
    // cut itself can leave one at the end.
    if (host.size() == kMaxHostLabel) break;
  }
  while (!host.empty() && host.back() == '-') host.pop_back();
  // A label such as "__" or "--" leaves nothing, and an empty label would not be a valid host
  // name.
  if (host.empty()) host = "kavrin";
  s.host = {host, "local"};
  s.port = port;
  return s;
}

std::optional<Answer> answer(const mdns::Message& query, const Service& s, const HostAddrs& addrs,
                             bool legacy) {
  // Answering responses would let responders set each other off; opcode 0 is the standard query.
  if (query.isResponse() || query.opcode() != 0) return std::nullopt;
  std::vector<mdns::Record> answers, extra;
  std::vector<mdns::Question> echoed;
  bool allUnicast = true;
  for (const auto& q : query.questions) {
    if (!classMatches(q.cls)) continue;
    // Compared with the size at the end of the pass: a question that added no answer is neither
    // echoed nor counted in the unicast decision.
    const size_t before = answers.size();
    if (mdns::nameEqual(q.name, s.type) && typeMatches(q.type, mdns::kTypePTR)) {
      mdns::Record ptr = ptrRecord(s.type, s.instance);
      // A known PTR also drops the additional records, which are sent only to accompany it.
      if (!knownAnswer(query, ptr)) {
        addUnique(answers, ptr);
        addUnique(extra, srvRecord(s));
        addUnique(extra, txtRecord(s));
        addressRecords(s, addrs, true, true, extra);
      }
    } else if (mdns::nameEqual(q.name, kServicesEnum) && typeMatches(q.type, mdns::kTypePTR)) {
      mdns::Record ptr = ptrRecord(kServicesEnum, s.type);
      if (!knownAnswer(query, ptr)) addUnique(answers, ptr);
    } else if (mdns::nameEqual(q.name, s.instance)) {
      if (typeMatches(q.type, mdns::kTypeSRV)) {
        // A question of type ANY takes this branch and the TXT one, so it gets both records as
        // answers.
        addUnique(answers, srvRecord(s));
        addressRecords(s, addrs, true, true, extra);
      }
      if (typeMatches(q.type, mdns::kTypeTXT)) addUnique(answers, txtRecord(s));
    } else if (mdns::nameEqual(q.name, s.host)) {
      addressRecords(s, addrs, typeMatches(q.type, mdns::kTypeA), typeMatches(q.type, mdns::kTypeAAAA),
                     answers);
    }
    if (answers.size() > before) {
      echoed.push_back(q);
      // One answered question without the unicast bit is enough to send the whole reply to the
      // group.
      allUnicast = allUnicast && q.unicastResponse;
    }
  }
  if (answers.empty()) return std::nullopt;

  Answer out;
  out.message.flags = mdns::kFlagResponse | mdns::kFlagAuthoritative;
  // A query that browses the type and also asks for the instance's SRV has that record in both
  // lists; it stays only among the answers.
  std::erase_if(extra, [&](const mdns::Record& r) { return contains(answers, r); });
  if (legacy) {
    // A plain DNS resolver asked: its id and questions come back, with short
    // lifetimes and no cache-flush bits, to its own address.
    out.message.id = query.id;
    out.message.questions = echoed;
    for (auto* sec : {&answers, &extra}) {
      for (auto& r : *sec) {
        r.cacheFlush = false;
        // Lifetimes of 4500 and 120 both go out as 10.
        r.ttl = std::min(r.ttl, kLegacyTTL);
      }
    }
    out.unicast = true;
  } else {
    out.unicast = allUnicast;
  }
  out.message.answers = std::move(answers);
  out.message.additionals = std::move(extra);
  return out;
}

mdns::Message announcement(const Service& s, const HostAddrs& addrs, bool goodbye) {
  mdns::Message m;
  m.flags = mdns::kFlagResponse | mdns::kFlagAuthoritative;
  m.answers.push_back(ptrRecord(s.type, s.instance));
  m.answers.push_back(ptrRecord(kServicesEnum, s.type));
  m.answers.push_back(srvRecord(s));
  m.answers.push_back(txtRecord(s));
  addressRecords(s, addrs, true, true, m.answers);
  if (goodbye) {
    // Only the lifetime differs from the announcement, so caches can match the records they hold
    // and let them expire.
    for (auto& r : m.answers) r.ttl = 0;
  }
  return m;
}

mdns::Message probe(const Service& s, const HostAddrs& addrs) {
  mdns::Message m;
  for (const auto* n : {&s.instance, &s.host}) {
    mdns::Question q;
    q.name = *n;
    // ANY makes a holder of the name reply whatever type of record it has there.
    q.type = mdns::kTypeANY;
    q.unicastResponse = true;
    m.questions.push_back(std::move(q));
  }
  m.authorities.push_back(srvRecord(s));
  m.authorities.push_back(txtRecord(s));
  addressRecords(s, addrs, true, true, m.authorities);
  // The names are only proposed at this stage, so the records must not tell listeners to flush
  // what a present holder announced.
  for (auto& r : m.authorities) r.cacheFlush = false;
  return m;
}

bool conflicts(const mdns::Message& response, const Service& s) {
  if (!response.isResponse()) return false;
  const mdns::Record srv = srvRecord(s), txt = txtRecord(s);
  for (const auto* sec : {&response.answers, &response.additionals}) {
    for (const auto& r : *sec) {
      // A lifetime of zero gives a record up and so claims nothing. Our own announcement, when it
      // comes back to us, compares equal below and is no conflict either.
      if (r.ttl == 0 || !mdns::nameEqual(r.name, s.instance)) continue;
      if (r.type == mdns::kTypeSRV && !sameRecord(r, srv)) return true;
      if (r.type == mdns::kTypeTXT && !sameRecord(r, txt)) return true;
    }
  }
  return false;
}

mdns::Message lookupQuery(const Service& s, uint16_t id) {
  mdns::Message m;
  m.id = id;
  mdns::Question q;
  q.name = s.instance;
  q.type = mdns::kTypeSRV;
  m.questions.push_back(std::move(q));
  return m;
}

bool answersLookup(const mdns::Message& response, const Service& s) {
  if (!response.isResponse()) return false;
  for (const auto* sec : {&response.answers, &response.additionals}) {
    for (const auto& r : *sec) {
      // nameEqual ignores case, so the first label is then compared byte for byte: an answer for
      // "KAVRIN-ABC" does not confirm "kavrin-abc". Calling front() is fine here because the name
      // has already matched a non-empty one.
      if (r.type == mdns::kTypeSRV && r.ttl > 0 && mdns::nameEqual(r.name, s.instance) &&
          r.name.front() == s.instance.front() && r.port == s.port)
        return true;
    }
  }
  return false;
}

}  // namespace kavrin::discovery::embedded
