#!/bin/bash
# How fast each build reads a long stream on loopback: the bare loop of a
# select before each receive of at most 4096 bytes, and the timed read that
# the engine reads Murmur's replies with (bench/recvrate.cpp). Under wine
# this tells how large a reply the Windows build reads within its 2 s on
# this machine.
#
#   bash bench/run_recvrate.sh [MEGABYTES] [RUNS]     (default 20 MB, 3 runs)
#
# The builds are $SKARVELL_BUILD_DIR (else build/) and build-win/, built
# beforehand (scripts/test.sh builds both); the wine prefix is the one that
# scripts/wine-env.sh makes in build-win/wine-prefix.
# wine is at its slowest on an idle machine: most of a pass is spent waking
# the wine server on another core. Run it with the machine otherwise idle.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${SKARVELL_BUILD_DIR:-$ROOT/build}
WIN_BUILD=$ROOT/build-win
MEGABYTES=${1:-20}
RUNS=${2:-3}
BYTES=$((MEGABYTES * 1000000))

for program in "$BUILD/bench/recvrate" "$WIN_BUILD/bench/recvrate.exe"; do
  if [ ! -f "$program" ]; then
    echo "$program is not built (bash scripts/test.sh builds it)" >&2
    exit 2
  fi
done
eval "$("$ROOT/scripts/wine-env.sh" "$WIN_BUILD/wine-prefix")"

# The peer: sends BYTES bytes to every connection, then closes it.
PORT_FILE=$(mktemp)
trap 'kill $PEER 2>/dev/null || true; rm -f "$PORT_FILE"' EXIT
/usr/bin/python3 - "$BYTES" "$PORT_FILE" <<'EOF' &
import socket, sys, threading
count, port_file = int(sys.argv[1]), sys.argv[2]
chunk = bytes(range(256)) * 4096
listener = socket.create_server(("127.0.0.1", 0))
with open(port_file, "w") as f:
    f.write(str(listener.getsockname()[1]))
def serve(conn):
    with conn:
        left = count
        while left:
            sent = conn.send(memoryview(chunk)[:min(left, len(chunk))])
            left -= sent
while True:
    threading.Thread(target=serve, args=(listener.accept()[0],), daemon=True).start()
EOF
PEER=$!
while [ ! -s "$PORT_FILE" ]; do sleep 0.05; done
PORT=$(cat "$PORT_FILE")

# Start the wine server and its services before the first timed run.
"$SKARVELL_WINE" "$WIN_BUILD/bench/recvrate.exe" >/dev/null 2>&1 || true

for mode in bare timed; do
  for build in linux windows; do
    for _ in $(seq "$RUNS"); do
      if [ $build = linux ]; then
        line=$("$BUILD/bench/recvrate" 127.0.0.1 "$PORT" "$BYTES" $mode)
      else
        line=$("$SKARVELL_WINE" "$WIN_BUILD/bench/recvrate.exe" 127.0.0.1 "$PORT" "$BYTES" $mode | tr -d '\r')
      fi
      echo "$build: $line"
    done
  done
done
