# Build conventions shared by every package.
#
#   kavrin_library(<target> SOURCES ... [LINUX_SOURCES ...] [WINDOWS_SOURCES ...] [DEPS ...])
#   kavrin_test(<target> SOURCES ... [DEPS ...] [LABELS ...])
#   kavrin_executable(<target> SOURCES ... [DEPS ...])
#
# Headers are included from the repository root: #include "base/error.h".

set(KAVRIN_WARNINGS -Wall -Wextra -Werror -Wno-missing-field-initializers)

# Unity builds: each target's sources are compiled in batches of a few files
# as one translation unit, so that the standard library, {fmt}, JSON,
# GoogleTest and the platform headers are parsed once a batch instead of once
# a file (a library of nine files took a quarter of the compiler time). A
# file's local names (anonymous namespace, static) share the batch with its
# neighbours' and must not collide. The batches are the same on every
# machine, so the compiler cache keeps working across clones (through its
# preprocessed mode: a batch names its files by absolute path). Debugging a
# single file's code generation is easier with -DKAVRIN_UNITY=OFF.
option(KAVRIN_UNITY "Compile each target's sources in batches (unity build)" ON)
if(KAVRIN_UNITY)
  set(CMAKE_UNITY_BUILD ON)
  set(CMAKE_UNITY_BUILD_BATCH_SIZE 8)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # A class in one file of a batch that derives from or holds a type of
    # the file's anonymous namespace is one that g++ would warn of in a
    # header; in a batch every file counts as included.
    list(APPEND KAVRIN_WARNINGS -Wno-subobject-linkage)
  endif()
endif()

