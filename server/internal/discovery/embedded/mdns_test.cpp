/*
 * Checks that write() and parse() undo each other and that parse() refuses packets whose lengths,
 * counts or pointers do not fit. Valid messages mostly start as Message values that are written
 * and parsed back, while malformed ones are assembled byte by byte after a 12-byte header.
 * Compression is tested in both directions: a long chain of pointers that parse() must follow, and
 * suffixes whose spelling write() must preserve.
 */
#include "server/internal/discovery/embedded/mdns.h"

#include <gtest/gtest.h>

namespace kavrin::discovery::embedded::mdns {
namespace {

// Only the low byte of each count is kept, so a test can claim at most 255 entries per section.
// The first name after the header starts at offset 12, which the pointer tests rely on.
std::vector<uint8_t> header(uint16_t flags, uint16_t qd, uint16_t an, uint16_t ns = 0, uint16_t ar = 0) {
  return {0x12,        0x34, uint8_t(flags >> 8), uint8_t(flags), 0, uint8_t(qd), 0, uint8_t(an), 0,
          uint8_t(ns), 0,    uint8_t(ar)};
}

void append(std::vector<uint8_t>& b, std::initializer_list<uint8_t> more) { b.insert(b.end(), more); }

TEST(Mdns, RoundTripsEveryKindWithCompression) {
  Message m;
  m.id = 7;
  m.flags = kFlagResponse | kFlagAuthoritative;
  m.questions.push_back({{"_kavrin", "_udp", "local"}, kTypePTR, kClassIN, true});
  Record ptr;
  ptr.name = {"_kavrin", "_udp", "local"};
  ptr.type = kTypePTR;
  ptr.ttl = 4500;
  ptr.target = {"kavrin-ab.c", "_kavrin", "_udp", "local"};  // a dot inside a label stays one label
  Record srv;
  srv.name = ptr.target;
  srv.type = kTypeSRV;
  srv.cacheFlush = true;
  srv.ttl = 120;
  srv.port = 4444;
  srv.target = {"host", "local"};
  Record a;
  a.name = {"host", "local"};
  a.type = kTypeA;
  a.ttl = 120;
  a.data = {192, 0, 2, 1};
  m.answers = {ptr, srv};
  m.additionals = {a};
  // Without pointers this message would take 184 bytes, so the bound of 120 below holds only if
  // repeated suffixes are shared.
  auto bytes = write(m);
  ASSERT_TRUE(bytes);
  // "local" and "_kavrin._udp.local" are written once and pointed at after.
  EXPECT_LT(bytes->size(), 120u);
  auto back = parse(*bytes);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->id, 7);
  EXPECT_TRUE(back->isResponse());
  ASSERT_EQ(back->questions.size(), 1u);
  EXPECT_TRUE(back->questions[0].unicastResponse);
  EXPECT_EQ(back->questions[0].cls, kClassIN);
  ASSERT_EQ(back->answers.size(), 2u);
  EXPECT_EQ(back->answers[0].target, ptr.target);
  EXPECT_EQ(back->answers[1].port, 4444);
  EXPECT_TRUE(back->answers[1].cacheFlush);
  EXPECT_EQ(back->answers[1].target, srv.target);
  ASSERT_EQ(back->additionals.size(), 1u);
  EXPECT_EQ(back->additionals[0].data, a.data);
}

TEST(Mdns, NamesCompareWithoutCase) {
  EXPECT_TRUE(nameEqual({"_Kavrin", "_UDP", "Local"}, {"_kavrin", "_udp", "local"}));
  EXPECT_FALSE(nameEqual({"a", "local"}, {"a"}));
  EXPECT_FALSE(nameEqual({"\xc3\x89"}, {"\xc3\xa9"}));  // only ASCII folds
  EXPECT_EQ(nameText({"a", "local"}), "a.local.");
}

TEST(Mdns, RefusesMalformedPackets) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  std::vector<Case> cases;
  cases.push_back({"short header", {0, 1, 2}});
  {
    auto b = header(0, 1, 0);
    append(b, {3, 'a', 'b'});  // label runs off the end
    cases.push_back({"label past end", b});
  }
  {
    auto b = header(0, 1, 0);
    append(b, {0xC0, 12, 0, 1, 0, 1});  // points at itself
    cases.push_back({"self pointer", b});
  }
  {
    auto b = header(0, 1, 0);
    append(b, {0xC0, 20, 0, 1, 0, 1, 0, 0});  // points forward
    cases.push_back({"forward pointer", b});
  }
  {
    auto b = header(0, 1, 0);
    // The top bits of 0x40 are 01, neither a plain length (00) nor a pointer (11).
    append(b, {0x40, 0, 0, 1, 0, 1});
    cases.push_back({"reserved label type", b});
  }
  {
    auto b = header(0, 0xFF, 0);
    append(b, {0, 0, 1, 0, 1});
    cases.push_back({"more questions than bytes", b});
  }
  {
    auto b = header(0, 0, 1);
    // All three data bytes are present, so what is broken is the length of 4 that an A record must
    // have, not the end of the packet.
    append(b, {0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 3, 1, 2, 3});
    cases.push_back({"A record of three bytes", b});
  }
  {
    auto b = header(0, 0, 1);
    append(b, {0, 0, 16, 0, 1, 0, 0, 0, 0, 0, 9, 1, 2});
    cases.push_back({"data past end", b});
  }
  {
    auto b = header(0, 0, 1);
    append(b, {0, 0, 33, 0, 1, 0, 0, 0, 0, 0, 4, 0, 0, 0, 0});
    cases.push_back({"SRV shorter than its fixed part", b});
  }
  {
    auto b = header(0, 0, 1);
    // The target's five bytes are all in the packet, but the record claims two, so a check against
    // the packet's end alone would let it through.
    append(b, {0, 0, 12, 0, 1, 0, 0, 0, 0, 0, 2, 3, 'a', 'b', 'c', 0});
    cases.push_back({"PTR target past its data length", b});
  }
  {
    auto b = header(0, 1, 0);
    // Each label of 63 bytes is legal, but with the length bytes and the root the name takes 5 *
    // 64 + 1 = 321.
    for (int i = 0; i < 5; i++) {
      b.push_back(63);
      b.insert(b.end(), 63, 'x');
    }
    append(b, {0, 0, 1, 0, 1});
    cases.push_back({"name over 255 bytes", b});
  }
  cases.push_back({"too long", std::vector<uint8_t>(kMaxMessage + 1, 0)});
  for (const auto& c : cases) {
    EXPECT_FALSE(parse(c.bytes)) << c.name;
  }
}

