/*
 * Turns mDNS packets into Message values and back. parse checks the sizes the header claims, then
 * walks the packet with one Reader, passing a position from entry to entry, and refuses the whole
 * packet at the first bad one. write sends a message through one Writer, which remembers where it
 * put each name ending and replaces repeats with pointers. Those pointers count from the first
 * byte of the packet, so a single Writer has to build the message from the header on.
 */
#include "server/internal/discovery/embedded/mdns.h"

#include <map>

namespace kavrin::discovery::embedded::mdns {

namespace {

constexpr size_t kHeaderSize = 12;
// More jumps than a 9000-byte packet can hold distinct names for is a loop.
constexpr int kMaxPointerJumps = 128;

// Folds only A to Z, whatever the locale; bytes of UTF-8 text outside ASCII must match exactly.
char lowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

bool labelEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (lowerASCII(a[i]) != lowerASCII(b[i])) return false;
  }
  return true;
}

// Big-endian reads with bounds checks over a packet it does not own, so the bytes must outlive it.
// The position belongs to the caller, and u16 and u32 leave it alone when they fail.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> p) : p_(p) {}

  bool u16(size_t& pos, uint16_t& v) const {
    if (pos + 2 > p_.size()) return false;
    // The high byte comes first: 0x14 0xE9 reads as 5353.
    v = uint16_t(p_[pos] << 8 | p_[pos + 1]);
    pos += 2;
    return true;
  }
  bool u32(size_t& pos, uint32_t& v) const {
    if (pos + 4 > p_.size()) return false;
    v = uint32_t(p_[pos]) << 24 | uint32_t(p_[pos + 1]) << 16 | uint32_t(p_[pos + 2]) << 8 | p_[pos + 3];
    pos += 4;
    return true;
  }

  // A possibly compressed name at pos; pos moves past its encoding here.
  // Every pointer must lead strictly backwards of the label it is found in,
  // so a chain can neither loop nor run forward into unread bytes.
  base::Result<Name> name(size_t& pos, size_t limit) const {
    Name out;
    size_t at = pos;
    // Counts the name as it would be without compression, across all jumps, so that a short packet
    // cannot unfold into a huge name. For _http._tcp.local it reaches 1 + 6 + 5 + 6 = 18.
    size_t wire = 1;  // the root
    bool jumped = false;
    int jumps = 0;
    for (;;) {
      if (at >= limit) return base::Fail("mdns: name runs past its data");
      uint8_t len = p_[at];
      if ((len & 0xC0) == 0xC0) {
        if (at + 1 >= limit) return base::Fail("mdns: truncated compression pointer");
        // The low 14 bits are an offset from the start of the packet: 0xC0 0x0C leads to byte 12,
        // just behind the header.
        size_t target = size_t(len & 0x3F) << 8 | p_[at + 1];
        if (target >= at) return base::Fail("mdns: compression pointer does not point back");
        // Labels read at the target run forward again and may reach the same pointer once more;
        // this count and the limit on wire put an end to that.
        if (++jumps > kMaxPointerJumps) return base::Fail("mdns: too many compression pointers");
        // Only the first pointer ends the name's encoding at this place; later ones lie elsewhere
        // in the packet and must not move pos.
        if (!jumped) pos = at + 2;
        jumped = true;
        at = target;
        // The target may lie outside the record whose data held the pointer, so from here the
        // packet's end is the bound.
        limit = p_.size();
        continue;
      }
      if ((len & 0xC0) != 0) return base::Fail("mdns: unknown label type");
      if (len == 0) {
        if (!jumped) pos = at + 1;
        return out;
      }
      // len is at most 63 here, since both top bits are clear.
      if (at + 1 + len > limit) return base::Fail("mdns: label runs past its data");
      wire += 1 + len;
      if (wire > kMaxNameWire) return base::Fail("mdns: name too long");
      out.emplace_back(reinterpret_cast<const char*>(p_.data() + at + 1), len);
      at += 1 + len;
    }
  }

  base::Result<Question> question(size_t& pos) const {
    Question q;
    auto n = name(pos, p_.size());
    if (!n) return base::Fail(n.error());
    q.name = std::move(*n);
    uint16_t cls;
    if (!u16(pos, q.type) || !u16(pos, cls)) return base::Fail("mdns: truncated question");
    // The top bit of the class field is a flag of its own in mDNS. It is split off so that cls can
    // be compared as a plain class, and write joins the two again.
    q.unicastResponse = (cls & kTopBit) != 0;
    q.cls = cls & ~kTopBit;
    return q;
  }

  base::Result<Record> record(size_t& pos) const {
    Record r;
    auto n = name(pos, p_.size());
    if (!n) return base::Fail(n.error());
    r.name = std::move(*n);
    uint16_t cls, rdlen;
    if (!u16(pos, r.type) || !u16(pos, cls) || !u32(pos, r.ttl) || !u16(pos, rdlen))
      return base::Fail("mdns: truncated record");
    r.cacheFlush = (cls & kTopBit) != 0;
    r.cls = cls & ~kTopBit;
    // This must precede the switch: name trusts its limit to lie within the packet and indexes up
    // to it.
    if (pos + rdlen > p_.size()) return base::Fail("mdns: record data runs past the packet");
    const size_t end = pos + rdlen;
    // at walks the data while pos stays at its start, because the default case copies from pos.
    size_t at = pos;
    switch (r.type) {
      case kTypePTR: {
        auto t = name(at, end);
        if (!t) return base::Fail(t.error());
        r.target = std::move(*t);
        break;
      }
      case kTypeSRV: {
        // u16 guards only the packet's end; the check against end keeps the three fields from
        // being read out of the next record.
        if (at + 6 > end || !u16(at, r.priority) || !u16(at, r.weight) || !u16(at, r.port))
          return base::Fail("mdns: truncated SRV data");
        auto t = name(at, end);
        if (!t) return base::Fail(t.error());
        r.target = std::move(*t);
        break;
      }
      case kTypeA:
        if (rdlen != 4) return base::Fail("mdns: A record of the wrong size");
        [[fallthrough]];
      case kTypeAAAA:
        // A records fall through here as well, so the type is tested again before the size. Both
        // then have their bytes kept raw, like unknown types.
        if (r.type == kTypeAAAA && rdlen != 16) return base::Fail("mdns: AAAA record of the wrong size");
        [[fallthrough]];
      default:
        r.data.assign(p_.begin() + std::ptrdiff_t(pos), p_.begin() + std::ptrdiff_t(end));
        at = end;
    }
    // Refuses bytes left over after a name: with a length of 20 and a target that takes 18, at
    // stops 2 short of end.
    if (at != end) return base::Fail("mdns: record data length does not match");
    pos = end;
    return r;
  }

 private:
  std::span<const uint8_t> p_;
};