# Files that include Xlib's headers are compiled on their own: its macros
# (None, KeyPress, Status, Bool, ...) would reach the files after them in a
# batch. So are the files listed in cmake/unity-skip.cmake, whose local names
# meet a neighbour's. Run once every package is added, so that sources added
# with target_sources are seen too.
include(${CMAKE_CURRENT_LIST_DIR}/unity-skip.cmake)
function(kavrin_unity_exclusions)
  if(NOT KAVRIN_UNITY)
    return()
  endif()
  get_property(dirs DIRECTORY ${PROJECT_SOURCE_DIR} PROPERTY SUBDIRECTORIES)
  foreach(dir IN LISTS dirs)
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target IN LISTS targets)
      get_target_property(srcs ${target} SOURCES)
      if(NOT srcs)
        continue()
      endif()
      foreach(src IN LISTS srcs)
        if(NOT src MATCHES "\\.(cpp|cc)$")
          continue()
        endif()
        get_filename_component(path ${src} ABSOLUTE BASE_DIR ${dir})
        file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${path})
        set(skip FALSE)
        if(rel IN_LIST KAVRIN_UNITY_SKIP)
          set(skip TRUE)
        elseif(EXISTS ${path})
          file(STRINGS ${path} hits REGEX "^#include [<\"](X11/|tests/xvfb/x11_testing\\.h)" LIMIT_COUNT 1)
          if(hits)
            set(skip TRUE)
          endif()
        endif()
        if(skip)
          set_source_files_properties(${path} DIRECTORY ${dir} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
        endif()
      endforeach()
    endforeach()
  endforeach()
endfunction()

# The fuzz build is clang's: every library is instrumented for coverage. Its
# warnings are errors as everywhere else (the fuzz targets build nowhere else).
if(KAVRIN_FUZZ)
  set(KAVRIN_WARNINGS -Wall -Wextra -Werror -Wno-missing-field-initializers)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# Linking is most of a build whose objects come from the compiler cache, and
# the test programs of the sanitizer builds are large: lld links them about
# three times faster than the default linker. The static libraries are thin
# (they name their object files instead of holding copies), which saves
# writing every object twice. (Debian's mingw-w64 g++ names its own linker
# and takes -fuse-ld=lld without using lld, so the Windows build links with
# that.)
if(NOT WIN32)
  include(CheckLinkerFlag)
  check_linker_flag(CXX -fuse-ld=lld KAVRIN_HAVE_LLD)
  if(KAVRIN_HAVE_LLD)
    add_link_options(-fuse-ld=lld)
  endif()
  foreach(lang C CXX)
    set(CMAKE_${lang}_ARCHIVE_CREATE "<CMAKE_AR> qcT <TARGET> <LINK_FLAGS> <OBJECTS>")
    set(CMAKE_${lang}_ARCHIVE_APPEND "<CMAKE_AR> qT <TARGET> <LINK_FLAGS> <OBJECTS>")
  endforeach()
endif()

# Every Windows program is checked as it is linked: it may import no DLL
# beyond those of Windows itself (cmake/windows-imports.cmake), else the link
# fails. Part of the link rule, so that no program is left out.
if(WIN32)
  if(NOT CMAKE_OBJDUMP)
    message(FATAL_ERROR "no objdump for the Windows programs' import check")
  endif()
  set(KAVRIN_IMPORTS_CHECK ${CMAKE_CURRENT_LIST_DIR}/windows-imports.cmake)
  foreach(lang C CXX)
    string(APPEND CMAKE_${lang}_LINK_EXECUTABLE " && ${CMAKE_COMMAND} -DOBJDUMP=${CMAKE_OBJDUMP}"
      " -DPROGRAM=<TARGET> -P ${KAVRIN_IMPORTS_CHECK}")
  endforeach()
endif()
# A program is linked, and so checked, again when the check changes.
function(kavrin_imports_checked name)
  if(WIN32)
    set_property(TARGET ${name} APPEND PROPERTY LINK_DEPENDS ${KAVRIN_IMPORTS_CHECK})
  endif()
endfunction()

if(KAVRIN_SANITIZE)
  string(REPLACE "," ";" kavrin_san_list "${KAVRIN_SANITIZE}")
  foreach(s IN LISTS kavrin_san_list)
    add_compile_options(-fsanitize=${s})
    add_link_options(-fsanitize=${s})
  endforeach()
  add_compile_options(-fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  # g++ names the sanitizer in the code's macros; clang does not: the code
  # and libstdc++ ask with g++'s names.
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    if("address" IN_LIST kavrin_san_list)
      add_compile_definitions(__SANITIZE_ADDRESS__)
    endif()
    if("thread" IN_LIST kavrin_san_list)
      add_compile_definitions(__SANITIZE_THREAD__)
    endif()
  endif()
  # g++ 12's buffer-overflow warnings misfire on sanitizer-instrumented code
  # (inside std::vector copies); the plain build keeps them.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    list(APPEND KAVRIN_WARNINGS -Wno-stringop-overflow -Wno-array-bounds -Wno-restrict)
  endif()
  # g++ leaves float-to-int conversion checks out of "undefined" (clang's
  # fuzz build has them within it). The toolkit turns callers' floats into
  # pixels and 26.6 values, so its packages get them here.
  if("undefined" IN_LIST kavrin_san_list)
    # Not recoverable, like the rest of "undefined": a report fails the test.
    set(KAVRIN_RUVO_SANITIZE -fsanitize=float-cast-overflow -fno-sanitize-recover=float-cast-overflow)
  endif()
endif()

# libstdc++ 12 marks its own helpers deprecated in C++23 (stable_sort's
# temporary buffer); clang reports that at the caller's stable_sort. Without
# __DEPRECATED the library leaves those marks out; the code's own
# [[deprecated]] still warns, and g++ builds keep the library's marks.
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-U__DEPRECATED>)
endif()

# Extra checks for the toolkit's own targets.
function(kavrin_ruvo_checks name)
  if(KAVRIN_RUVO_SANITIZE AND name MATCHES "^ruvo_")
    target_compile_options(${name} PRIVATE ${KAVRIN_RUVO_SANITIZE})
    target_link_options(${name} PRIVATE ${KAVRIN_RUVO_SANITIZE})
  endif()
endfunction()

# clang's sanitizer and fuzz builds spend most of a library file's compile
# in its front end, a third of it parsing the standard headers and {fmt}
# again: the libraries' own C++ files take those precompiled. The header is
# made as clang's test header is, so that it comes out alike in every clone
# and the compiler cache finds it and the files that use it from any clone:
# it is {fmt}'s installed header, the standard headers that most files
# include given to it with -include, made without a timestamp, and named by
# its path from the build folder. A library takes it only when its macros,
# the project's own (KAVRIN_*, ZEMBLAR_*) aside, are those the header was
# made with: clang takes a precompiled header made with other macros without
# a word, and the headers in it would mean something else than in the file.
# Options that change the language (standard, sanitizers, optimization)
# clang refuses loudly. The g++ builds parse the headers in every file.
set(KAVRIN_CLANG_LIB_PCH OFF)
if((KAVRIN_SANITIZE OR KAVRIN_FUZZ) AND NOT WIN32 AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang"
   AND CMAKE_GENERATOR MATCHES "Ninja")
  option(KAVRIN_LIB_PCH "Precompile the standard headers and {fmt} for the libraries (clang)" ON)
  set(KAVRIN_CLANG_LIB_PCH ${KAVRIN_LIB_PCH})
endif()
set(KAVRIN_LIB_PCH_STD algorithm array atomic chrono cmath condition_variable cstddef cstdint cstdlib cstring
  deque functional map memory mutex optional span stop_token string string_view thread unordered_map utility
  variant vector)
function(kavrin_lib_pch name)
  if(NOT TARGET kavrin_lib_pch)
    find_path(KAVRIN_FMT_INCLUDE fmt/format.h REQUIRED)
    set(header ${KAVRIN_FMT_INCLUDE}/fmt/format.h)
    set(options -xc++-header -Xclang -fno-pch-timestamp)
    foreach(std IN LISTS KAVRIN_LIB_PCH_STD)
      list(APPEND options -include ${std})
    endforeach()
    add_library(kavrin_lib_pch OBJECT EXCLUDE_FROM_ALL ${header})
    # Compiled as a header, the object is the precompiled header itself.
    # A header made by another build of the compiler is refused ("built from
    # a different branch"): an update of the compiler makes it again.
    set_source_files_properties(${header} PROPERTIES LANGUAGE CXX HEADER_FILE_ONLY OFF
      SKIP_UNITY_BUILD_INCLUSION ON COMPILE_OPTIONS "${options}" OBJECT_DEPENDS ${CMAKE_CXX_COMPILER})
    # Made as a library that uses the runtime kit is, as nearly all do.
    target_link_libraries(kavrin_lib_pch PRIVATE fmt::fmt Threads::Threads)
    target_compile_options(kavrin_lib_pch PRIVATE ${KAVRIN_WARNINGS})
    set(sum ${CMAKE_BINARY_DIR}/kavrin_lib_pch_sum.h)
    add_custom_command(OUTPUT ${sum}
      COMMAND sh ${PROJECT_SOURCE_DIR}/cmake/pch-sum $<TARGET_OBJECTS:kavrin_lib_pch> ${sum}
      DEPENDS $<TARGET_OBJECTS:kavrin_lib_pch> ${PROJECT_SOURCE_DIR}/cmake/pch-sum VERBATIM)
    add_custom_target(kavrin_lib_pch_made DEPENDS ${sum})
  endif()
  set_property(GLOBAL APPEND PROPERTY KAVRIN_LIB_PCH_TARGETS ${name})
endfunction()

# kavrin_lib_pch_macros(<out> <target>): the macros that the target's
# compile lines define or undefine, its own and its dependencies' (their
# definitions and the -D and -U of their options), the project's own names
# left out, sorted. An expression that CMake would evaluate at generate time
# stays in as it is, so that a target with one never matches.
function(kavrin_lib_pch_macros out target)
  get_target_property(dir ${target} SOURCE_DIR)
  get_property(macros DIRECTORY ${dir} PROPERTY COMPILE_DEFINITIONS)
  get_property(options DIRECTORY ${dir} PROPERTY COMPILE_OPTIONS)
  get_target_property(own ${target} COMPILE_DEFINITIONS)
  if(own)
    list(APPEND macros ${own})
  endif()
  get_target_property(own ${target} COMPILE_OPTIONS)
  if(own)
    list(APPEND options ${own})
  endif()
  get_target_property(queue ${target} LINK_LIBRARIES)
  if(NOT queue)
    set(queue)
  endif()
  set(seen)
  while(queue)
    list(POP_FRONT queue dep)
    # A link-only dependency adds no macros.
    if(dep MATCHES "^\\$<LINK_ONLY:" OR dep IN_LIST seen OR NOT TARGET ${dep})
      continue()
    endif()
    list(APPEND seen ${dep})
    get_target_property(defs ${dep} INTERFACE_COMPILE_DEFINITIONS)
    if(defs)
      list(APPEND macros ${defs})
    endif()
    get_target_property(more ${dep} INTERFACE_COMPILE_OPTIONS)
    if(more)
      list(APPEND options ${more})
    endif()
    get_target_property(next ${dep} INTERFACE_LINK_LIBRARIES)
    if(next)
      list(APPEND queue ${next})
    endif()
  endwhile()
  # An optimisation level of its own changes __OPTIMIZE__, which the header
  # was made without.
  foreach(option IN LISTS options)
    if(option MATCHES "^-[DUO]|\\$<")
      list(APPEND macros ${option})
    endif()
  endforeach()
  # nlohmann-json's definitions are options of its own that it was installed
  # with: expressions that come to nothing here.
  list(FILTER macros EXCLUDE REGEX "^\\$<\\$<(NOT:\\$<BOOL:ON>|BOOL:OFF)>:JSON_[A-Z_]+=[01]>$")
  list(TRANSFORM macros REPLACE "^-D" "")
  list(FILTER macros EXCLUDE REGEX "^(KAVRIN|ZEMBLAR)_")
  list(REMOVE_DUPLICATES macros)
  list(SORT macros)
  set(${out} "${macros}" PARENT_SCOPE)
endfunction()

# Run once every package is added: the libraries whose macros are the
# header's take it.
function(kavrin_lib_pch_users)
  if(NOT TARGET kavrin_lib_pch)
    return()
  endif()
  kavrin_lib_pch_macros(pch_macros kavrin_lib_pch)
  set(pch $<PATH:RELATIVE_PATH,$<TARGET_OBJECTS:kavrin_lib_pch>,${CMAKE_BINARY_DIR}>)
  get_property(targets GLOBAL PROPERTY KAVRIN_LIB_PCH_TARGETS)
  set(without)
  foreach(target IN LISTS targets)
    kavrin_lib_pch_macros(macros ${target})
    if(NOT macros STREQUAL pch_macros)
      list(APPEND without ${target})
      continue()
    endif()
    # A file of its own with other macros would take the header all the same.
    # (clang leaves a precompiled header out of the files' dependency lists:
    # they include the header's checksum, so that a changed header compiles
    # them again.)
    get_target_property(srcs ${target} SOURCES)
    get_target_property(dir ${target} SOURCE_DIR)
    foreach(src IN LISTS srcs)
      get_filename_component(src ${src} ABSOLUTE BASE_DIR ${dir})
      get_source_file_property(defs ${src} TARGET_DIRECTORY ${target} COMPILE_DEFINITIONS)
      get_source_file_property(options ${src} TARGET_DIRECTORY ${target} COMPILE_OPTIONS)
      foreach(def IN LISTS defs options)
        if(NOT def MATCHES "^(-D)?(KAVRIN|ZEMBLAR)_|^NOTFOUND$" AND (def IN_LIST defs OR def MATCHES "^-[DU]"))
          message(FATAL_ERROR "${src} of ${target} is given the macro ${def}, which the libraries' "
            "precompiled header (kavrin_lib_pch) was made without.")
        endif()
      endforeach()
    endforeach()
    add_dependencies(${target} kavrin_lib_pch_made)
    target_compile_options(${target} PRIVATE "$<$<COMPILE_LANGUAGE:CXX>:SHELL:-include-pch ${pch}>"
      "$<$<COMPILE_LANGUAGE:CXX>:SHELL:-include ${CMAKE_BINARY_DIR}/kavrin_lib_pch_sum.h>")
  endforeach()
  if(without)
    message(STATUS "Libraries compiled without the precompiled header (other macros): ${without}")
  endif()
endfunction()

function(kavrin_library name)
  cmake_parse_arguments(A "" "" "SOURCES;LINUX_SOURCES;WINDOWS_SOURCES;DEPS" ${ARGN})
  set(srcs ${A_SOURCES})
  if(WIN32)
    list(APPEND srcs ${A_WINDOWS_SOURCES})
  else()
    list(APPEND srcs ${A_LINUX_SOURCES})
  endif()
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${A_DEPS})
    target_compile_options(${name} PRIVATE ${KAVRIN_WARNINGS})
    kavrin_ruvo_checks(${name})
    if(KAVRIN_CLANG_LIB_PCH)
      kavrin_lib_pch(${name})
    endif()
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${A_DEPS})
  endif()