TEST(Mdns, PointerChainsEndInBoundedWork) {
  // Each name points at the one before it: a long but legal chain.
  auto b = header(0, 40, 0);
  append(b, {1, 'a', 0, 0, 1, 0, 1});
  size_t prev = 12;
  for (int i = 1; i < 40; i++) {
    size_t at = b.size();
    // The offset needs more than one byte once it passes 255: 267 is written as 0xC1 0x0B.
    append(b, {1, 'a', uint8_t(0xC0 | (prev >> 8)), uint8_t(prev), 0, 1, 0, 1});
    prev = at;
  }
  auto m = parse(b);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->questions.back().name.size(), 40u);
}

TEST(Mdns, CompressionKeepsHowNamesAreWritten) {
  Message m;
  m.questions.push_back({{"a", "local"}, kTypeA});
  // LOCAL equals local when case is ignored, so a writer matching suffixes that way would point at
  // the first name and lose the capitals.
  m.questions.push_back({{"b", "LOCAL"}, kTypeA});
  auto bytes = write(m);
  ASSERT_TRUE(bytes);
  auto back = parse(*bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->questions[1].name, (Name{"b", "LOCAL"}));
}

TEST(Mdns, WriteRefusesOverlongLabels) {
  Message m;
  m.questions.push_back({{std::string(64, 'x')}, kTypeA});
  EXPECT_FALSE(write(m));
  // An empty label would be written as a zero length byte, which ends a name.
  m.questions[0].name = {""};
  EXPECT_FALSE(write(m));
}

}  // namespace
}  // namespace kavrin::discovery::embedded::mdns
