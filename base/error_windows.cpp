#include <winsock2.h>
#include <windows.h>

#include <cerrno>
#include <cstring>

#include "base/error.h"
#include "base/widetext_windows.h"
#include "base/winerror_windows.h"

namespace base {

namespace {

int posixCode(uint32_t code) {
  switch (code) {
    case WSAEWOULDBLOCK: return EWOULDBLOCK;
    case WSAEINPROGRESS: return EINPROGRESS;
    case WSAEINTR: return EINTR;
    case WSAEACCES:
    case ERROR_ACCESS_DENIED: return EACCES;
    case WSAEADDRINUSE: return EADDRINUSE;
    case WSAEADDRNOTAVAIL: return EADDRNOTAVAIL;
    case WSAEAFNOSUPPORT: return EAFNOSUPPORT;
    case WSAECONNREFUSED: return ECONNREFUSED;
    case WSAECONNRESET: return ECONNRESET;
    case WSAECONNABORTED: return ECONNABORTED;
    case WSAETIMEDOUT: return ETIMEDOUT;
    case WSAENETUNREACH: return ENETUNREACH;
    case WSAEHOSTUNREACH: return EHOSTUNREACH;
    case WSAEMSGSIZE: return EMSGSIZE;
    case WSAENOTCONN: return ENOTCONN;
    case WSAENOTSOCK: return ENOTSOCK;
    case WSAEINVAL: return EINVAL;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: return ENOENT;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: return EEXIST;
    default: return 0;
  }
}

}  // namespace

std::string WinErrorText(uint32_t code) {
  wchar_t* buf = nullptr;
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
      MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text;
  if (n > 0 && buf != nullptr) text = FromWide(std::wstring_view(buf, n));
  if (buf != nullptr) LocalFree(buf);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  if (text.empty()) text = "Windows error " + std::to_string(code);
  return text;
}

Error FromWinError(std::string_view what, uint32_t code) {
  std::string msg;
  msg.append(what).append(": ").append(WinErrorText(code));
  Error err = Error(msg).WithCode(code);
  if (int p = posixCode(code); p != 0) err = Error::WithCause(std::move(msg), err).WithCode(p);
  return err;
}

Error FromErrno(std::string_view what, int errnum) {
  char buf[256] = {};
  if (strerror_s(buf, sizeof buf, errnum) != 0) buf[0] = '\0';
  std::string msg;
  msg.append(what).append(": ").append(buf[0] != '\0' ? buf : "unknown error");
  return Error(std::move(msg)).WithCode(errnum);
}

}  // namespace base
