#!/usr/bin/python3
"""Sizes of Murmur's replies to the calls of both query engines, for a large
Murmur: how close a real server comes to the engines' 64 MiB message cap.

Starts murmurd on loopback with the test fixture (tests/murmur), adds
--channels channels with descriptions of --desc-min to --desc-max bytes (100
top-level channels with the rest spread below them), then logs in real
Mumble users in steps up to --users and, before the first user and after
each step, prints the whole size in bytes of Murmur's reply message to
getTree (Ice encoding 1.1 and 1.0), getChannels, getUsers, getAllConf and
getDefaultConf with the time Murmur took for it, and the time of one
enginedump run per engine (tests/tools/enginedump: a refresh and its JSON
dump). Per user it prints the growth between two steps; per channel, at
the end, the sizes before the first user divided by the channels.

    /usr/bin/python3 bench/murmur_reply_sizes.py --channels 10000 --users 1000

The build folder is $SKARVELL_BUILD_DIR, else build/ (enginedump built).
Run it by hand: 10,000 channels take about a minute to add, and each user
receives every channel when logging in.
"""
import argparse
import concurrent.futures
import os
import subprocess
import sys
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "murmur"))
import Ice  # noqa: E402
from murmurfixture import MurmurServer  # noqa: E402

BUILD = os.environ.get("SKARVELL_BUILD_DIR", os.path.join(ROOT, "build"))
ENGINEDUMP = os.path.join(BUILD, "tests", "tools", "enginedump")
# A reply message: 14-byte header, request id, reply status, then the
# encapsulation that ice_invoke hands back whole.
REPLY_HEAD = 14 + 4 + 1
# (object, operation, encoding, label): the raw engine speaks encoding 1.0,
# the Ice runtime engine 1.1, which encodes the classes of getTree otherwise.
CALLS = (("server", "getTree", Ice.Encoding_1_1, "getTree (Ice runtime engine)"),
         ("server", "getTree", Ice.Encoding_1_0, "getTree in encoding 1.0"),
         ("server", "getChannels", Ice.Encoding_1_0, "getChannels (raw engine)"),
         ("server", "getUsers", Ice.Encoding_1_0, "getUsers (raw engine)"),
         ("server", "getAllConf", Ice.Encoding_1_0, "getAllConf (both)"),
         ("meta", "getDefaultConf", Ice.Encoding_1_0, "getDefaultConf (both)"))


def reply_sizes(m):
    proxies = {"server": m.server().ice_invocationTimeout(60000),
               "meta": m.meta(timeout=60000)}
    sizes = {}
    for target, operation, encoding, label in CALLS:
        start = time.monotonic()
        ok, out = proxies[target].ice_encodingVersion(encoding).ice_invoke(
            operation, Ice.OperationMode.Idempotent, b"")
        assert ok, operation
        sizes[label] = (REPLY_HEAD + len(out), time.monotonic() - start)
    return sizes


def engine_seconds(m, engine):
    start = time.monotonic()
    run = subprocess.run([ENGINEDUMP, engine, m.ice_endpoint, m.secret],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
    seconds = time.monotonic() - start
    ok = b'"ok": true' in run.stdout[:200]
    return seconds, ok, run.stdout[:300].decode("utf-8", "replace") if not ok else ""


def report(m, users):
    print("\n-- %d channels, %d users" % (len(m.channels()) - 1, users), flush=True)
    sizes = reply_sizes(m)
    for label, (size, seconds) in sizes.items():
        print("  %-34s %12d bytes  %6.3f s" % (label, size, seconds))
    for engine in ("raw", "ice"):
        seconds, ok, error = engine_seconds(m, engine)
        print("  enginedump %-4s %6.3f s  %s %s" % (engine, seconds, "ok" if ok else "FAILED", error))
    sys.stdout.flush()
    return {label: size for label, (size, _) in sizes.items()}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--channels", type=int, default=10000)
    parser.add_argument("--desc-min", type=int, default=1000)
    parser.add_argument("--desc-max", type=int, default=4000)
    parser.add_argument("--users", type=int, default=1000)
    parser.add_argument("--comment-bytes", type=int, default=0, help="a comment of this size for each user")
    parser.add_argument("--steps", type=int, default=4, help="user counts measured (evenly spaced)")
    parser.add_argument("--login-threads", type=int, default=16)
    args = parser.parse_args()

    with MurmurServer(users=args.users + 10) as m:
        started = time.monotonic()
        span = args.desc_max - args.desc_min + 1
        tops = min(100, args.channels)
        per_top = [args.channels // tops + (1 if i < args.channels % tops else 0) for i in range(tops)]
        channel_ids = []
        for i, count in enumerate(per_top):
            size = args.desc_min + (i * 37) % span
            top = m.add_channel("Area %03d" % i, 0, description=("Area %03d " % i + "x" * size)[:size])
            channel_ids.append(top)
            if count > 1:
                channel_ids += m.add_bulky_channels((count - 1) * size, description_bytes=size, parent_id=top)
        print("%d channels added in %.0f s" % (len(channel_ids), time.monotonic() - started))
        base = report(m, 0)

        pool = concurrent.futures.ThreadPoolExecutor(args.login_threads)
        connected, previous = 0, base
        step_users = [round(args.users * (k + 1) / args.steps) for k in range(args.steps)]
        for target in step_users:
            started = time.monotonic()
            names = ["user %05d" % n for n in range(connected, target)]
            sessions = list(pool.map(lambda name: m.connect_user(name).session, names))
            for n, session in enumerate(sessions):
                comment = ("comment %05d " % (connected + n) + "c" * args.comment_bytes)[:args.comment_bytes]
                m.set_user(session, channel=channel_ids[(connected + n) * 7 % len(channel_ids)],
                           comment=comment or None)
            print("%d users logged in in %.0f s" % (target - connected, time.monotonic() - started))
            sizes = report(m, target)
            for label in sizes:
                print("  %-34s %9.1f bytes per user" % (label, (sizes[label] - previous[label])
                                                        / float(target - connected)))
            connected, previous = target, sizes
        pool.shutdown()
        channels = len(channel_ids)
        print("\nper channel, before any user: " + ", ".join(
            "%s %.1f" % (label, base[label] / float(channels))
            for label in base if label.startswith(("getTree", "getChannels"))))


if __name__ == "__main__":
    main()
