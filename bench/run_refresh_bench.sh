#!/bin/bash
# Times one refresh through each query engine against a real Murmur.
#
# Starts murmurd on loopback with the test fixture (tests/murmur), adds 100
# channels nested three levels deep and logs 50 Mumble users into them, runs
# <build>/bench/refresh_bench with the Murmur's endpoint and secret in
# SKARVELL_BENCH_ICE / SKARVELL_BENCH_SECRET, and stops Murmur again.
#
#   bash bench/run_refresh_bench.sh [benchmark options...]
#
# The build folder is $SKARVELL_BUILD_DIR, else build/ (built beforehand:
# cmake -S . -B build && make -C build refresh_bench). Options go to the
# benchmark, e.g. --benchmark_repetitions=5.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${SKARVELL_BUILD_DIR:-$ROOT/build}
BENCH=$BUILD/bench/refresh_bench
if [ ! -x "$BENCH" ]; then
  echo "$BENCH is not built: cmake -S . -B build && make -C build refresh_bench" >&2
  exit 2
fi

exec /usr/bin/python3 - "$ROOT" "$BENCH" "$@" <<'EOF'
import os
import subprocess
import sys
import time

root, bench, args = sys.argv[1], sys.argv[2], sys.argv[3:]
sys.path.insert(0, os.path.join(root, "tests", "murmur"))
from murmurfixture import MurmurServer

CHANNELS, USERS = 100, 50

with MurmurServer(users=USERS + 10) as m:
    started = time.monotonic()
    # 4 top-level channels, 4 below each, 5 below each of those: 100.
    channels = []
    for a in range(4):
        top = m.add_channel("Area %d \u00e6" % a, 0, description="Top level %d" % a)
        channels.append(top)
        for b in range(4):
            mid = m.add_channel("Room %d.%d" % (a, b), top, position=b)
            channels.append(mid)
            for c in range(5):
                channels.append(m.add_channel("Table %d.%d.%d \"x\"" % (a, b, c), mid))
    assert len(channels) == CHANNELS
    for i in range(USERS):
        m.connect_user("player %02d \u00f8" % i, channel_id=channels[(i * 7) % CHANNELS],
                       self_mute=i % 3 == 0, tcp_ping_avg=10.0 + i, udp_ping_avg=5.0 + i)
    assert len(m.users()) == USERS
    print("Murmur %s on %s: %d channels, %d users (set up in %.1f s)"
          % (m.version()[3], m.ice_endpoint, len(m.channels()) - 1, len(m.users()),
             time.monotonic() - started), flush=True)

    env = dict(os.environ, SKARVELL_BENCH_ICE=m.ice_endpoint, SKARVELL_BENCH_SECRET=m.secret)
    code = subprocess.run([bench] + args, env=env, stdin=subprocess.DEVNULL).returncode
sys.exit(code)
EOF
