"""The daemon with its engine of our own against a fake Ice peer that plays
what a real Murmur cannot be made to send: a channel list whose repeated ids
would multiply its tree, a channel chain deeper than the engine follows, and
messages that declare 2 GiB and then keep streaming.

Each must end in error documents, served at once, while the daemon's peak
resident memory (VmHWM) stays near where it was after a sane refresh; the
next sane reply is then served as usual. Outside the sanitizer build the
daemon runs under an address-space limit, so that a daemon which does build
the tree or take in the stream fails here instead of eating the machine.
"""
import json
import os
import socket
import struct
import subprocess
import threading
import time
import xml.etree.ElementTree as ET

import pytest

from conftest import Daemon, daemon_conf, loopback_listener, next_second, read_exactly, read_to_end, request

SANITIZED = os.environ.get("SKARVELL_SANITIZED") == "1"
ADDRESS_SPACE_LIMIT = 1 << 30
# How far the daemon's peak resident memory may rise above its level after
# a sane refresh.
PEAK_RISE_LIMIT = 4 << 20

TOO_LARGE = "ICE message size of 2147483648 bytes exceeds the limit of 67108864 bytes."
TOO_DEEP = "The channel tree nests deeper than 512 levels."
REPEATED = ("The channel list repeats channel ids so often that the tree would grow "
            "past 4 times the size of the channel and user lists.")


# ------------------------------------------------- Ice 1.0 wire values ---

def size(n):
    return bytes([n]) if n < 255 else b"\xff" + struct.pack("<i", n)


def string(text):
    data = text.encode()
    return size(len(data)) + data


def i32(value):
    return struct.pack("<i", value)


def boolean(value):
    return b"\x01" if value else b"\x00"


def header(message_type, message_size):
    return b"IceP\x01\x00\x01\x00" + bytes([message_type, 0]) + struct.pack("<I", message_size)


VALIDATE = header(3, 14)


def reply(request_id, values):
    body = struct.pack("<IBI", request_id, 0, 6 + len(values)) + b"\x01\x00" + values
    return header(2, 14 + len(body)) + body


def string_map(entries):
    return size(len(entries)) + b"".join(string(k) + string(v) for k, v in entries.items())


def channel_map(entries):
    """Murmur's ChannelMap from (id, name, parent) triples."""
    out = [size(len(entries))]
    for key, (cid, name, parent) in enumerate(entries):
        out.append(i32(key) + i32(cid) + string(name) + i32(parent) + size(0) + string("") + boolean(False) + i32(0))
    return b"".join(out)


def user_map(entries, comment=""):
    """Murmur's UserMap of a 1.2.4 server from (session, name, channel);
    every user carries `comment`."""
    texts = b"".join(string(s) for s in ("1.2.4", "Linux", "6.1", "", "", comment))
    tail = size(0) + boolean(False) + i32(0) + struct.pack("<ff", 0.0, 0.0)
    out = [size(len(entries))]
    for session, name, channel in entries:
        out.append(i32(session) + i32(session) + i32(-1) + boolean(False) * 7 + i32(channel) + string(name) +
                   i32(60) + i32(0) + i32(0x010204) + texts + tail)
    return b"".join(out)


def booted_servers(port):
    endpoint = string("127.0.0.1") + i32(port) + i32(-1) + boolean(False)
    proxy = string("1") + string("s") + size(0) + b"\x00" + boolean(False) + size(1)
    proxy += struct.pack("<hI", 1, 6 + len(endpoint)) + b"\x01\x00" + endpoint
    return size(1) + proxy


SANE_CHANNELS = [(0, "Root", -1), (1, "Lobby", 0), (2, "Inner", 1)]
SANE_USERS = [(1, "alice", 1), (2, "bob", 2)]


def doubling(levels):
    """A root and `levels` levels, each two channels that share one id and
    name the level above as parent: 2^levels nodes at the bottom."""
    entries = [(0, "Root", -1)]
    for level in range(1, levels + 1):
        entries += [(level, "L%d" % level, level - 1)] * 2
    return entries


def chain(length):
    return [(cid, "c%d" % cid, cid - 1) for cid in range(length)]


def stream_for(seconds):
    """An answer step: zeros as fast as the connection takes them, until
    `seconds` have passed or the daemon has closed the connection."""
    def run(conn):
        chunk = bytes(65536)
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            conn.sendall(chunk)
    return run


