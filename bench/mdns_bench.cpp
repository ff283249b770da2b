// The built-in responder's per-query cost on a burst of queries as a busy
// network sends them (browses of this and other services, resolves, address
// lookups, a browse carrying a known answer): parse, decide, write the
// answer. The floor is parsing and writing the same packets alone, with no
// answering, so the ratio of the two is what the responder's logic adds.
#include <benchmark/benchmark.h>

#include <vector>

#include "server/internal/discovery/embedded/answer.h"
#include "server/internal/discovery/embedded/mdns.h"

namespace embedded = kavrin::discovery::embedded;
namespace mdns = kavrin::discovery::embedded::mdns;

namespace {

const embedded::Service& service() {
  static const embedded::Service s = embedded::makeService("kavrin-7f3a9c2e51d04b8e", 4444);
  return s;
}

const embedded::HostAddrs kAddrs = {
    {{192, 168, 1, 20}}, {{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x1c, 0x2b, 0x3a, 0xff, 0xfe, 0x49, 0x58, 0x67}}};

mdns::Message query(const mdns::Name& n, uint16_t type) {
  mdns::Message m;
  m.questions.push_back({n, type, mdns::kClassIN, false});
  return m;
}

// 64 packets: a quarter for this server, the rest for others.
std::vector<std::vector<uint8_t>> burst() {
  const auto& s = service();
  std::vector<mdns::Message> kinds = {
      query(s.type, mdns::kTypePTR),
      query(s.instance, mdns::kTypeANY),
      query(s.host, mdns::kTypeA),
      query({"_googlecast", "_tcp", "local"}, mdns::kTypePTR),
      query({"_airplay", "_tcp", "local"}, mdns::kTypePTR),
      query({"living-room", "local"}, mdns::kTypeAAAA),
      query({"_spotify-connect", "_tcp", "local"}, mdns::kTypePTR),
  };
  mdns::Message known = query(s.type, mdns::kTypePTR);  // already holds our answer
  known.answers = embedded::announcement(s, kAddrs, false).answers;
  known.answers.resize(1);
  kinds.push_back(known);
  std::vector<std::vector<uint8_t>> out;
  for (size_t i = 0; i < 64; i++) out.push_back(*mdns::write(kinds[i % kinds.size()]));
  return out;
}

void BM_ResponderAnswersBurst(benchmark::State& state) {
  const auto packets = burst();
  size_t answered = 0;
  for (auto _ : state) {
    for (const auto& p : packets) {
      auto m = mdns::parse(p);
      auto a = embedded::answer(*m, service(), kAddrs, false);
      if (a) {
        auto bytes = mdns::write(a->message);
        benchmark::DoNotOptimize(bytes);
        answered++;
      }
    }
  }
  state.SetItemsProcessed(int64_t(state.iterations() * packets.size()));
  state.counters["answered"] = double(answered) / double(state.iterations());
}
BENCHMARK(BM_ResponderAnswersBurst);

void BM_ParseAndWriteAlone(benchmark::State& state) {
  const auto packets = burst();
  for (auto _ : state) {
    for (const auto& p : packets) {
      auto m = mdns::parse(p);
      auto bytes = mdns::write(*m);
      benchmark::DoNotOptimize(bytes);
    }
  }
  state.SetItemsProcessed(int64_t(state.iterations() * packets.size()));
}
BENCHMARK(BM_ParseAndWriteAlone);

}  // namespace
