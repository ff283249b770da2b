/*
 * Turns Windows and C runtime error numbers into Error values with readable text. FromWinError
 * takes its text from WinErrorText, which tries the system's message table, then a built-in table
 * of socket texts, then the bare number. Where posixCode knows an errno counterpart, the result
 * carries both numbers, so callers can test for either with HasCode. FromErrno stands apart and
 * asks the C runtime instead. winsock2.h has to come before windows.h, which may otherwise pull in
 * the older winsock.h with clashing declarations.
 */
#include <winsock2.h>
#include <windows.h>

#include <cerrno>
#include <cstring>

#include "base/error.h"
#include "base/widetext_windows.h"
#include "base/winerror_windows.h"

namespace base {

namespace {

// Maps a socket or Win32 code to its errno counterpart, with 0 for "none", which FromWinError
// takes as a sign to add no second code. Several codes may share one errno: WSAEACCES and
// ERROR_ACCESS_DENIED both give EACCES, so the original code has to be kept elsewhere if it
// matters.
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

// Windows' own texts for the socket errors the network code meets, for a
// system whose message table lacks them (wine's has few of them).
const char* winsockText(uint32_t code) {
  // A null result sends WinErrorText on to the bare number. This table and posixCode are
  // independent: WSAEFAULT has a text here but no errno there. The texts carry no line break, like
  // those from systemText.
  switch (code) {
    case WSAEINTR: return "A blocking operation was interrupted by a call to WSACancelBlockingCall.";
    case WSAEACCES: return "An attempt was made to access a socket in a way forbidden by its access permissions.";
    case WSAEFAULT:
      return "The system detected an invalid pointer address in attempting to use a pointer argument in a call.";
    case WSAEINVAL: return "An invalid argument was supplied.";
    case WSAEMFILE: return "Too many open sockets.";
    case WSAEWOULDBLOCK: return "A non-blocking socket operation could not be completed immediately.";
    case WSAEINPROGRESS: return "A blocking operation is currently executing.";
    case WSAENOTSOCK: return "An operation was attempted on something that is not a socket.";
    case WSAEMSGSIZE:
      return "A message sent on a datagram socket was larger than the internal message buffer or some other network "
             "limit, or the buffer used to receive a datagram into was smaller than the datagram itself.";
    case WSAEAFNOSUPPORT: return "An address incompatible with the requested protocol was used.";
    case WSAEADDRINUSE:
      return "Only one usage of each socket address (protocol/network address/port) is normally permitted.";
    case WSAEADDRNOTAVAIL: return "The requested address is not valid in its context.";
    case WSAENETDOWN: return "A socket operation encountered a dead network.";
    case WSAENETUNREACH: return "A socket operation was attempted to an unreachable network.";
    case WSAENETRESET:
      return "The connection has been broken due to keep-alive activity detecting a failure while the operation was "
             "in progress.";
    case WSAECONNABORTED: return "An established connection was aborted by the software in your host machine.";
    case WSAECONNRESET: return "An existing connection was forcibly closed by the remote host.";
    case WSAENOBUFS:
      return "An operation on a socket could not be performed because the system lacked sufficient buffer space or "
             "because a queue was full.";
    case WSAENOTCONN:
      return "A request to send or receive data was disallowed because the socket is not connected and (when sending "
             "on a datagram socket using a sendto call) no address was supplied.";
    case WSAETIMEDOUT:
      return "A connection attempt failed because the connected party did not properly respond after a period of "
             "time, or established connection failed because connected host has failed to respond.";
    case WSAECONNREFUSED: return "No connection could be made because the target machine actively refused it.";
    case WSAEHOSTUNREACH: return "A socket operation was attempted to an unreachable host.";
    case WSANOTINITIALISED: return "Either the application has not called WSAStartup, or WSAStartup failed.";
    default: return nullptr;
  }
}

// The system's message for `code` in language `lang`, without its line
// break; empty when it has none.
std::string systemText(uint32_t code, DWORD lang) {
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER the call allocates the text itself and stores its address
  // here, hence the cast of a pointer to a pointer. It stays null if the call fails.
  wchar_t* buf = nullptr;
  // No arguments are passed, so FORMAT_MESSAGE_IGNORE_INSERTS is needed: it leaves placeholders
  // such as %1 in the text instead of looking for values to fill them.
  const DWORD n =
      FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                     nullptr, code, lang, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text;
  // n counts characters without the terminating null, so the view covers just the text.
  if (n > 0 && buf != nullptr) text = FromWide(std::wstring_view(buf, n));
  // The buffer belongs to this function and must go back through LocalFree, after the conversion
  // has read it.
  if (buf != nullptr) LocalFree(buf);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
}

}  // namespace

// The result is never empty: each step runs only if the one before gave nothing, and the last
// builds "Windows error " plus the decimal code.
std::string WinErrorText(uint32_t code) {
  // English first, as the log is read; a system without English texts
  // gives its own language's.
  std::string text = systemText(code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US));
  if (text.empty()) text = systemText(code, 0);
  if (text.empty()) {
    const char* socket = winsockText(code);
    text = socket != nullptr ? socket : "Windows error " + std::to_string(code);
  }
  return text;
}

// For ERROR_ACCESS_DENIED (5) the result has code EACCES and wraps an error with the same text and
// code 5. code() then gives EACCES, while HasCode finds both. A code without a counterpart gives a
// single error holding the Windows code.
Error FromWinError(std::string_view what, uint32_t code) {
  std::string msg;
  msg.append(what).append(": ").append(WinErrorText(code));
  // msg is copied here because the next line may still need it. The unsigned code widens to
  // int64_t without a sign, so 0x80070005 is stored as 2147942405, not as a negative number.
  Error err = Error(msg).WithCode(code);
  // The new error shares the old node as its cause, so assigning over err doesn't lose the Windows
  // code.
  if (int p = posixCode(code); p != 0) err = Error::WithCause(std::move(msg), err).WithCode(p);
  return err;
}

Error FromErrno(std::string_view what, int errnum) {
  char buf[256] = {};
  // A failed lookup clears the buffer, which selects "unknown error" below; the number itself is
  // still kept as the code.
  if (strerror_s(buf, sizeof buf, errnum) != 0) buf[0] = '\0';
  std::string msg;
  msg.append(what).append(": ").append(buf[0] != '\0' ? buf : "unknown error");
  return Error(std::move(msg)).WithCode(errnum);
}

}  // namespace base
