// The HTTPS client over WinHTTP: certificates checked by the system,
// redirects followed only to https. A stop (the caller's or the time
// limit's) closes the request handle, which ends a blocked call at once.
// clang-format off
#include "base/win32_windows.h"
#include <winhttp.h>
// clang-format on

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/widetext_windows.h"
#include "base/winerror_windows.h"
#include "server/internal/update/http.h"

namespace kavrin::update {

namespace {

constexpr DWORD readChunk = 64 * 1024;

// Closes the request from another thread, once.
struct closer {
  std::mutex mu;
  HINTERNET req = nullptr;  // guarded by mu; none once closed
  // Written by the stopping thread and read by Get without the lock, hence atomic.
  std::atomic<bool> stopped{false}, timedOut{false};

  // The flags are set before the handle is closed, so once the blocked call fails because of the
  // close, Get already finds the reason.
  void stop(bool timeout) {
    if (timeout) timedOut = true;
    stopped = true;
    close();
  }
  // May be called repeatedly and from several threads: the first call closes the handle and clears
  // it under the lock, later ones find null. Without that, a late timer could close a handle value
  // that had been given out again.
  void close() {
    std::lock_guard lock(mu);
    if (req) ::WinHttpCloseHandle(req);
    req = nullptr;
  }
};

// Closes a WinHTTP handle at the end of its scope. Get declares the session before the connection,
// so the connection is closed first. The request is not kept in one, because a closer must be able
// to close it early.
struct handle {
  HINTERNET h = nullptr;
  ~handle() {
    if (h) ::WinHttpCloseHandle(h);
  }
};

// Asks twice: the first call has no buffer and only reports the size needed, the second fetches
// the text. A header that is missing or cannot be read gives an empty string.
std::wstring queryText(HINTERNET req, DWORD what) {
  DWORD size = 0;
  ::WinHttpQueryHeaders(req, what, WINHTTP_HEADER_NAME_BY_INDEX, nullptr, &size, WINHTTP_NO_HEADER_INDEX);
  if (size == 0) return {};
  // Sizes are in bytes. "Not Found" first reports 20 (nine characters and the terminator), so 11
  // elements are made; the second call sets size to 18, which gives the nine characters returned.
  std::vector<wchar_t> buf(size / sizeof(wchar_t) + 1);
  if (!::WinHttpQueryHeaders(req, what, WINHTTP_HEADER_NAME_BY_INDEX, buf.data(), &size,
                             WINHTTP_NO_HEADER_INDEX)) {
    return {};
  }
  return std::wstring(buf.data(), size / sizeof(wchar_t));
}

class winhttpClient final : public Client {
 public:
  explicit winhttpClient(ClientOptions o) : o_(std::move(o)) {}

