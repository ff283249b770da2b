/*
 * Checks the responder's messages as plain values, with no sockets or clock. The tests make a
 * service with makeService, pass in queries or responses and look at the names and records that
 * come out. The shared address set holds one IPv4 and one IPv6 address, so a full set of address
 * records is exactly one of each type. Record types are compared as sequences, which also pins the
 * order in which records are appended. The conflict and lookup tests feed our own announcements
 * back in as if they had arrived from the network.
 */
#include "server/internal/discovery/embedded/answer.h"

#include <gtest/gtest.h>

namespace kavrin::discovery::embedded {
namespace {

// Both addresses come from the ranges reserved for documentation.
const HostAddrs kAddrs = {{{192, 0, 2, 1}}, {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}};

// Leaves id and flags at their defaults, so the message reads as a standard query; qu asks for a
// unicast reply.
mdns::Message query(const mdns::Name& name, uint16_t type, bool qu = false) {
  mdns::Message m;
  m.questions.push_back({name, type, mdns::kClassIN, qu});
  return m;
}

// Keeps order and duplicates, so one comparison catches a missing, an extra and a misplaced
// record.
std::vector<uint16_t> types(const std::vector<mdns::Record>& rs) {
  std::vector<uint16_t> out;
  for (const auto& r : rs) out.push_back(r.type);
  return out;
}

TEST(Answer, ServiceNamesAndHost) {
  Service s = makeService("kavrin-AB_12.x", 4444);
  EXPECT_EQ(mdns::nameText(s.instance), "kavrin-AB_12.x._kavrin._udp.local.");
  // The text form does not show where labels end; the count does. The dot stays inside the first
  // label, and the service type adds three more.
  EXPECT_EQ(s.instance.size(), 4u);
  EXPECT_EQ(mdns::nameText(s.host), "kavrin-ab12x.local.");
  // The 100 letters are cut to 63, and ".local." adds 7.
  EXPECT_EQ(mdns::nameText(makeService(std::string(100, 'z'), 1).host).size(), 63u + 7u);
}

TEST(Answer, QuestionsAndWhatTheyGet) {
  const Service s = makeService("kavrin-abc", 4444);
  // An empty answers list means that no reply at all is expected, not a reply with empty sections.
  struct Case {
    const char* name;
    mdns::Message q;
    std::vector<uint16_t> answers, additionals;
  } cases[] = {
      {"browse",
       query(s.type, mdns::kTypePTR),
       {mdns::kTypePTR},
       {mdns::kTypeSRV, mdns::kTypeTXT, mdns::kTypeA, mdns::kTypeAAAA}},
      {"browse in other case",
       query({"_KAVRIN", "_udp", "LOCAL"}, mdns::kTypePTR),
       {mdns::kTypePTR},
       {mdns::kTypeSRV, mdns::kTypeTXT, mdns::kTypeA, mdns::kTypeAAAA}},
      {"service enumeration",
       query({"_services", "_dns-sd", "_udp", "local"}, mdns::kTypePTR),
       {mdns::kTypePTR},
       {}},
      {"resolve", query(s.instance, mdns::kTypeSRV), {mdns::kTypeSRV}, {mdns::kTypeA, mdns::kTypeAAAA}},
      {"txt", query(s.instance, mdns::kTypeTXT), {mdns::kTypeTXT}, {}},
      {"any of the instance",
       query(s.instance, mdns::kTypeANY),
       {mdns::kTypeSRV, mdns::kTypeTXT},
       {mdns::kTypeA, mdns::kTypeAAAA}},
      {"host v4", query(s.host, mdns::kTypeA), {mdns::kTypeA}, {}},
      {"host v6", query(s.host, mdns::kTypeAAAA), {mdns::kTypeAAAA}, {}},
      {"other service", query({"_http", "_tcp", "local"}, mdns::kTypePTR), {}, {}},
      {"other type", query(s.instance, mdns::kTypeA), {}, {}},
  };
  for (const auto& c : cases) {
    auto a = answer(c.q, s, kAddrs, false);
    if (c.answers.empty()) {
      EXPECT_FALSE(a) << c.name;
      continue;
    }
    // Ends the whole test, not just this case, because the lines below dereference the reply.
    ASSERT_TRUE(a) << c.name;
    EXPECT_EQ(types(a->message.answers), c.answers) << c.name;
    EXPECT_EQ(types(a->message.additionals), c.additionals) << c.name;
    // None of the queries sets the unicast bit or counts as legacy, so replies go to the group
    // with id 0.
    EXPECT_FALSE(a->unicast) << c.name;
    EXPECT_TRUE(a->message.isResponse());
    EXPECT_EQ(a->message.id, 0) << c.name;
  }
}

TEST(Answer, RecordsCarryPortHostAndEmptyTXT) {
  const Service s = makeService("kavrin-abc", 4444);
  // ANY yields SRV and then TXT as answers, with the IPv4 address first among the additionals; the
  // fixed indexes below depend on that order.
  auto a = answer(query(s.instance, mdns::kTypeANY), s, kAddrs, false);
  ASSERT_TRUE(a);
  const auto& srv = a->message.answers[0];
  EXPECT_EQ(srv.port, 4444);
  EXPECT_TRUE(mdns::nameEqual(srv.target, s.host));
  EXPECT_TRUE(srv.cacheFlush);
  EXPECT_EQ(srv.ttl, kHostTTL);
  EXPECT_EQ(a->message.answers[1].data, std::vector<uint8_t>{0});
  EXPECT_EQ(a->message.additionals[0].data, (std::vector<uint8_t>{192, 0, 2, 1}));
}

TEST(Answer, UnicastAndLegacyQueriers) {
  const Service s = makeService("kavrin-abc", 4444);
  auto qu = answer(query(s.instance, mdns::kTypeSRV, true), s, kAddrs, false);
  ASSERT_TRUE(qu);
  EXPECT_TRUE(qu->unicast);

  // This query leaves the unicast bit unset, so the unicast reply below can come only from the
  // legacy argument.
  auto q = query(s.instance, mdns::kTypeSRV);
  q.id = 0x4242;
  auto legacy = answer(q, s, kAddrs, true);
  ASSERT_TRUE(legacy);
  EXPECT_TRUE(legacy->unicast);
  EXPECT_EQ(legacy->message.id, 0x4242);
  ASSERT_EQ(legacy->message.questions.size(), 1u);
  // The SRV record normally lives 120 seconds with the flush bit set, so both legacy changes are
  // visible on it.
  for (const auto& r : legacy->message.answers) {
    EXPECT_LE(r.ttl, kLegacyTTL);
    EXPECT_FALSE(r.cacheFlush);
  }
}

TEST(Answer, KnownAnswersAreLeftOut) {
  const Service s = makeService("kavrin-abc", 4444);
  auto q = query(s.type, mdns::kTypePTR);
  mdns::Record known;
  known.name = s.type;
  known.type = mdns::kTypePTR;
  known.target = s.instance;
  known.ttl = kOtherTTL;
  // The only question is already answered at full lifetime, so the whole reply falls away,
  // additionals included.
  q.answers.push_back(known);
  EXPECT_FALSE(answer(q, s, kAddrs, false));
  // 4500 / 2 - 1 is 2249, one below the bound.
  q.answers[0].ttl = kOtherTTL / 2 - 1;  // about to expire: answered again
  EXPECT_TRUE(answer(q, s, kAddrs, false));
}

TEST(Answer, ResponsesAndOtherOpcodesAreNotAnswered) {
  const Service s = makeService("kavrin-abc", 4444);
  auto q = query(s.type, mdns::kTypePTR);
  // The question stays the same as one that is answered elsewhere, so only the flags can cause the
  // refusal.
  q.flags = mdns::kFlagResponse;
  EXPECT_FALSE(answer(q, s, kAddrs, false));
  // The opcode field starts at bit 11. The assignment also clears the response flag, so the opcode
  // alone is tested.
  q.flags = 5 << 11;  // an update
  EXPECT_FALSE(answer(q, s, kAddrs, false));
}

TEST(Answer, AnnouncementGoodbyeAndProbe) {
  const Service s = makeService("kavrin-abc", 4444);
  auto hello = announcement(s, kAddrs, false);
  // The two PTR records are the one for browsing and the one for service enumeration.
  EXPECT_EQ(types(hello.answers), (std::vector<uint16_t>{mdns::kTypePTR, mdns::kTypePTR, mdns::kTypeSRV,
                                                         mdns::kTypeTXT, mdns::kTypeA, mdns::kTypeAAAA}));
  for (const auto& r : announcement(s, kAddrs, true).answers) EXPECT_EQ(r.ttl, 0u);
  auto p = probe(s, kAddrs);
  ASSERT_EQ(p.questions.size(), 2u);
  EXPECT_TRUE(p.questions[0].unicastResponse);
  EXPECT_EQ(p.questions[0].type, mdns::kTypeANY);
  EXPECT_FALSE(p.isResponse());
  // SRV, TXT and one address of each family; the PTR records are left out because their names are
  // shared and not claimed.
  EXPECT_EQ(p.authorities.size(), 4u);
}

TEST(Answer, ConflictsAndLookups) {
  const Service s = makeService("kavrin-abc", 4444);
  auto ours = announcement(s, kAddrs, false);
  EXPECT_FALSE(conflicts(ours, s));
  EXPECT_TRUE(answersLookup(ours, s));

  auto otherPort = ours;
  // Index 2 is the SRV record, after the two PTR records. With another port it reads as a foreign
  // claim on our name.
  otherPort.answers[2].port = 5555;
  EXPECT_TRUE(conflicts(otherPort, s));
  EXPECT_FALSE(answersLookup(otherPort, s));

  EXPECT_FALSE(conflicts(announcement(s, kAddrs, true), s));  // a goodbye claims nothing
  EXPECT_FALSE(answersLookup(announcement(s, kAddrs, true), s));

  // The lookup wants the instance exactly as named.
  EXPECT_FALSE(answersLookup(announcement(makeService("KAVRIN-ABC", 4444), kAddrs, false), s));
  auto q = lookupQuery(s, 9);
  EXPECT_EQ(q.id, 9);
  EXPECT_EQ(q.questions[0].type, mdns::kTypeSRV);
}

}  // namespace
}  // namespace kavrin::discovery::embedded
