// Feeds arbitrary bytes to the mDNS parser, as any host on the network can:
// a malformed packet must come back as an error, never a crash, an
// over-read or unbounded work. A packet that parses is answered as the
// built-in responder would, and what it parsed to must survive writing and
// parsing again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "server/internal/discovery/embedded/answer.h"
#include "server/internal/discovery/embedded/mdns.h"

namespace embedded = kavrin::discovery::embedded;
namespace mdns = kavrin::discovery::embedded::mdns;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool sameRecords(const std::vector<mdns::Record>& a, const std::vector<mdns::Record>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    const auto &x = a[i], &y = b[i];
    if (x.name != y.name || x.type != y.type || x.cls != y.cls || x.cacheFlush != y.cacheFlush ||
        x.ttl != y.ttl || x.target != y.target || x.port != y.port || x.data != y.data)
      return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto m = mdns::parse({data, size});
  if (!m) return 0;

  static const embedded::Service service = embedded::makeService("kavrin-fuzz", 4444);
  static const embedded::HostAddrs addrs = {{{192, 0, 2, 1}}, {}};
  for (bool legacy : {false, true}) {
    if (auto a = embedded::answer(*m, service, addrs, legacy)) check(mdns::write(a->message).has_value());
  }
  (void)embedded::conflicts(*m, service);
  (void)embedded::answersLookup(*m, service);

  auto bytes = mdns::write(*m);
  if (!bytes) return 0;  // compressed past what this writer can match: too long to send back
  auto again = mdns::parse(*bytes);
  check(again.has_value());
  check(again->id == m->id && again->flags == m->flags);
  check(again->questions.size() == m->questions.size());
  for (size_t i = 0; i < m->questions.size(); i++) {
    const auto &x = m->questions[i], &y = again->questions[i];
    check(x.name == y.name && x.type == y.type && x.cls == y.cls && x.unicastResponse == y.unicastResponse);
  }
  check(sameRecords(m->answers, again->answers));
  check(sameRecords(m->authorities, again->authorities));
  check(sameRecords(m->additionals, again->additionals));
  return 0;
}
