# Shared helpers for the scripts; sourced, not run.
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
jobs=$(nproc 2>/dev/null || echo 2)

# configure_build DIR [cmake args...]: configure, then build everything.
# With BUILD_TARGETS set (space-separated), builds only those targets.
configure_build() {
  local dir=$1
  shift
  cmake -S "$root" -B "$root/$dir" -G Ninja "$@" >/dev/null || return 1
  if [[ -n "${BUILD_TARGETS:-}" ]]; then
    # shellcheck disable=SC2086
    cmake --build "$root/$dir" -j "$jobs" --target $BUILD_TARGETS
  else
    cmake --build "$root/$dir" -j "$jobs"
  fi
}

# start_xvfb WIDTHxHEIGHT: starts a private Xvfb on a free display number and
# sets XVFB_PID and DISPLAY.
start_xvfb() {
  local size=${1:-1280x800}
  local fifo
  fifo=$(mktemp -u)
  mkfifo "$fifo"
  Xvfb -displayfd 3 -screen 0 "${size}x24" -nolisten tcp +extension RANDR 3>"$fifo" 2>/dev/null &
  XVFB_PID=$!
  local number
  read -r number <"$fifo"
  rm -f "$fifo"
  export DISPLAY=":$number"
}

# start_relay BINARY: starts the relay on a free loopback port with a registry
# under the user's data folder; sets RELAY_PID and VELTROK_WS_BASE.
start_relay() {
  local bin=$1 db=$2
  local log
  log=$(mktemp)
  "$bin" --listen 127.0.0.1:0 --db "$db" 2>"$log" &
  RELAY_PID=$!
  local port=""
  for _ in $(seq 1 100); do
    port=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$log" | head -n 1)
    [[ -n "$port" ]] && break
    sleep 0.1
  done
  if [[ -z "$port" ]]; then
    echo "relay did not start:" >&2
    cat "$log" >&2
    return 1
  fi
  ( tail -n +1 -f "$log" --pid "$RELAY_PID" >&2 & )
  export VELTROK_WS_BASE="ws://127.0.0.1:$port"
}
