/*
 * Implements the text side of the single-instance channel without any platform calls. On the
 * holder, what readLine returns goes to responder::replyTo, which parses it, has answer run the
 * callback or report quitting, and adds the line feed. checkReply judges the reply on the asking
 * side.
 */
#include "server/internal/singleinstance/singleinstance.h"

#include <algorithm>
#include <array>

#include "base/log.h"
#include "base/text.h"

namespace kavrin::singleinstance {

Request parseRequest(std::string_view line) {
  if (line == "show") return Request::show;
  if (line == "state") return Request::state;
  return Request::none;
}

std::string_view responder::answer(Request r) {
  if (r == Request::none) return {};
  // Tested ahead of the callback, so a holder already marked quitting does not run show.
  if (quitting.load()) return "quitting";
  if (r == Request::show && show) show();
  return "ok";
}

std::string responder::replyTo(const base::Result<std::string>& line) {
  if (!line) {
    base::log::Debug("single instance: ignored a request", {{"error", line.error()}});
    return {};
  }
  const Request r = parseRequest(*line);
  if (r == Request::none) {
    base::log::Debug("single instance: ignored a request");
    return {};
  }
  if (quitting.load()) {
    base::log::Info("single instance: a later start asked while this one quits; it waits for the claim");
  }
  std::string reply(answer(r));
  reply += '\n';
  return reply;
}

base::Result<std::string> readLine(const readFn& read) {
  std::array<char, maxRequest> buf{};
  size_t have = 0;
  while (have < buf.size()) {
    auto n = read(std::span<char>(buf.data() + have, buf.size() - have));
    if (!n) return base::Fail(n.error());
    if (*n == 0) return base::Fail("the line ended without a line feed");
    // Only new bytes are searched, since earlier ones held no line feed. Reading "sh", then
    // "ow\n", gives `from` 2 and the line "show"; bytes after the feed are dropped.
    const size_t from = have;
    have += std::min(*n, buf.size() - have);
    auto lf = std::find(buf.begin() + from, buf.begin() + have, '\n');
    if (lf != buf.begin() + have) return std::string(buf.begin(), lf);
  }
  return base::Fail(base::Errorf("no line feed within {} bytes", maxRequest));
}

base::Result<std::string> checkReply(std::string_view line) {
  if (line == "ok" || line == "quitting") return std::string(line);
  return base::Fail(base::Errorf("unexpected reply {}", base::Quote(line)));
}

}  // namespace kavrin::singleinstance