class FakeMurmur:
    """Ice protocol on loopback, one thread per connection: greets with
    `greeting`, then answers each request by its operation name with the
    steps of `answers[operation](request_id)` (bytes to send, or a function
    of the connection). The defaults answer like a Murmur 1.2.4 with one
    booted server."""

    def __init__(self):
        self.listener, self.port = loopback_listener(8, 0.1)
        self.endpoint = "tcp -h 127.0.0.1 -p %d" % self.port
        self.stopped = False
        self.sane()
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def sane(self, channels=SANE_CHANNELS, users=SANE_USERS, comment=""):
        self.greeting = [VALIDATE]
        values = {
            "ice_isA": boolean(True),
            "getVersion": i32(1) + i32(2) + i32(4) + string("1.2.4"),
            "getBootedServers": booted_servers(self.port),
            "getDefaultConf": string_map({"port": "64738", "users": "100", "registername": ""}),
            "getAllConf": string_map({"registername": "Fake"}),
            "getChannels": channel_map(channels),
            "getUsers": user_map(users, comment),
        }
        self.answers = {op: (lambda v: lambda rid: [reply(rid, v)])(v) for op, v in values.items()}

    def _accept(self):
        while not self.stopped:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                continue
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    @staticmethod
    def _send(conn, steps):
        for step in steps:
            if callable(step):
                step(conn)
            else:
                conn.sendall(step)

    def _serve(self, conn):
        with conn:
            conn.settimeout(10)
            try:
                self._send(conn, self.greeting)
                while True:
                    head = read_exactly(conn, 14)
                    if head is None:
                        return
                    body = read_exactly(conn, struct.unpack_from("<I", head, 10)[0] - 14)
                    request_id = struct.unpack_from("<I", body, 0)[0]
                    at = 4
                    for _ in range(2):              # identity name and category
                        at += 1 + body[at]
                    at += 1                         # no facet
                    operation = body[at + 1:at + 1 + body[at]].decode()
                    self._send(conn, self.answers[operation](request_id))
            except OSError:
                return

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stopped = True
        self.thread.join(5)
        self.listener.close()


# ---------------------------------------------------------------- tests ---

def peak_rss(pid):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmHWM for %d" % pid)


def xml_error(raw):
    lint = subprocess.run(["xmllint", "--noout", "-"], input=raw, capture_output=True)
    assert lint.returncode == 0 and not lint.stderr, lint.stderr
    root = ET.fromstring(raw)
    assert root.tag == "server"
    assert root.find("channel") is None
    return root.find("x_skarvell_error").text


def hostile_reply(operation, steps):
    def make(murmur):
        murmur.answers[operation] = lambda rid: steps
    return make


def hostile_channels(entries):
    def make(murmur):
        murmur.sane(channels=entries)
    return make


def hostile_greeting(steps):
    def make(murmur):
        murmur.greeting = steps
    return make


CASES = [
    ("repeated ids, 24 doubling levels", hostile_channels(doubling(24)),
     'Server::getTree() failed. Error: "Unable to assemble channel tree. Error: %s".' % REPEATED),
    ("a chain of 2,000 channels", hostile_channels(chain(2000)),
     'Server::getTree() failed. Error: "Unable to assemble channel tree. Error: %s".' % TOO_DEEP),
    ("a reply declaring 2 GiB", hostile_reply("getChannels", [header(2, 1 << 31), stream_for(2.5)]),
     'Server::getTree() failed. Error: "Unable to obtain channel listing. Error: Unable to read '
     'Server::getChannels() result. Error: %s".' % TOO_LARGE),
    ("a validation declaring 2 GiB", hostile_greeting([header(3, 1 << 31), stream_for(2.5)]),
     'Cannot connect to Murmur. Error: "Unable to validate ICE validation. Error: %s".' % TOO_LARGE),
]


