// Bonjour for Windows: dnssd.dll, installed with Apple's Bonjour service.
#include "base/win32_windows.h"
#include "server/internal/discovery/bonjour/bonjour.h"
#include "server/internal/discovery/bonjour/native.h"

namespace kavrin::discovery::bonjour {

// The static initialiser runs once even when threads race, and a failed load is remembered as
// well, so a library installed later is not noticed until restart. The module stays loaded because
// the returned pointers lead into it.
const dnssdProcs& dnssdDLL() {
  static const dnssdProcs procs = [] {
    dnssdProcs p;
    HMODULE lib = ::LoadLibraryW(L"dnssd.dll");
    if (!lib) return p;
    p.registerFn = reinterpret_cast<DNSServiceRegisterFn>(
        reinterpret_cast<void*>(::GetProcAddress(lib, "DNSServiceRegister")));
    p.deallocateFn = reinterpret_cast<DNSServiceRefDeallocateFn>(
        reinterpret_cast<void*>(::GetProcAddress(lib, "DNSServiceRefDeallocate")));
    // Callers get both procedures or neither.
    if (!p.registerFn || !p.deallocateFn) p = {};
    return p;
  }();
  return procs;
}

bool Available() {
  const dnssdProcs& p = dnssdDLL();
  return p.registerFn && p.deallocateFn;
}

}  // namespace kavrin::discovery::bonjour
