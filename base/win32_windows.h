// <windows.h> without its min/max macros and the rarely used parts, so that
// it can sit beside the standard library. Headers that extend it (cfgmgr32,
// hidsdi, shellapi, ...) come after this one.
#pragma once

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
