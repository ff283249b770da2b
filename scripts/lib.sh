# Shared pieces of the project's scripts. Source it; do not run it.

repo_root() { cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd; }

jobs_count() { nproc 2>/dev/null || echo 2; }

# Phases of a run, timed: phase_begin NAME ... phase_end; phase_report prints
# them all. Each phase has its wall time and the CPU time (user + system) of
# the processes it ran and waited for, so that a run on more cores tells what
# it would take on fewer.
phase_names=()
phase_walls=()
phase_cpus=()
phase_current=""

# The CPU time of every child process this shell has waited for so far, in
# clock ticks (the kernel's cutime and cstime of the script's own process).
children_cpu_ticks() {
  awk '{ sub(/^.*\) /, ""); print $14 + $15 }' "/proc/$$/stat"
}

phase_begin() {
  [ -n "$phase_current" ] && phase_end
  phase_current=$1
  phase_start_wall=$(date +%s.%N)
  phase_start_cpu=$(children_cpu_ticks)
}

phase_end() {
  [ -n "$phase_current" ] || return 0
  local now cpu
  now=$(date +%s.%N)
  cpu=$(children_cpu_ticks)
  phase_names+=("$phase_current")
  phase_walls+=("$(awk -v a="$phase_start_wall" -v b="$now" 'BEGIN { printf "%.0f", b - a }')")
  phase_cpus+=("$(((cpu - phase_start_cpu) / $(getconf CLK_TCK)))")
  phase_current=""
}

# A job that ran beside the phases (not a child of this script): its name,
# end and start times (seconds since the epoch) and its CPU time as bash's
# `times` prints it ("0m12.340s 0m1.000s", user and system). Reported after
# the phases; its CPU seconds count in the total, its wall seconds do not.
beside_names=()
beside_walls=()
beside_cpus=()
phase_beside() {
  local cpu
  cpu=$(awk '{ n = 0; for (i = 1; i <= 2; i++) { split($i, t, /[ms]/); n += t[1] * 60 + t[2] } printf "%.0f", n }' \
    <<<"${4:-0m0s 0m0s}")
  beside_names+=("$1")
  beside_walls+=("$(($2 - $3))")
  beside_cpus+=("$cpu")
}

