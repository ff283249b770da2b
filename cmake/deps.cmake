# Third-party libraries, all from Debian's packages (scripts/setup installs them).
# Each is an imported target; packages link the ones they use.
#
# The Windows cross-build (cmake/mingw-w64.cmake) takes them from the prefix
# that scripts/windows-deps builds from Debian's sources: static libraries,
# found there and never on the host.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
include(GoogleTest)
if(KAVRIN_TESTS)
  find_package(GTest REQUIRED)
endif()
if(KAVRIN_BENCH AND NOT WIN32)
  find_package(benchmark REQUIRED)
endif()
if(WIN32)
  # Static archives only: mingw's sysroot holds zlib both as libz.a and as
  # the import library libz.dll.a, which is found first by default and would
  # make the program need zlib1.dll, which Windows does not have. mingw's
  # import libraries of Windows' own DLLs are named lib*.a and still found.
  set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
  set(OPENSSL_USE_STATIC_LIBS TRUE)
  # Windows' own headers: lean, without min/max macros, for Windows 10.
  add_compile_definitions(WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0A00 WINVER=0x0A00)
  # libstdc++ 12's atomic waits on a platform without futexes test the value
  # outside their pool's mutex and notify without taking it, so a wake-up can
  # be lost for good. std::stop_callback's destructor waits that way on a
  # binary_semaphore for a callback running on another thread (a stop request
  # racing the end of a stop-token wait then hangs the waiter); with this
  # switch semaphores are the platform's own (winpthreads' sem_t) instead.
  # Every object of the Windows build is compiled with it, as its ABI needs.
  add_compile_definitions(_GLIBCXX_USE_POSIX_SEMAPHORE)
endif()
find_package(OpenSSL 3 REQUIRED)
find_package(fmt REQUIRED)

if(WIN32)
  # Header-only; its headers are copied into the prefix.
  find_path(KAVRIN_NLOHMANN_JSON_INCLUDE nlohmann/json.hpp REQUIRED)
  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
  target_include_directories(nlohmann_json::nlohmann_json INTERFACE ${KAVRIN_NLOHMANN_JSON_INCLUDE})
  if(TARGET OpenSSL::Crypto)
    # The static libcrypto's own Windows needs.
    set_property(TARGET OpenSSL::Crypto APPEND PROPERTY INTERFACE_LINK_LIBRARIES ws2_32 crypt32 user32 advapi32)
  endif()
else()
  find_package(nlohmann_json REQUIRED)
endif()

pkg_check_modules(LZ4 REQUIRED IMPORTED_TARGET liblz4)
pkg_check_modules(XXHASH REQUIRED IMPORTED_TARGET libxxhash)
pkg_check_modules(TURBOJPEG REQUIRED IMPORTED_TARGET libturbojpeg)
pkg_check_modules(PLIST REQUIRED IMPORTED_TARGET libplist-2.0)
pkg_check_modules(FREETYPE REQUIRED IMPORTED_TARGET freetype2)
pkg_check_modules(HARFBUZZ REQUIRED IMPORTED_TARGET harfbuzz)
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc)
pkg_check_modules(PNG REQUIRED IMPORTED_TARGET libpng)
pkg_check_modules(QRCODEGEN REQUIRED IMPORTED_TARGET qrcodegencpp)

if(NOT WIN32)
  pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11 xext xtst xdamage xfixes xrandr xi xcursor)
  pkg_check_modules(XKB REQUIRED IMPORTED_TARGET xkbcommon xkbcommon-x11)
  pkg_check_modules(FONTCONFIG REQUIRED IMPORTED_TARGET fontconfig)
  pkg_check_modules(SYSTEMD REQUIRED IMPORTED_TARGET libsystemd)
  pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
  # The Avahi daemon's own client library: registers again when the daemon comes back.
  pkg_check_modules(AVAHI REQUIRED IMPORTED_TARGET avahi-client)
endif()
