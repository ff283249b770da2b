# Fails the build of a Windows program that needs a DLL Windows itself does
# not provide: every DLL named in the program's import table must be one of
# the system's own, listed below. A DLL found by the linker in the mingw
# sysroot (zlib1.dll through libz.dll.a, say) would start under wine, which
# ships many such DLLs in every prefix, and be refused by Windows' loader.
#
#   cmake -DOBJDUMP=<objdump> -DPROGRAM=<program.exe> -P windows-imports.cmake
#
# A program that fails the check is removed, so that the next build makes
# and checks it again.
cmake_minimum_required(VERSION 3.25)

# The DLLs of every Windows 10 and 11 installation (System32) that the
# programs may import, in lower case. One joins the list only when it is
# part of Windows itself, not of a redistributable or an optional feature.
set(windows_dlls
  advapi32.dll
  bcrypt.dll
  cfgmgr32.dll
  comctl32.dll
  crypt32.dll
  d3d11.dll
  d3dcompiler_47.dll
  dnsapi.dll
  dwmapi.dll
  dxgi.dll
  gdi32.dll
  hid.dll
  imm32.dll
  iphlpapi.dll
  kernel32.dll
  msvcrt.dll
  mswsock.dll
  newdev.dll
  ntdll.dll
  ole32.dll
  oleaut32.dll
  secur32.dll
  setupapi.dll
  shell32.dll
  shlwapi.dll
  user32.dll
  userenv.dll
  uxtheme.dll
  version.dll
  winhttp.dll
  winmm.dll
  wintrust.dll
  ws2_32.dll)

execute_process(COMMAND ${OBJDUMP} -p ${PROGRAM}
  OUTPUT_VARIABLE headers ERROR_VARIABLE objdump_error RESULT_VARIABLE objdump_result)
get_filename_component(name ${PROGRAM} NAME)
if(NOT objdump_result EQUAL 0)
  file(REMOVE ${PROGRAM})
  message(FATAL_ERROR "${name}: its imports could not be read: ${objdump_error}")
endif()
string(REGEX MATCHALL "DLL Name: [^\r\n]+" entries "${headers}")
if(NOT entries)
  file(REMOVE ${PROGRAM})
  message(FATAL_ERROR "${name}: no imported DLL found in its headers; the check cannot tell what it needs")
endif()
set(foreign)
foreach(entry IN LISTS entries)
  string(REPLACE "DLL Name: " "" dll "${entry}")
  string(STRIP "${dll}" dll)
  string(TOLOWER "${dll}" dll)
  if(NOT dll IN_LIST windows_dlls)
    list(APPEND foreign ${dll})
  endif()
endforeach()
if(foreign)
  list(REMOVE_DUPLICATES foreign)
  list(JOIN foreign ", " foreign)
  file(REMOVE ${PROGRAM})
  message(FATAL_ERROR "${name} imports ${foreign}, which Windows does not provide: link the library statically "
    "(cmake/windows-imports.cmake lists the DLLs of Windows itself)")
endif()
