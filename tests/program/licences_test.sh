#!/usr/bin/env bash
# The About window's licence list covers every library the program links:
# each shared library the program names (its NEEDED entries) comes from a
# Debian source package whose copyright file one of the list's texts is
# taken from. The C library and the compiler's runtime are the system's own
# and are not listed.
#
#   licences_test.sh <zemblar-server> <doc root> <key>=<package>[+<package>...] ...
#
# The keys and packages are those the build embeds the texts from
# (server/internal/assets/licenses.py); a package may be a glob, of which
# the first match in sorted order is taken, and "@<file>" is a text kept
# with the sources.
server=$1
docs=$2
shift 2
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

ldd "$server" >"$work/ldd.log"
libs=$(readelf -d "$server" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
for lib in $libs; do
  path=$(awk -v l="$lib" '$1 == l { print $3 }' "$work/ldd.log")
  [ -n "$path" ] && [ -e "$path" ] || fail "$lib is not found"
  echo "$lib $path"
done >"$work/paths.log"
cut -d' ' -f2 "$work/paths.log" | packages_of >"$work/packages.log"

missing=()
checked=0
while read -r lib path; do
  pkg=$(awk -v f="$path" '$1 == f { print $2 }' "$work/packages.log")
  [ -n "$pkg" ] || fail "no package installed $path"
  src=$(source_of "$pkg")
  case $src in
    glibc | gcc-*) continue ;;
  esac
  checked=$((checked + 1))
  found=0
  for s in "${listed[@]}"; do
    [ "$s" = "$src" ] && found=1
  done
  [ $found -eq 1 ] || missing+=("$lib ($pkg, source $src)")
done <"$work/paths.log"
[ $checked -gt 0 ] || fail "the program names no library beyond the system's own"
[ ${#missing[@]} -eq 0 ] || fail "not in the licence list: ${missing[*]}"
echo "PASS: $checked libraries, each with its licence"
