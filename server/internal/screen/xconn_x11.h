// The process's X connection guard, under the name the server's X code uses.
#pragma once

#include "base/xconn/xconn_x11.h"

namespace kavrin::screen {
namespace xconn = ::base::xconn;
}  // namespace kavrin::screen
