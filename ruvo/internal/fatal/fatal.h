// Stopping the program on a programming error of the toolkit (a broken op
// stack, a misused decoder). These are bugs in the caller, never input
// errors, so there is nothing to recover: print the fixed message and abort.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace ruvo::internal::fatal {

[[noreturn]] inline void Fatal(std::string_view msg) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(msg.size()), msg.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace ruvo::internal::fatal