# Jobs beside the phases. beside_start NAME COMMAND...: runs the command in a
# session of its own (so that a run that ends early stops all it started, see
# beside_stop_all), at the run's priority, sharing the cores with it.
# beside_wait NAME waits for it, prints what it printed and returns its
# status; its times are reported as "NAME, beside". The job is not this
# script's child: the CPU time of a child counts in the phase that reaps it,
# wherever that is, so it reports its own.
declare -A beside_dirs=() beside_pids=() beside_starts=()
beside_start() {
  local name=$1 dir i
  shift
  dir=$(mktemp -d)
  beside_dirs[$name]=$dir
  beside_starts[$name]=$(date +%s)
  (setsid bash -c 'dir=$1
    shift
    echo $$ >"$dir/pid"
    rc=0
    "$@" >"$dir/log" 2>&1 || rc=$?
    times >"$dir/cpu"
    echo "$rc" >"$dir/rc"' _ "$dir" "$@" </dev/null &)
  # A loaded machine may take a while to start it: without its id, the job
  # could not be stopped with the run.
  for i in $(seq 1 1200); do
    [ -s "$dir/pid" ] && break
    sleep 0.05
  done
  if [ ! -s "$dir/pid" ]; then
    echo "test: $name did not start within a minute" >&2
    return 1
  fi
  beside_pids[$name]=$(cat "$dir/pid")
}

beside_wait() {
  local name=$1 dir=${beside_dirs[$1]} pid=${beside_pids[$1]} rc
  while [ ! -s "$dir/rc" ] && kill -0 "$pid" 2>/dev/null; do
    sleep 1
  done
  if [ ! -s "$dir/rc" ]; then
    rc="ended without a status"
    # What its shell started may still run: the whole session goes.
    kill -- "-$pid" 2>/dev/null || true
  else
    rc=$(cat "$dir/rc")
  fi
  cat "$dir/log"
  phase_beside "$name, beside" "$(stat -c %Y "$dir/rc" 2>/dev/null || date +%s)" "${beside_starts[$name]}" \
    "$(sed -n 2p "$dir/cpu" 2>/dev/null)"
  unset "beside_pids[$name]" "beside_dirs[$name]"
  rm -rf "$dir"
  if [ "$rc" != 0 ]; then
    echo "test: $name ended with status $rc"
    return 1
  fi
}

# beside_stop_all: stops the jobs not waited for, with all they started.
beside_stop_all() {
  local name
  for name in "${!beside_pids[@]}"; do
    kill -- "-${beside_pids[$name]}" 2>/dev/null || true
    rm -rf "${beside_dirs[$name]}"
  done
  beside_pids=()
  beside_dirs=()
}

phase_reported=false
phase_report() {
  phase_end
  if $phase_reported || [ ${#phase_names[@]} -eq 0 ]; then
    return 0
  fi
  phase_reported=true
  local i wall=0 cpu=0
  echo "test: times (wall s, CPU s):"
  for i in "${!phase_names[@]}"; do
    printf 'test:   %-22s %6s %7s\n' "${phase_names[$i]}" "${phase_walls[$i]}" "${phase_cpus[$i]}"
    wall=$((wall + phase_walls[i]))
    cpu=$((cpu + phase_cpus[i]))
  done
  for i in "${!beside_names[@]}"; do
    printf 'test:   %-22s %6s %7s\n' "${beside_names[$i]}" "(${beside_walls[$i]})" "${beside_cpus[$i]}"
    cpu=$((cpu + beside_cpus[i]))
  done
  printf 'test:   %-22s %6s %7s\n' "total" "$wall" "$cpu"
}

# The number of lines in a build directory's ninja log (0 before its first build).
ninja_log_lines() {
  if [ -f "$1/.ninja_log" ]; then wc -l <"$1/.ninja_log"; else echo 0; fi
}

# Line tables only for the debug information of the builds: enough for the
# sanitizers' and debuggers' stack traces with files and lines, and a fifth
# less compile time than full debug information (the Windows build does the
# same). scripts/run and scripts/test build build/ alike, so each finds what
# the other compiled in the compiler cache.
line_tables=(-DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"
  -DCMAKE_C_FLAGS_DEBUG="-g1" -DCMAKE_CXX_FLAGS_DEBUG="-g1")

# use_compiler_cache: every build of the run goes through ccache, when it is
# installed (scripts/setup installs it), with one cache kept beside the
# Windows dependencies' cache. Entries are keyed by the preprocessed source
# and the compiler's command line with paths made relative to the clone, so a
# fresh clone at any path reuses what an earlier run compiled; a change
# recompiles only what it touches. KAVRIN_CCACHE=0 builds without it.
# The test programs' precompiled header (cmake/kavrin.cmake) stays on with
# the cache: ccache stores it and finds both it and the files that use it
# from any clone. clang's comes out alike in every clone. g++'s never does;
# beside it lies a checksum of what it is made from (cmake/gcc-test-pch),
# which ccache hashes in its place (pch_external_checksum, below).
test_pch=(-DKAVRIN_TEST_PCH=ON)
clang_test_pch=(-DKAVRIN_TEST_PCH=ON)
use_compiler_cache() {
  if [ "${KAVRIN_CCACHE:-1}" = 0 ] || ! command -v ccache >/dev/null; then
    return 0
  fi
  export CCACHE_DIR=${KAVRIN_CCACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/kavrin/ccache}
  export CCACHE_BASEDIR=$ROOT CCACHE_NOHASHDIR=1
  # The build maps this clone's path out of __FILE__; the option itself names
  # the path, so it stays out of the key (the preprocessed source, which the
  # key covers, shows what it did).
  export CCACHE_IGNOREOPTIONS="-fmacro-prefix-map=*"
  export CCACHE_MAXSIZE=${KAVRIN_CCACHE_SIZE:-12G}
  # Not in depend mode, which would save a cold cache the preprocessor's run
  # (about 3% of a compile): that mode keys entries by the source's own
  # bytes, and a unity batch's source names the clone's absolute paths, so
  # no other clone would ever find them; the preprocessed source has its
  # paths made relative.
  export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache
  # A precompiled header is cached, and so are the files that use it, only
  # with these two: the header's macros are in the header itself, and no
  # file of the project uses __DATE__ or __TIME__.
  export CCACHE_SLOPPINESS=pch_defines,time_macros
  # A file that uses g++'s header is keyed by the header's .gch.sum.
  export CCACHE_PCH_EXTSUM=1
  mkdir -p "$CCACHE_DIR"
  ccache --zero-stats >/dev/null
}

# cache_report: the compiler cache's hits and misses in this run.
cache_reported=false
cache_report() {
  if $cache_reported || [ -z "${CCACHE_DIR:-}" ]; then
    return 0
  fi
  cache_reported=true
  ccache --print-stats 2>/dev/null | awk -F'\t' '
    $1 == "direct_cache_hit" || $1 == "preprocessed_cache_hit" { hits += $2 }
    $1 == "cache_miss" { misses += $2 }
    END { printf "test: compiler cache: %d hits, %d misses\n", hits, misses }'
}

# ninja_summary <build dir> <log lines before the build>: what the build's
# compile and link steps took in all (from ninja's own log) and its slowest
# steps, so that a run's output shows where the time goes.
ninja_summary() {
  local dir=$1 before=$2 steps
  [ -f "$dir/.ninja_log" ] || return 0
  steps=$(tail -n +"$((before + 1))" "$dir/.ninja_log" | awk '!/^#/ && NF >= 4 { print $2 - $1, $4 }' | sort -rn)
  [ -n "$steps" ] || return 0
  echo "$steps" | awk -v dir="$(basename "$dir")" '{ sum += $1 } END {
    printf "test: %s: %d steps, %.0f s of step time; the slowest:\n", dir, NR, sum / 1000 }'
  # awk reads all it is given: head would stop early and fail the pipe.
  echo "$steps" | awk 'NR <= 8 { printf "test:   %6.1f s %s\n", $1 / 1000, $2 }'
}

# ninja_build <build dir> [targets...]: builds, then summarises the build.
ninja_build() {
  local dir=$1
  shift
  local before rc=0
  before=$(ninja_log_lines "$dir")
  ninja -C "$dir" -j "$(jobs_count)" "$@" || rc=$?
  ninja_summary "$dir" "$before"
  return "$rc"
}

# A build folder made with another compiler than $CXX names starts again:
# CMake keeps the compiler it first found.
forget_other_compiler() {
  local dir=$1
  [ -n "${CXX:-}" ] && [ -f "$dir/CMakeCache.txt" ] || return 0
  grep -q "^CMAKE_CXX_COMPILER:[A-Z]*=.*/$CXX\$" "$dir/CMakeCache.txt" && return 0
  echo "build: $dir was configured with another compiler; configuring it again with $CXX"
  rm -rf "$dir/CMakeCache.txt" "$dir/CMakeFiles" "$dir/build.ninja"
}

# configure_build <build dir> [cmake args...]: configures once, then builds.
configure_build() {
  local dir=$1
  shift
  forget_other_compiler "$dir"
  if [ ! -f "$dir/build.ninja" ]; then
    cmake -S "$ROOT" -B "$dir" -G Ninja "$@"
  else
    cmake "$dir" "$@" >/dev/null
  fi
  ninja_build "$dir"
}

# Disk space. A run that fills the disk fails late and takes others' work on
# the same disk with it: its free space is told at the start and at the end,
# and a loud warning comes first when it is short.
disk_dir=""
disk_free_gb() {
  df -Pk "$1" | awk 'NR == 2 { printf "%.1f", $4 / 1048576 }'
}

# disk_check <dir> <GB the run needs> <what run>
disk_check() {
  disk_dir=$1
  local free
  free=$(disk_free_gb "$disk_dir")
  echo "test: $free GB free on $disk_dir"
  if awk -v f="$free" -v n="$2" 'BEGIN { exit !(f < n) }'; then
    echo "test: WARNING: only $free GB free on $disk_dir; $3 needs about $2 GB"
  fi
}

disk_reported=false
disk_report() {
  if $disk_reported || [ -z "$disk_dir" ]; then
    return 0
  fi
  disk_reported=true
  local dir used=""
  for dir in "$disk_dir"/build*; do
    [ -d "$dir" ] && used+=" $(basename "$dir") $(du -sh "$dir" 2>/dev/null | cut -f1),"
  done
  echo "test: $(disk_free_gb "$disk_dir") GB free on $disk_dir;${used:- no build folders}" | sed 's/,$//'
}

# ci_drop_objects <build dir>: in CI (CI=true), a finished build's object
# files and static libraries go, so that the next build has their room; the
# programs and the test logs stay for a look after a failure.
ci_drop_objects() {
  [ "${CI:-}" = true ] && [ -d "$1" ] || return 0
  find "$1" -type f \( -name '*.o' -o -name '*.obj' -o -name '*.a' -o -name '*.gch' -o -name '*.pch' \) -delete
}

# Background services, each stopped by its process id when the script ends.
service_pids=()
stop_services() {
  local pid
  for pid in "${service_pids[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${service_pids[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  service_pids=()
}

# start_xvfb: a private X server on a free display; exports DISPLAY.
start_xvfb() {
  local fdfile
  fdfile=$(mktemp)
  Xvfb -displayfd 9 -noreset -nolisten tcp -screen 0 1920x1080x24 9>"$fdfile" >/dev/null 2>&1 &
  service_pids+=($!)
  local i
  for i in $(seq 1 100); do
    if [ -s "$fdfile" ]; then
      break
    fi
    sleep 0.1
  done
  if [ ! -s "$fdfile" ]; then
    echo "Xvfb did not start" >&2
    rm -f "$fdfile"
    return 1
  fi
  export DISPLAY=":$(head -n1 "$fdfile")"
  rm -f "$fdfile"
  echo "test: Xvfb on $DISPLAY"
}

# start_session_bus: a private D-Bus session bus; exports DBUS_SESSION_BUS_ADDRESS.
start_session_bus() {
  local out
  out=$(dbus-daemon --session --fork --print-address=1 --print-pid=1)
  export DBUS_SESSION_BUS_ADDRESS=$(echo "$out" | sed -n 1p)
  service_pids+=("$(echo "$out" | sed -n 2p)")
  echo "test: session bus at $DBUS_SESSION_BUS_ADDRESS"
}