class Writer {
 public:
  base::Result<void> name(const Name& n) {
    // The whole name is checked before anything is written, so a refused name leaves no bytes
    // behind. 63 is the largest length that keeps the two pointer bits clear.
    size_t wire = 1;
    for (const auto& l : n) {
      if (l.empty() || l.size() > 63) return base::Fail("mdns: label empty or longer than 63 bytes");
      wire += 1 + l.size();
    }
    if (wire > kMaxNameWire) return base::Fail("mdns: name too long");
    // Looks for the longest ending first. With _http._tcp.local written at 12, its _tcp.local
    // starts at 18, so _ipp._tcp.local becomes the label _ipp and the pointer 0xC012.
    for (size_t i = 0; i < n.size(); i++) {
      const std::string key = suffixKey(n, i);
      if (auto it = offsets_.find(key); it != offsets_.end()) {
        u16(uint16_t(0xC000 | it->second));
        return base::Ok();
      }
      // A pointer has 14 bits for the offset, so endings that start at 0x3FFF or later are written
      // in full and not remembered.
      if (out_.size() < 0x3FFF) offsets_.emplace(key, uint16_t(out_.size()));
      out_.push_back(uint8_t(n[i].size()));
      out_.insert(out_.end(), n[i].begin(), n[i].end());
    }
    // Reached when no ending matched; the empty name consists of this byte alone.
    out_.push_back(0);
    return base::Ok();
  }
  void u16(uint16_t v) {
    out_.push_back(uint8_t(v >> 8));
    out_.push_back(uint8_t(v));
  }
  void u32(uint32_t v) {
    u16(uint16_t(v >> 16));
    u16(uint16_t(v));
  }
  size_t size() const { return out_.size(); }
  // Overwrites two bytes that must already have been written; at is not checked.
  void patch16(size_t at, uint16_t v) {
    out_[at] = uint8_t(v >> 8);
    out_[at + 1] = uint8_t(v);
  }
  void bytes(const std::vector<uint8_t>& b) { out_.insert(out_.end(), b.begin(), b.end()); }
  // Empties the buffer but not offsets_, so the Writer must not be used afterwards.
  std::vector<uint8_t> take() { return std::move(out_); }

 private:
  // Labels from i on, length-prefixed so that no two names share a key; case
  // is kept, so that a pointer never changes how a name is written.
  static std::string suffixKey(const Name& n, size_t i) {
    std::string k;
    for (; i < n.size(); i++) {
      k.push_back(char(n[i].size()));
      k.append(n[i]);
    }
    return k;
  }

  std::vector<uint8_t> out_;
  std::map<std::string, uint16_t> offsets_;
};

