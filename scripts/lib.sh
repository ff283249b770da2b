# Shared pieces of the project's scripts. Source it; do not run it.

repo_root() { cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd; }

jobs_count() { nproc 2>/dev/null || echo 2; }

# configure_build <build dir> [cmake args...]: configures once, then builds.
configure_build() {
  local dir=$1
  shift
  if [ ! -f "$dir/build.ninja" ]; then
    cmake -S "$ROOT" -B "$dir" -G Ninja "$@"
  else
    cmake "$dir" "$@" >/dev/null
  fi
  ninja -C "$dir" -j "$(jobs_count)"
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
