/*
 * Writes token changes as checksummed text lines, reads such lines back and replays them onto a
 * config. Encoding and decoding share one checksum helper, taken over the JSON body alone.
 * Decoding stops at the first line it can't accept and reports whether more text followed. Replay
 * then walks the accepted records in order, so a record can match the token list that an earlier
 * one left.
 */
#include "server/internal/config/spendlog.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>

namespace kavrin::config {
namespace {

constexpr size_t kChecksumDigits = 16;

std::string checksum(std::string_view text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // A failed digest gives an empty string, which decodeLine rejects.
  if (EVP_Digest(text.data(), text.size(), md, &n, EVP_sha256(), nullptr) != 1 || n < kChecksumDigits / 2)
    return {};
  std::string out;
  for (size_t i = 0; i < kChecksumDigits / 2; i++) out += fmt::format("{:02x}", md[i]);
  return out;
}

std::optional<std::vector<std::string>> tokenList(const nlohmann::json& j) {
  if (!j.is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& t : j) {
    if (!t.is_string()) return std::nullopt;
    out.push_back(t.get<std::string>());
  }
  return out;
}

std::optional<Spend> decodeLine(std::string_view line) {
  // The size test comes first, so the index and the substr below stay in range.
  if (line.size() < kChecksumDigits + 1 || line[kChecksumDigits] != ' ') return std::nullopt;
  const std::string_view body = line.substr(kChecksumDigits + 1);
  const std::string sum = checksum(body);
  if (sum.empty() || sum != line.substr(0, kChecksumDigits)) return std::nullopt;
  // With exceptions off, bad JSON comes back as a discarded value.
  const nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_array() || j.size() != 3 || !j[0].is_string()) return std::nullopt;
  auto before = tokenList(j[1]);
  auto after = tokenList(j[2]);
  if (!before || !after) return std::nullopt;
  return Spend{j[0].get<std::string>(), std::move(*before), std::move(*after)};
}

}  // namespace

std::string encodeSpend(const Spend& s) {
  // Text that is not UTF-8 is written replaced rather than refused: a record
  // always goes out, and one for a device identity nobody has applies to none.
  const std::string body = nlohmann::json::array({s.DeviceID, s.Before, s.After})
                               .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // The dump has no indentation and escapes line feeds inside strings, so the only raw one is
  // added here.
  return checksum(body) + ' ' + body + '\n';
}

SpendLog decodeSpendLog(std::string_view text) {
  SpendLog log;
  size_t lineNo = 0;
  while (!text.empty()) {
    lineNo++;
    const size_t nl = text.find('\n');
    if (nl == std::string_view::npos) {
      // Cut off before its line feed: the append was under way.
      log.TornTail = true;
      break;
    }
    std::optional<Spend> s = decodeLine(text.substr(0, nl));
    text.remove_prefix(nl + 1);
    if (!s) {
      // The line has already been removed, so empty text means it was the last.
      if (text.empty()) {
        log.TornTail = true;
      } else {
        log.DamagedLine = lineNo;
      }
      break;
    }
    log.Records.push_back(std::move(*s));
  }
  return log;
}

size_t applySpends(Config& cfg, const std::vector<Spend>& records) {
  size_t applied = 0;
  for (const Spend& s : records) {
    auto it = std::ranges::find_if(cfg.Devices, [&](const Device& d) { return d.DeviceID == s.DeviceID; });
    // Replaying [x] to [y] and [y] to [z] over [z] applies neither.
    if (it == cfg.Devices.end() || it->HelloTokens != s.Before) continue;
    it->HelloTokens = s.After;
    applied++;
  }
  return applied;
}

}  // namespace kavrin::config
