// The HTTPS client over libcurl. Each Get runs one easy handle on a multi
// handle of its own, so that a stop (the caller's or the time limit's) wakes
// the transfer's wait at once instead of at curl's next progress call.
#include <curl/curl.h>

#include <atomic>
#include <mutex>
#include <string>
#include <utility>

#include "server/internal/update/http.h"

namespace kavrin::update {

namespace {

// Redirects are followed this many times at most.
constexpr long maxRedirects = 10;
// The longest wait for socket activity before the stop flag is looked at again.
constexpr int pollMS = 1000;

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct transfer {
  const BodyFunc* body = nullptr;
  CURL* easy = nullptr;
  // The status line of the last response head ("HTTP/1.1 404 Not Found").
  std::string statusLine;
  bool sinkStopped = false;
  bool notOK = false;
};

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<transfer*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    t->statusLine = std::string(line);
  }
  return size * n;
}

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<transfer*>(user);
  long code = 0;
  curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
  if (code != 200) {
    // Another status's body is never read.
    t->notOK = true;
    return CURL_WRITEFUNC_ERROR;
  }
  const size_t len = size * n;
  if (!(*t->body)(base::ByteView(reinterpret_cast<const uint8_t*>(data), len))) {
    t->sinkStopped = true;
    return CURL_WRITEFUNC_ERROR;
  }
  return len;
}

// The reason phrase of "HTTP/1.1 404 Not Found"; empty for "HTTP/2 404".
std::string reasonOf(std::string_view statusLine) {
  size_t sp = statusLine.find(' ');
  if (sp == std::string_view::npos) return {};
  sp = statusLine.find(' ', sp + 1);
  if (sp == std::string_view::npos) return {};
  return std::string(statusLine.substr(sp + 1));
}

// Wakes a transfer's wait from another thread.
struct waker {
  std::mutex mu;
  CURLM* multi = nullptr;  // guarded by mu; none once the transfer ended
  std::atomic<bool> stopped{false}, timedOut{false};

  void wake(bool timeout) {
    if (timeout) timedOut = true;
    stopped = true;
    std::lock_guard lock(mu);
    if (multi) curl_multi_wakeup(multi);
  }
  void drop() {
    std::lock_guard lock(mu);
    multi = nullptr;
  }
};

class curlClient final : public Client {
 public:
  explicit curlClient(ClientOptions o) : o_(std::move(o)) { globalInit(); }

  base::Result<Status> Get(const std::string& url, std::stop_token st, const BodyFunc& body) override {
    CURL* easy = curl_easy_init();
    CURLM* multi = curl_multi_init();
    if (!easy || !multi) {
      if (easy) curl_easy_cleanup(easy);
      if (multi) curl_multi_cleanup(multi);
      return base::Fail(base::Errorf("GET {}: cannot make a transfer", url));
    }
    transfer t{&body, easy};
    char errbuf[CURL_ERROR_SIZE] = {};
    setOptions(easy, url, t, errbuf);
    curl_multi_add_handle(multi, easy);

    // Stops come from the caller and from the time limit; either wakes the
    // wait. The timer may fire on the clock's thread while this call ends,
    // so what it touches is shared and the multi handle is dropped from it
    // under its lock before cleanup.
    auto w = std::make_shared<waker>();
    w->multi = multi;
    std::stop_callback onStop(st, [w] { w->wake(false); });
    base::TimerHandle timer;
    if (o_.timeout > base::Duration::zero()) timer = o_.clock->AfterFunc(o_.timeout, [w] { w->wake(true); });

    CURLcode result = CURLE_OK;
    bool done = false;
    while (!done && !w->stopped) {
      int running = 0;
      if (CURLMcode mc = curl_multi_perform(multi, &running); mc != CURLM_OK) {
        result = CURLE_FAILED_INIT;
        break;
      }
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
        if (msg->msg == CURLMSG_DONE) {
          result = msg->data.result;
          done = true;
        }
      }
      if (done || running == 0) break;
      curl_multi_poll(multi, nullptr, 0, pollMS, nullptr);
    }
    if (timer) timer->Stop();
    const bool stopped = w->stopped, timedOut = w->timedOut;
    w->drop();

    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    curl_multi_remove_handle(multi, easy);
    curl_easy_cleanup(easy);
    curl_multi_cleanup(multi);

    if (stopped) {
      if (timedOut) {
        return base::Fail(base::Errorf("GET {}: no complete answer within {}", url, fmtDuration(o_.timeout)));
      }
      return base::Fail(base::Errorf("GET {}: stopped", url));
    }
    if (!done) return base::Fail(base::Errorf("GET {}: the transfer ended without a result", url));
    Status s{int(code), reasonOf(t.statusLine)};
    if (result == CURLE_OK || (result == CURLE_WRITE_ERROR && (t.sinkStopped || t.notOK))) return s;
    std::string why = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(result));
    while (!why.empty() && why.back() == '\n') why.pop_back();
    return base::Fail(base::Errorf("GET {}: {}", url, why));
  }

 private:
  static std::string fmtDuration(base::Duration d) {
    return fmt::format("{}s", std::chrono::duration_cast<std::chrono::seconds>(d).count());
  }

  void setOptions(CURL* easy, const std::string& url, transfer& t, char* errbuf) {
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
    // Only https, also after a redirect.
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, maxRedirects);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    // This machine's own addresses never go through a proxy.
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
    curl_easy_setopt(easy, CURLOPT_USERAGENT, "kavrin-server-update");
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
    if (!o_.caPEM.empty()) {
      curl_blob blob{const_cast<char*>(o_.caPEM.data()), o_.caPEM.size(), CURL_BLOB_COPY};
      curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob);
    }
  }

  ClientOptions o_;
};

}  // namespace

std::shared_ptr<Client> NewClient(const ClientOptions& o) { return std::make_shared<curlClient>(o); }

}  // namespace kavrin::update
