#!/usr/bin/env bash
# The About window's licence list covers every library the program links:
# each library comes from a Debian source package whose copyright file one
# of the list's texts is taken from. The C library and the compiler's
# runtime are the system's own and are not listed.
#
#   licences_test.sh <zemblar-server> <doc root> <key>=<package>[+<package>...] ...
#   licences_test.sh --windows <zemblar-server.exe> <link map> <deps prefix> <build dir> <doc root> <key>=... ...
#
# The Linux program's libraries are the shared ones it names (its NEEDED
# entries). The Windows program links every library statically: its
# libraries are the archives its link took members from (the linker's map):
# those scripts/windows-deps built in the deps prefix, by the source package
# each is built from (deps_source below), and those of the mingw-w64
# sysroot, by their package; the build's own archives are the program's.
#
# The keys and packages are those the build embeds the texts from
# (server/internal/assets/licenses.py); a package may be a glob, of which
# the first match in sorted order is taken, and "@<file>" is a text kept
# with the sources.
windows=false
if [ "$1" = --windows ]; then
  windows=true
  server=$2
  map=$3
  deps=$4
  build=$5
  shift 5
else
  server=$1
  shift
fi
docs=$1
shift
source "$(dirname "$0")/lib.sh"
need_tools readelf ldd dpkg dpkg-query
make_work

# The source package a binary package is built from.
source_of() { dpkg-query -W -f='${source:Package}' "$1" 2>/dev/null; }

# The packages that installed the library files named on standard input, one
# "<file> <package>" line each, asked in one go (each question reads dpkg's
# whole file list); each file is tried on the other side of the merged /usr
# as well.
packages_of() {
  local path p
  local -A asked=()
  while read -r path; do
    for p in "$path" "$(realpath "$path")" "/usr$path" "${path#/usr}"; do asked[$p]=$path; done
  done
  # dpkg fails when any of the names is not its own: the others are answered.
  { dpkg -S "${!asked[@]}" 2>/dev/null || true; } | while IFS= read -r line; do
    p=${line#*: }
    if [ -n "${asked[$p]:-}" ]; then echo "${asked[$p]} ${line%%:*}"; fi
  done | sort -u -k1,1
}

listed=()
for arg in "$@"; do
  IFS=+ read -ra patterns <<<"${arg#*=}"
  for pattern in "${patterns[@]}"; do
    [[ $pattern == @* ]] && continue
    for f in "$docs"/$pattern/copyright; do
      [ -e "$f" ] || continue
      listed+=("$(source_of "$(basename "$(dirname "$f")")")")
      break
    done
  done
done
[ ${#listed[@]} -gt 0 ] || fail "no licence text is taken from an installed package"

# The static libraries that scripts/windows-deps builds, by the Debian
# source package each is built from.
declare -A deps_source=(
  [libssl.a]=openssl
  [libcrypto.a]=openssl
  [liblz4.a]=lz4
  [libxxhash.a]=xxhash
  [libfmt.a]=fmtlib
  [libturbojpeg.a]=libjpeg-turbo
  [libplist-2.0.a]=libplist
  [libfreetype.a]=freetype
  [libharfbuzz.a]=harfbuzz
  [libicuuc.a]=icu
  [libicudata.a]=icu
  [libpng16.a]=libpng1.6
  [libqrcodegencpp.a]=qr-code-generator
  [libgtest.a]=googletest
  [libgtest_main.a]=googletest
  [libgmock.a]=googletest
  [libgmock_main.a]=googletest
)

# "<library> <path>" a line: what the program links, outside the build.
: >"$work/paths.log"
: >"$work/deps.log"
if $windows; then
  [ -s "$map" ] || fail "no link map at $map"
  # The map's first section names each archive member the link took, as
  # "<archive>(<member>)" at the start of a line; the path is the link's,
  # relative to the build folder.
  sed -n 's/^\([^ (][^ (]*\.a\)(.*/\1/p' "$map" | sort -u >"$work/archives.log"
  [ -s "$work/archives.log" ] || fail "the link map names no archive"
  deps=$(realpath "$deps")
  build=$(realpath "$build")
  while read -r archive; do
    case $archive in
      /*) path=$(realpath "$archive") ;;
      *) path=$(realpath "$build/$archive") ;;
    esac
    name=$(basename "$archive")
    case $path in
      "$deps"/*)
        src=${deps_source[$name]:-}
        [ -n "$src" ] || fail "$name from the deps prefix: the source package it is built from is not known here"
        echo "$name $src" >>"$work/deps.log"
        ;;
      "$build"/*) ;;
      *) echo "$name $path" >>"$work/paths.log" ;;
    esac
  done <"$work/archives.log"
else
  ldd "$server" >"$work/ldd.log"
  libs=$(readelf -d "$server" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
  for lib in $libs; do
    path=$(awk -v l="$lib" '$1 == l { print $3 }' "$work/ldd.log")
    [ -n "$path" ] && [ -e "$path" ] || fail "$lib is not found"
    echo "$lib $path"
  done >"$work/paths.log"
fi
cut -d' ' -f2 "$work/paths.log" | packages_of >"$work/packages.log"

missing=()
checked=0
# listed_source <library> <package> <source package>: counts a library of
# that source package and notes it when the list has no text from it.
listed_source() {
  local s found=0
  checked=$((checked + 1))
  for s in "${listed[@]}"; do
    [ "$s" = "$3" ] && found=1
  done
  [ $found -eq 1 ] || missing+=("$1 ($2, source $3)")
}
while read -r lib path; do
  pkg=$(awk -v f="$path" '$1 == f { print $2 }' "$work/packages.log")
  [ -n "$pkg" ] || fail "no package installed $path"
  src=$(source_of "$pkg")
  case $src in
    glibc | gcc-* | mingw-w64) continue ;;
  esac
  listed_source "$lib" "$pkg" "$src"
done <"$work/paths.log"
while read -r lib src; do
  listed_source "$lib" "built by scripts/windows-deps" "$src"
done <"$work/deps.log"
[ $checked -gt 0 ] || fail "the program names no library beyond the system's own"
[ ${#missing[@]} -eq 0 ] || fail "not in the licence list: ${missing[*]}"
echo "PASS: $checked libraries, each with its licence"
