// The DNS-SD library's calls that registering uses, declared here rather
// than taken from a development header: the library is optional and loaded
// at run time, and Windows builds have no header for it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

#ifdef _WIN32
#define KAVRIN_DNSSD_API __stdcall
#else
#define KAVRIN_DNSSD_API
#endif

namespace kavrin::discovery::bonjour {

using DNSServiceRef = void*;
using DNSServiceRegisterFn = int32_t(KAVRIN_DNSSD_API*)(DNSServiceRef* sdRef, uint32_t flags,
                                                        uint32_t interfaceIndex, const char* name,
                                                        const char* regtype, const char* domain,
                                                        const char* host, uint16_t port, uint16_t txtLen,
                                                        const void* txtRecord, void* callBack, void* context);
using DNSServiceRefDeallocateFn = void(KAVRIN_DNSSD_API*)(DNSServiceRef sdRef);

// The two procedures, resolved from the loaded library; null when it could not be loaded.
struct dnssdProcs {
  DNSServiceRegisterFn registerFn = nullptr;
  DNSServiceRefDeallocateFn deallocateFn = nullptr;
};

// Loads the library once per process (by name, on first use).
const dnssdProcs& dnssdDLL();

// A C string for the library: fails on an embedded NUL, which would cut it short.
inline base::Result<std::string> cString(std::string_view s) {
  if (s.find('\0') != std::string_view::npos) return base::Fail("invalid argument");
  return std::string(s);
}

}  // namespace kavrin::discovery::bonjour