@pytest.mark.parametrize("make_hostile,error", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_hostile_peer_gets_error_documents_at_once(make_hostile, error):
    with FakeMurmur() as murmur:
        text, port = daemon_conf(ice=murmur.endpoint)
        prefix = None if SANITIZED else ["prlimit", "--as=%d" % ADDRESS_SPACE_LIMIT]
        with Daemon(text, command_prefix=prefix) as daemon:
            daemon.wait_running()
            sane = json.loads(request(port, b"json"))
            assert sane["root"]["channels"][0]["name"] == "Lobby", sane
            settled = peak_rss(daemon.proc.pid)

            next_second()
            make_hostile(murmur)
            start = time.monotonic()
            raw = request(port, b"xml")
            elapsed = time.monotonic() - start
            doc = json.loads(request(port, b"json"))   # the same refresh's other document
            peak = peak_rss(daemon.proc.pid)
            print("served in %.3f s; peak RSS %d KiB, %d KiB after a sane refresh"
                  % (elapsed, peak // 1024, settled // 1024))
            assert xml_error(raw) == error
            assert doc["x_skarvell_error"] == error and "root" not in doc
            assert elapsed < 1.5
            if not SANITIZED:
                assert peak - settled < PEAK_RISE_LIMIT

            next_second()
            murmur.sane()
            again = json.loads(request(port, b"json"))
            assert "x_skarvell_error" not in again
            assert again["root"]["channels"][0]["channels"][0]["users"][0]["name"] == "bob"
            assert daemon.proc.poll() is None


# ------------------------------------------------------ out of memory ---

DEEP_USERS = "users at the bottom of a 512-level chain"
MEMORY_CASES = [
    # (name, channels, users, comment, address-space limit, error)
    ("50,000 users with 1 KB comments, the tree assembled beyond memory",
     SANE_CHANNELS, [(s, "u%d" % s, 1) for s in range(1, 50001)], "c" * 1024, 128 << 20,
     'Server::getTree() failed. Error: "Out of memory.".'),
    ("20,000 " + DEEP_USERS + ", rendered beyond memory",
     chain(512), [(s, "u%d" % s, 511) for s in range(1, 20001)], "", 256 << 20,
     'Unable to render the documents. Error: "Out of memory.".'),
    ("12,000 " + DEEP_USERS + ", rendered past the document size limit",
     chain(512), [(s, "u%d" % s, 511) for s in range(1, 12001)], "", None,
     'Unable to render the documents. Error: "The JSON document would be larger than 268435456 bytes.".'),
]


@pytest.mark.parametrize("channels,users,comment,limit,error", [c[1:] for c in MEMORY_CASES],
                         ids=[c[0] for c in MEMORY_CASES])
def test_refresh_beyond_memory_fails_alone(channels, users, comment, limit, error):
    """A reply whose tree does not fit the daemon's memory, or whose
    documents would (each line of a user indented by its depth), fails the
    refresh like any other error: error documents at once, the daemon and
    its clients stay, and the next sane reply is served."""
    if limit is not None and SANITIZED:
        pytest.skip("the sanitizers' shadow memory does not fit an address-space limit")
    with FakeMurmur() as murmur:
        text, port = daemon_conf(ice=murmur.endpoint)
        prefix = None if limit is None else ["prlimit", "--as=%d" % limit]
        with Daemon(text, command_prefix=prefix) as daemon:
            daemon.wait_running()
            assert "x_skarvell_error" not in json.loads(request(port, b"json"))
            next_second()
            murmur.sane(channels=channels, users=users, comment=comment)
            with socket.create_connection(("127.0.0.1", port), timeout=15) as waiting:
                began = time.time()
                start = time.monotonic()
                raw = request(port, b"xml")
                elapsed = time.monotonic() - start
                doc = json.loads(request(port, b"json"))
                print("error documents in %.2f s; peak RSS %d MiB" % (elapsed, peak_rss(daemon.proc.pid) >> 20))
                assert xml_error(raw) == error
                assert doc["x_skarvell_error"] == error and doc["x_skarvell_server_version"] == "1.2.4"
                # At once: well within the 9 s or more that the waiting
                # client is kept (about 1.5 s in the sanitized build on a
                # fast machine).
                assert elapsed < 8

                # the client that waited all along is served from the next
                # sane refresh, once the clock has left the second in which
                # the failed one began
                murmur.sane()
                if int(time.time()) <= int(began) + 1:
                    next_second()
                waiting.sendall(b"json")
                again = json.loads(read_to_end(waiting))
            assert again["root"]["channels"][0]["channels"][0]["users"][0]["name"] == "bob"
            log = daemon.log()
            assert [line for line in log if line.startswith("Queried murmur again.")][-1] == \
                "Queried murmur again. The result was successful."
            assert not [line for line in log if "out of memory" in line]
            assert daemon.proc.poll() is None