endfunction()

function(kavrin_executable name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${A_DEPS})
  target_compile_options(${name} PRIVATE ${KAVRIN_WARNINGS})
  kavrin_imports_checked(${name})
endfunction()

# One precompiled header for the test programs: the compiler takes longer to
# parse GoogleTest and GoogleMock than most test files take to compile. On by
# default for Windows, where the header also carries setenv and friends so
# that the same test sources build there (without it, that header is
# included into every test file instead). On Linux with -DKAVRIN_TEST_PCH=ON,
# and there GoogleTest alone: every test file includes it, a fifth of them
# GoogleMock, and loading the larger header costs the others more than it
# saves.
# Both kinds are made so that ccache (with the pch_defines and time_macros
# sloppiness and pch_external_checksum, scripts/lib.sh) finds the header and
# the files that use it again from every clone at any path:
# - clang's is GoogleTest's own installed gtest.h, made without a timestamp,
#   and the test files name it by its path from the build folder: it comes
#   out bit for bit alike in every clone.
# - g++'s is never alike twice. It is made from kavrin_test_pch.h in the
#   build folder by cmake/gcc-test-pch, which also writes the checksum of
#   what the header is made from; ccache keys the files that use the header
#   by that checksum instead of its bytes.
# Other compilers, or clang without Ninja, get CMake's own header, whose
# absolute paths keep ccache from finding it in another clone.
if(WIN32)
  option(KAVRIN_TEST_PCH "Precompile GoogleTest and GoogleMock for the test programs" ON)
