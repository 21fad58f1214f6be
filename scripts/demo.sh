#!/bin/bash
# The daemon's main job, end to end on this machine: installs what is needed,
# builds, starts a local Murmur on loopback with its Ice interface enabled and
# a few channels and users, starts skarvell beside it, and shows what a
# channel-viewer client gets for "xml" and for "json".
#
# To serve an existing Murmur instead, give skarvell that Murmur's own ini
# file (with its "ice=" line uncommented) or a file of your own:
#   ice="tcp -h 127.0.0.1 -p 6502"
#   skarvell_icesecret=<Murmur's icesecretread>
#   skarvell_port=27800
#   skarvell_mumble_url=mumble://example.org/
# and run: build/skarvell -conf /path/to/that.ini
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target skarvell test_skarvell-static tindrel

WORK=$(mktemp -d)
MURMUR_PID=""
SKARVELL_PID=""
cleanup() {
  [ -n "$SKARVELL_PID" ] && kill "$SKARVELL_PID" 2>/dev/null || true
  [ -n "$MURMUR_PID" ] && kill "$MURMUR_PID" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
ICE_PORT=$(free_port)
PORT=${SKARVELL_DEMO_PORT:-$(free_port)}

echo "== starting Murmur with a few channels and users"
/usr/bin/python3 tests/murmur/murmurfixture.py serve --demo --ice-port "$ICE_PORT" --secret demo-secret \
  > "$WORK/murmur.out" 2>&1 &
MURMUR_PID=$!
for _ in $(seq 1 100); do
  grep -q "Murmur is running" "$WORK/murmur.out" 2>/dev/null && break
  sleep 0.1
done
cat "$WORK/murmur.out"
build/tindrel 127.0.0.1 "$ICE_PORT"

cat > "$WORK/skarvell.ini" <<INI
ice="tcp -h 127.0.0.1 -p $ICE_PORT"
skarvell_icesecret=demo-secret
skarvell_ip=127.0.0.1
skarvell_port=$PORT
skarvell_mumble_url=mumble://127.0.0.1/
INI

echo "== starting skarvell"
build/skarvell -conf "$WORK/skarvell.ini" > "$WORK/skarvell.log" 2>&1 &
SKARVELL_PID=$!
for _ in $(seq 1 100); do
  grep -q "Server is running" "$WORK/skarvell.log" 2>/dev/null && break
  sleep 0.1
done
build/test_skarvell-static 127.0.0.1 "$PORT"

ask() {
  /usr/bin/python3 - "$PORT" "$1" <<'PY'
import socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
s.sendall(sys.argv[2].encode())
data = b""
while True:
    chunk = s.recv(65536)
    if not chunk:
        break
    data += chunk
sys.stdout.write(data.decode())
PY
}

echo "== a client asks: xml"
ask xml
echo "== a client asks: json"
ask json
echo
echo "== skarvell's log"
cat "$WORK/skarvell.log"