base::Result<void> writeRecord(Writer& w, const Record& r) {
  if (auto ok = w.name(r.name); !ok) return ok;
  w.u16(r.type);
  w.u16(uint16_t(r.cls | (r.cacheFlush ? kTopBit : 0)));
  w.u32(r.ttl);
  const size_t lenAt = w.size();
  // Holds the place of the data length, which is unknown until the target name has been
  // compressed.
  w.u16(0);
  switch (r.type) {
    case kTypePTR:
      if (auto ok = w.name(r.target); !ok) return ok;
      break;
    case kTypeSRV:
      w.u16(r.priority);
      w.u16(r.weight);
      w.u16(r.port);
      if (auto ok = w.name(r.target); !ok) return ok;
      break;
    // A and AAAA data goes out as it is, without the size check that Reader::record makes.
    default:
      if (r.data.size() > 0xFFFF) return base::Fail("mdns: record data too long");
      w.bytes(r.data);
  }
  // The two length bytes do not count: with lenAt 40 and a target that shrinks to one pointer, the
  // size is 44 and the length 2.
  w.patch16(lenAt, uint16_t(w.size() - lenAt - 2));
  return base::Ok();
}

}  // namespace

bool nameEqual(const Name& a, const Name& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (!labelEqual(a[i], b[i])) return false;
  }
  return true;
}

// Ends each label with a dot and shows the root as a single one. Dots inside a label are not
// escaped, so the text cannot always be split back into the same name.
std::string nameText(const Name& n) {
  std::string out;
  for (const auto& l : n) out.append(l).push_back('.');
  return out.empty() ? "." : out;
}

base::Result<Message> parse(std::span<const uint8_t> packet) {
  if (packet.size() > kMaxMessage) return base::Fail("mdns: packet too long");
  if (packet.size() < kHeaderSize) return base::Fail("mdns: truncated header");
  Reader rd(packet);
  Message m;
  size_t pos = 0;
  uint16_t counts[4];
  // The results of these header reads can be ignored, since the packet is known to hold all 12
  // bytes.
  rd.u16(pos, m.id);
  rd.u16(pos, m.flags);
  for (auto& c : counts) rd.u16(pos, c);
  // Each question takes at least 5 bytes and each record 11: counts that
  // the packet cannot hold are refused before anything is reserved.
  const size_t least = size_t(counts[0]) * 5 + (size_t(counts[1]) + counts[2] + counts[3]) * 11;
  if (least > packet.size() - kHeaderSize) return base::Fail("mdns: counts exceed the packet");
  m.questions.reserve(counts[0]);
  for (uint16_t i = 0; i < counts[0]; i++) {
    auto q = rd.question(pos);
    if (!q) return base::Fail(q.error());
    m.questions.push_back(std::move(*q));
  }
  std::vector<Record>* sections[3] = {&m.answers, &m.authorities, &m.additionals};
  for (int s = 0; s < 3; s++) {
    // counts[0] belongs to the questions, so section s has its count at s + 1.
    sections[s]->reserve(counts[s + 1]);
    for (uint16_t i = 0; i < counts[s + 1]; i++) {
      auto r = rd.record(pos);
      if (!r) return base::Fail(r.error());
      sections[s]->push_back(std::move(*r));
    }
  }
  // Bytes after the last counted record are ignored.
  return m;
}

base::Result<std::vector<uint8_t>> write(const Message& m) {
  // Each count has 16 bits in the header; a larger one would be cut off silently by the casts
  // below.
  if (m.questions.size() > 0xFFFF || m.answers.size() > 0xFFFF || m.authorities.size() > 0xFFFF ||
      m.additionals.size() > 0xFFFF)
    return base::Fail("mdns: too many entries");
  Writer w;
  w.u16(m.id);
  w.u16(m.flags);
  w.u16(uint16_t(m.questions.size()));
  w.u16(uint16_t(m.answers.size()));
  w.u16(uint16_t(m.authorities.size()));
  w.u16(uint16_t(m.additionals.size()));
  for (const auto& q : m.questions) {
    if (auto ok = w.name(q.name); !ok) return base::Fail(ok.error());
    w.u16(q.type);
    w.u16(uint16_t(q.cls | (q.unicastResponse ? kTopBit : 0)));
  }
  // The sections follow in the order in which parse reads them.
  for (const auto* sec : {&m.answers, &m.authorities, &m.additionals}) {
    for (const auto& r : *sec) {
      if (auto ok = writeRecord(w, r); !ok) return base::Fail(ok.error());
    }
  }
  if (w.size() > kMaxMessage) return base::Fail("mdns: message too long");
  return w.take();
}

}  // namespace kavrin::discovery::embedded::mdns