else()
  option(KAVRIN_TEST_PCH "Precompile GoogleTest for the test programs" OFF)
endif()
function(kavrin_test_pch)
  if(TARGET kavrin_test_pch)
    return()
  endif()
  if(KAVRIN_CLANG_TEST_PCH)
    find_path(KAVRIN_GTEST_INCLUDE gtest/gtest.h REQUIRED)
    set(header ${KAVRIN_GTEST_INCLUDE}/gtest/gtest.h)
    add_library(kavrin_test_pch OBJECT EXCLUDE_FROM_ALL ${header})
    # Compiled as a header, the object is the precompiled header itself.
    # Made again when the compiler is updated, as the libraries' header.
    set_source_files_properties(${header} PROPERTIES LANGUAGE CXX HEADER_FILE_ONLY OFF
      SKIP_UNITY_BUILD_INCLUSION ON COMPILE_OPTIONS "-xc++-header;-Xclang;-fno-pch-timestamp"
      OBJECT_DEPENDS ${CMAKE_CXX_COMPILER})
  elseif(KAVRIN_GCC_TEST_PCH)
    set(header ${KAVRIN_GCC_TEST_PCH_HEADER})
    if(WIN32)
      set(text "#include \"base/posix_compat_windows.h\"\n#include <gtest/gtest.h>\n#include <gmock/gmock.h>\n")
    else()
      set(text "#include <gtest/gtest.h>\n")
    endif()
    # Written only when it changes, so that a new configure makes nothing again.
    file(CONFIGURE OUTPUT ${header} CONTENT "${text}")
    add_library(kavrin_test_pch OBJECT EXCLUDE_FROM_ALL ${header})
    set_source_files_properties(${header} PROPERTIES LANGUAGE CXX HEADER_FILE_ONLY OFF
      SKIP_UNITY_BUILD_INCLUSION ON COMPILE_OPTIONS "-xc++-header"
      OBJECT_DEPENDS ${PROJECT_SOURCE_DIR}/cmake/gcc-test-pch)
    get_target_property(launcher kavrin_test_pch CXX_COMPILER_LAUNCHER)
    if(NOT launcher)
      set(launcher)
    endif()
    set_property(TARGET kavrin_test_pch PROPERTY CXX_COMPILER_LAUNCHER
      sh ${PROJECT_SOURCE_DIR}/cmake/gcc-test-pch ${header} ${PROJECT_SOURCE_DIR} ${CMAKE_BINARY_DIR} ${launcher} --)
  else()
    set(src ${CMAKE_BINARY_DIR}/kavrin_test_pch.cpp)
    if(NOT EXISTS ${src})
      file(WRITE ${src} "")
    endif()
    add_library(kavrin_test_pch OBJECT ${src})
  endif()
  if(KAVRIN_CLANG_TEST_PCH OR KAVRIN_GCC_TEST_PCH)
    # The test files' compiles wait for the header itself (a dependency on
    # the object library alone would let them start beside it), and it is
    # made only for them: a build without its test programs leaves it out.
    add_custom_target(kavrin_test_pch_made DEPENDS $<TARGET_OBJECTS:kavrin_test_pch>)
  endif()
  target_include_directories(kavrin_test_pch PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(kavrin_test_pch PRIVATE GTest::gmock GTest::gtest)
  target_compile_options(kavrin_test_pch PRIVATE ${KAVRIN_WARNINGS} ${KAVRIN_TEST_OPTIMIZE})
  if(KAVRIN_CLANG_TEST_PCH OR KAVRIN_GCC_TEST_PCH)
    return()
  elseif(WIN32)
    target_precompile_headers(kavrin_test_pch PRIVATE
      ${PROJECT_SOURCE_DIR}/base/posix_compat_windows.h <gtest/gtest.h> <gmock/gmock.h>)
  else()
    target_precompile_headers(kavrin_test_pch PRIVATE <gtest/gtest.h>)
  endif()
endfunction()
# clang's header on Linux, made by Ninja (whose compile lines run in the
# build folder, where the header's relative path points).
set(KAVRIN_CLANG_TEST_PCH OFF)
if(KAVRIN_TEST_PCH AND NOT WIN32 AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND CMAKE_GENERATOR MATCHES "Ninja")
  set(KAVRIN_CLANG_TEST_PCH ON)
endif()
set(KAVRIN_GCC_TEST_PCH OFF)
if(KAVRIN_TEST_PCH AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(KAVRIN_GCC_TEST_PCH ON)
  set(KAVRIN_GCC_TEST_PCH_HEADER ${CMAKE_BINARY_DIR}/kavrin_test_pch.h)
endif()

# Test programs of the optimized build compile at -Og, which takes about two
# thirds of -O2's compile time and keeps objects small; the libraries and the
# program they test stay at -O2, as shipped (the later -Og wins over the
# build type's -O2). The sanitizer builds keep their own levels.
if(NOT KAVRIN_SANITIZE)
  set(KAVRIN_TEST_OPTIMIZE $<$<CONFIG:RelWithDebInfo>:-Og>)
endif()
# Further options for the test programs' own files and their precompiled
# header alone, after the others. CI's Windows build (scripts/test) gives
# -g0: GoogleTest names a failed check's file and line itself, and the
# libraries under test keep their line tables.
set(KAVRIN_TEST_OPTIONS "" CACHE STRING "Compile options for the test programs' own files")
list(APPEND KAVRIN_TEST_OPTIMIZE ${KAVRIN_TEST_OPTIONS})

# Tests that need an X display get the label "x11": each of their cases runs
# in a process of its own on an Xvfb of its own. The other test programs run
# whole, or case by case with KAVRIN_TEST_CASES.
option(KAVRIN_TEST_CASES "Register every test case as a CTest test of its own process" OFF)
function(kavrin_test name)
  if(NOT KAVRIN_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  # Left out, the target is still defined (the packages set its options) but
  # built only when asked for by name.
  set(exclude)
  if(NOT KAVRIN_TEST_PROGRAMS)
    set(exclude EXCLUDE_FROM_ALL)
  endif()
  add_executable(${name} ${exclude} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gmock GTest::gtest_main)
  kavrin_imports_checked(${name})
  target_compile_options(${name} PRIVATE ${KAVRIN_WARNINGS} ${KAVRIN_TEST_OPTIMIZE})
  kavrin_ruvo_checks(${name})
  if(NOT WIN32 AND NOT "thread" IN_LIST kavrin_san_list)
    # A program that needs a display starts once per case, and a position-independent
    # test program spends a quarter of a short case's start-up under the
    # sanitizers applying its relocations (a few hundred thousand). Fixed
    # addresses have none to apply. (ThreadSanitizer wants position-independent
    # programs.)
    target_link_options(${name} PRIVATE -no-pie)
  endif()
  if(KAVRIN_CLANG_TEST_PCH)
    kavrin_test_pch()
    add_dependencies(${name} kavrin_test_pch_made)
    target_compile_options(${name} PRIVATE
      "SHELL:-include-pch $<PATH:RELATIVE_PATH,$<TARGET_OBJECTS:kavrin_test_pch>,${CMAKE_BINARY_DIR}>")
  elseif(KAVRIN_GCC_TEST_PCH)
    kavrin_test_pch()
    add_dependencies(${name} kavrin_test_pch_made)
    # g++ takes the header's .gch in its place; the second header changes
    # with the .gch's checksum (cmake/gcc-test-pch).
    string(REGEX REPLACE "[.]h$" "_sum.h" stamp ${KAVRIN_GCC_TEST_PCH_HEADER})
    target_compile_options(${name} PRIVATE "SHELL:-include ${KAVRIN_GCC_TEST_PCH_HEADER}" "SHELL:-include ${stamp}")
  elseif(KAVRIN_TEST_PCH)
    kavrin_test_pch()
    target_precompile_headers(${name} REUSE_FROM kavrin_test_pch)
    # A test program built with options the header was not made with
    # parses the headers itself instead of failing the build.
    set_property(TARGET ${name} PROPERTY PCH_WARN_INVALID OFF)
  elseif(WIN32)
    target_compile_options(${name} PRIVATE -include ${PROJECT_SOURCE_DIR}/base/posix_compat_windows.h)
  endif()
  if(NOT KAVRIN_TEST_PROGRAMS)
    return()
  endif()
  # Every test also carries its executable's name as a label, so that a run
  # can pick whole suites (ctest -L kavrin_server_test).
  if(CMAKE_CROSSCOMPILING_EMULATOR)
    # Under wine, starting a process costs more than most tests take, and
    # many at once queue on the one wineserver: each program is one CTest
    # test that runs all its cases (GTEST_FILTER leaves cases out). A program
    # that wine failed to start gets a second start (tests/wine/run_test.sh).
    add_test(NAME ${name} COMMAND ${PROJECT_SOURCE_DIR}/tests/wine/run_test.sh --gtest
                                  ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:${name}>)
    set_tests_properties(${name} PROPERTIES TIMEOUT 600 LABELS "${name};${A_LABELS}")
    return()
  endif()
  # Windows drawn through Mesa run several times slower under the thread
  # sanitizer (its shader compiler and rasteriser threads are all watched).
  set(timeout 120)
  if("thread" IN_LIST kavrin_san_list AND "x11" IN_LIST A_LABELS)
    set(timeout 300)
  endif()
  if(NOT KAVRIN_TEST_CASES AND NOT "x11" IN_LIST A_LABELS)
    # A program runs all its cases in one process, as a developer runs it:
    # under the sanitizers starting a large test program costs more than most
    # of its cases (the toolkit's 226 cases: 121 s one process each, 7 s in
    # one). Programs that need a display keep a process and an X server per
    # case: their cases leave windows, input methods and selections behind.
    add_test(NAME ${name} COMMAND ${name})
    math(EXPR timeout "${timeout} * 5")
    set_tests_properties(${name} PROPERTIES TIMEOUT ${timeout} LABELS "${name};${A_LABELS}")
    return()
  endif()
  if("x11" IN_LIST A_LABELS)
    # Each case gets an X server of its own, so that cases running at once
    # never share windows, focus or the pointer.
    set_property(TARGET ${name} PROPERTY CROSSCOMPILING_EMULATOR ${PROJECT_SOURCE_DIR}/tests/xvfb/own_display.sh)
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 5
    PROPERTIES TIMEOUT ${timeout} LABELS "${name};${A_LABELS}")
endfunction()

# The shared bench and fuzz lists may name a source that its author has not
# committed yet; such an entry is skipped with a note instead of failing the
# whole configuration.
function(kavrin_sources_present out)
  foreach(src IN LISTS ARGN)
    if(NOT EXISTS ${src})
      message(STATUS "skipping: ${src} is not there")
      set(${out} FALSE PARENT_SCOPE)
      return()
    endif()
  endforeach()
  set(${out} TRUE PARENT_SCOPE)
endfunction()

function(kavrin_bench name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  kavrin_sources_present(present ${A_SOURCES})
  if(NOT present)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${A_DEPS} benchmark::benchmark benchmark::benchmark_main)
  target_compile_options(${name} PRIVATE ${KAVRIN_WARNINGS})
endfunction()

# libFuzzer target: only when configured with clang and -DKAVRIN_FUZZ=ON.
function(kavrin_fuzz name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  kavrin_sources_present(present ${A_SOURCES})
  if(NOT present)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${A_DEPS})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined ${KAVRIN_WARNINGS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
endfunction()

# The UI toolkit's source revision, for the start record and the crash log's
# banner: the one given, else the last commit that changed ruvo/ when the
# source is a git work tree at configure time, else "unknown" (which both
# leave out).
set(KAVRIN_RUVO_COMMIT "" CACHE STRING "The UI toolkit's source revision (empty: from git at configure time)")
set(KAVRIN_RUVO_REVISION "${KAVRIN_RUVO_COMMIT}")
if(NOT KAVRIN_RUVO_REVISION)
  find_package(Git QUIET)
  if(GIT_FOUND)
    execute_process(COMMAND ${GIT_EXECUTABLE} -C ${PROJECT_SOURCE_DIR} log -1 --format=%h -- ruvo
      OUTPUT_VARIABLE KAVRIN_RUVO_REVISION OUTPUT_STRIP_TRAILING_WHITESPACE
      RESULT_VARIABLE kavrin_git_result ERROR_QUIET)
    if(NOT kavrin_git_result EQUAL 0)
      set(KAVRIN_RUVO_REVISION "")
    endif()
  endif()
endif()
if(NOT KAVRIN_RUVO_REVISION)
  set(KAVRIN_RUVO_REVISION "unknown")
endif()