  base::Result<Status> Get(const std::string& url, std::stop_token st, const BodyFunc& body) override {
    auto fail = [&](std::string_view why) { return base::Fail(base::Errorf("GET {}: {}", url, why)); };
    std::wstring wurl = base::ToWide(url);
    URL_COMPONENTS uc{};
    uc.dwStructSize = sizeof uc;
    // A length of -1 with a null pointer asks for a pointer into wurl instead of a copy. The parts
    // are therefore not terminated, must be read with their lengths, and are valid only as long as
    // wurl is.
    uc.dwSchemeLength = DWORD(-1);
    uc.dwHostNameLength = DWORD(-1);
    uc.dwUrlPathLength = DWORD(-1);
    uc.dwExtraInfoLength = DWORD(-1);
    if (!::WinHttpCrackUrl(wurl.c_str(), 0, 0, &uc))
      return fail(base::FromWinError("parse", ::GetLastError()).message());
    // Checked before a session is opened, so a plain http address causes no network traffic.
    if (uc.nScheme != INTERNET_SCHEME_HTTPS) return fail("only https is allowed");
    const std::wstring host(uc.lpszHostName, uc.dwHostNameLength);
    std::wstring path(uc.lpszUrlPath, uc.dwUrlPathLength);
    // The query is split off by the parser and has to be put back: "/a" and "?b=1" become
    // "/a?b=1".
    path.append(uc.lpszExtraInfo, uc.dwExtraInfoLength);
    if (path.empty()) path = L"/";

    handle session{::WinHttpOpen(L"kavrin-server-update", WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY,
                                 WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0)};
    if (!session.h) {
      // Systems before Windows 8.1 know only the configured proxy.
      session.h = ::WinHttpOpen(L"kavrin-server-update", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                                WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
    }
    if (!session.h) return fail(base::FromWinError("WinHttpOpen", ::GetLastError()).message());
    handle connect{::WinHttpConnect(session.h, host.c_str(), uc.nPort, 0)};
    if (!connect.h) return fail(base::FromWinError("WinHttpConnect", ::GetLastError()).message());
    HINTERNET req = ::WinHttpOpenRequest(connect.h, L"GET", path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                         WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_SECURE);
    if (!req) return fail(base::FromWinError("WinHttpOpenRequest", ::GetLastError()).message());
    DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_DISALLOW_HTTPS_TO_HTTP;
    ::WinHttpSetOption(req, WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof policy);

    // Shared with the callbacks, since the timer's may still be running on the clock's thread when
    // Get returns.
    auto c = std::make_shared<closer>();
    c->req = req;
    // If `st` is already stopped, the callback runs inside this constructor, and Get ends with
    // "stopped".
    std::stop_callback onStop(st, [c] { c->stop(false); });
    base::TimerHandle timer;
    if (o_.timeout > base::Duration::zero()) timer = o_.clock->AfterFunc(o_.timeout, [c] { c->stop(true); });
    auto result = run(req, body);
    if (timer) timer->Stop();
    // Read before the close below. From here a stop outweighs the result, even if the exchange had
    // just succeeded.
    const bool stopped = c->stopped, timedOut = c->timedOut;
    c->close();
    // Tested before `stopped`, because a timeout sets both flags.
    if (timedOut) {
      return fail(fmt::format("no complete answer within {}s",
                              std::chrono::duration_cast<std::chrono::seconds>(o_.timeout).count()));
    }
    if (stopped) return fail("stopped");
    if (!result) return fail(result.error().message());
    return result;
  }

 private:
  // The exchange on `req`; a call blocked in it fails at once when the
  // closer closes the handle.
  static base::Result<Status> run(HINTERNET req, const BodyFunc& body) {
    if (!::WinHttpSendRequest(req, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, 0) ||
        !::WinHttpReceiveResponse(req, nullptr)) {
      return base::Fail(base::FromWinError("send", ::GetLastError()));
    }
    // With the NUMBER flag the status arrives as a DWORD instead of text, so `size` has to be that
    // of `code`.
    DWORD code = 0, size = sizeof code;
    if (!::WinHttpQueryHeaders(req, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                               WINHTTP_HEADER_NAME_BY_INDEX, &code, &size, WINHTTP_NO_HEADER_INDEX)) {
      return base::Fail(base::FromWinError("status", ::GetLastError()));
    }
    const std::wstring reason = queryText(req, WINHTTP_QUERY_STATUS_TEXT);
    Status s{int(code), base::FromWide(reason)};
    if (s.code != 200) return s;
    std::vector<uint8_t> buf(readChunk);
    for (;;) {
      DWORD n = 0;
      // A successful read of zero bytes is the end of the body. The buffer is reused for each
      // piece, so `body` must copy what it wants to keep.
      if (!::WinHttpReadData(req, buf.data(), readChunk, &n)) {
        return base::Fail(base::FromWinError("read", ::GetLastError()));
      }
      if (n == 0) return s;
      if (!body(base::ByteView(buf.data(), n))) return s;
    }
  }

  // Not changed after construction, so Get calls on several threads read it without a lock. The
  // clock is a plain pointer and has to outlive the client.
  ClientOptions o_;
};

}  // namespace

std::shared_ptr<Client> NewClient(const ClientOptions& o) { return std::make_shared<winhttpClient>(o); }

}  // namespace kavrin::update
