// Feeds arbitrary bytes to the readers of the settings files: "server.json"
// and the spend log beside it. Whatever they hold (a damaged disk, an older
// program's file, a hand edit), reading must end in an error or a record,
// never in a crash or a hang.
//
// The spend log is read twice: as it comes (nearly every line then fails its
// checksum) and with a correct checksum put before each line, so that the
// lines reach the record's decoding and are applied to a store's devices.
// A record read back is written again as the same line.
#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "server/internal/config/codec.h"
#include "server/internal/config/config.h"
#include "server/internal/config/spendlog.h"

namespace config = kavrin::config;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// The spend log's line checksum: the first 8 bytes of the text's SHA-256 in
// hex.
std::string checksum(std::string_view text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  check(EVP_Digest(text.data(), text.size(), md, &n, EVP_sha256(), nullptr) == 1 && n >= 8);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 8; i++) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

// Each line (a last one without its line feed stays without it) with its
// checksum before it.
std::string withChecksums(std::string_view text) {
  std::string out;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    out += checksum(line) + ' ' + std::string(line);
    if (nl == std::string_view::npos) break;
    out += '\n';
    text.remove_prefix(nl + 1);
  }
  return out;
}

void readLog(std::string_view text) {
  const config::SpendLog log = config::decodeSpendLog(text);
  check(!(log.TornTail && log.DamagedLine != 0));
  check(log.DamagedLine == 0 || log.DamagedLine == log.Records.size() + 1);
  for (const config::Spend& s : log.Records) {
    const config::SpendLog again = config::decodeSpendLog(config::encodeSpend(s));
    check(again.Records.size() == 1 && again.Records[0] == s && !again.TornTail && again.DamagedLine == 0);
  }
  // Applied to devices named as the records name them, holding the tokens
  // the first record expects.
  config::Config cfg;
  for (const config::Spend& s : log.Records) {
    config::Device d;
    d.DeviceID = s.DeviceID;
    d.HelloTokens = s.Before;
    cfg.Devices.push_back(std::move(d));
    if (cfg.Devices.size() == 4) break;
  }
  check(config::applySpends(cfg, log.Records) <= log.Records.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto cfg = config::decodeConfig(text)) (void)config::encodeConfig(*cfg);
  readLog(text);
  readLog(withChecksums(text));
  return 0;
}
