"""The engine of our own (raw Ice protocol) against a real Murmur.

tests/tools/enginedump runs an engine and prints what it learned as JSON; the
fixture reads the same state through the Ice runtime and Murmur's own Slice
definitions, and the two are compared field by field. The same replies,
captured on the way by a recording relay, are then cut and corrupted and fed
to the reply decoders by tests/tools/replyfuzz (from the sanitizer build
when there is one).
"""

import json
import os
import socket
import struct
import subprocess
import sys
import threading

import pytest

from conftest import CHANNEL_FIELDS, USER_COUNTERS, USER_FIELDS, loopback_listener, read_exactly

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "murmur"))
from murmurfixture import MurmurServer, free_port  # noqa: E402

SOURCE_DIR = os.environ.get("SKARVELL_SOURCE_DIR",
                            os.path.abspath(os.path.join(HERE, "..", "..")))
BUILD_DIR = os.environ.get("SKARVELL_BUILD_DIR",
                           os.path.join(SOURCE_DIR, "build"))
ENGINEDUMP = os.path.join(BUILD_DIR, "tests", "tools", "enginedump")

pytestmark = pytest.mark.skipif(
    not os.access(ENGINEDUMP, os.X_OK),
    reason="enginedump is not built (tests/tools/CMakeLists.txt)")

EXCEPTION_TEXT = ("Encountered exception on %s result. Please check that the "
                  "\"ICE secret\" is correct and that the Murmur server "
                  "version is supported.")
REFUSED_TEXT = ("Unable to validate ICE validation. Error: Unable to read ICE "
                "header: \"Cannot read from socket. Socket error: (111): "
                "\"Connection refused \"\".")

PINGS = ("tcpPing", "udpPing")


def dump(kind, endpoint, secret):
    run = subprocess.run([ENGINEDUMP, kind, endpoint, secret],
                         capture_output=True, text=True, timeout=60)
    assert run.stderr == ""
    doc = json.loads(run.stdout)
    assert run.returncode == (0 if doc["ok"] else 1)
    return doc


def as_float32(value):
    """The dump prints 32-bit floats with 9 digits: round back to 32 bits."""
    return struct.unpack("<f", struct.pack("<f", value))[0]


def check_user(got, before, after, where):
    for field in USER_FIELDS:
        assert got[field] == before[field], (where, field)
    for field in USER_COUNTERS:
        low, high = sorted((before[field], after[field]))
        assert low <= got[field] <= high, (where, field)
    for field in PINGS:
        assert as_float32(got[field]) == before[field], (where, field)


def check_channel(got, murmur_channel, where):
    for field in CHANNEL_FIELDS:
        assert got[field] == murmur_channel[field], (where, field)


def check_tree(got, before, after, path="root"):
    """The engine's tree against Murmur's getTree before and after; the
    order of children and users is the engine's own, so they are matched by
    channel id and session."""
    check_channel(got["c"], before["c"], path)
    users_after = {u["session"]: u for u in after["users"]}
    assert sorted(u["session"] for u in got["users"]) == \
        sorted(u["session"] for u in before["users"]) == sorted(users_after), path
    before_users = {u["session"]: u for u in before["users"]}
    for u in got["users"]:
        check_user(u, before_users[u["session"]], users_after[u["session"]],
                   "%s/user %r" % (path, u["name"]))
    kids_before = {k["c"]["id"]: k for k in before["children"]}
    kids_after = {k["c"]["id"]: k for k in after["children"]}
    assert sorted(k["c"]["id"] for k in got["children"]) == \
        sorted(kids_before) == sorted(kids_after), path
    for k in got["children"]:
        cid = k["c"]["id"]
        check_tree(k, kids_before[cid], kids_after[cid],
                   "%s/%s" % (path, kids_before[cid]["c"]["name"]))


def tree_size(tree):
    return (1 + sum(tree_size(k)[0] for k in tree["children"]),
            len(tree["users"]) + sum(tree_size(k)[1] for k in tree["children"]))


def identities(murmur):
    """(name, category) of the booted servers' proxies, in Murmur's order."""
    return [(p.ice_getIdentity().name, p.ice_getIdentity().category)
            for p in murmur.meta().getBootedServers()]


@pytest.fixture(scope="module")
def murmur():
    with MurmurServer() as m:
        m.set_conf("welcometext", "Hi \"all\"\t\u00e6 <b>&</b>")
        lobby = m.add_channel("Lobby \"main\"", 0, description="Say <hi> & \"bye\"",
                              position=2)
        games = m.add_channel("Tab\there", 0, position=-1)
        berry = m.add_channel("Bl\u00e5b\u00e6r \U0001F600", lobby)
        deep = m.add_channel("it's deep", berry, description="\u2603\n2nd line")
        m.set_channel(berry, links=[games, lobby])
        m.connect_user("alice", channel_id=lobby, tcp_only=True)
        m.connect_user("bob \"b\"\tx", channel_id=deep, self_mute=True,
                       self_deaf=True, tcp_ping_avg=12.5, udp_ping_avg=0.1)
        carol = m.connect_user("carol \u00e6 \U0001F600", channel_id=berry,
                               os="Win", os_version="10 \"pro\"",
                               release="1.3.0", version=0x010300)
        m.set_user(carol.session, mute=True, deaf=True, suppress=True,
                   prioritySpeaker=True, comment="Hello\n\"there\"\t<b>x</b>")
        m.connect_user("dave", udp_ping_avg=99.75)
        m.add_temporary_channel("temp \u00e6", games, user="erin")
        yield m


def test_engine_reports_what_murmur_reports(murmur):
    before_tree, before_users = murmur.tree(), murmur.users()
    doc = dump("raw", murmur.ice_endpoint, murmur.secret)
    after_tree, after_users = murmur.tree(), murmur.users()

    assert doc["ok"], doc["error"]
    assert (doc["failedCall"], doc["error"]) == (None, "")
    assert doc["version"] == list(murmur.version()[:3])
    assert doc["defaultConf"] == murmur.default_conf()
    assert [(s["name"], s["category"]) for s in doc["servers"]] == identities(murmur)
    server = doc["servers"][0]
    assert server["allConf"] == murmur.all_conf() != {}

    channels = murmur.channels()
    assert sorted(c["id"] for c in server["channels"]) == sorted(channels)
    for c in server["channels"]:
        check_channel(c, channels[c["id"]], "channel %r" % c["name"])
    assert sum(c["temporary"] for c in server["channels"]) == 1

    assert sorted(u["session"] for u in server["users"]) == \
        sorted(before_users) == sorted(after_users)
    for u in server["users"]:
        check_user(u, before_users[u["session"]], after_users[u["session"]],
                   "user %r" % u["name"])

    check_tree(server["tree"], before_tree, after_tree)
    assert tree_size(server["tree"]) == (len(channels), len(before_users))
    # The set-up really reached the wire: every flag and both pings.
    flags = {f: any(u[f] for u in server["users"])
             for f in ("mute", "deaf", "suppress", "prioritySpeaker",
                       "selfMute", "selfDeaf", "tcponly")}
    assert all(flags.values()), flags
    assert {(as_float32(u["tcpPing"]), as_float32(u["udpPing"]))
            for u in server["users"]} >= {(12.5, as_float32(0.1)), (0, 99.75)}


def normalised(tree, drop):
    """A tree with children sorted by id, users by session, and the user
    fields in `drop` removed."""
    return {"c": tree["c"],
            "users": sorted(({k: v for k, v in u.items() if k not in drop}
                             for u in tree["users"]), key=lambda u: u["session"]),
            "children": sorted((normalised(k, drop) for k in tree["children"]),
                               key=lambda k: k["c"]["id"])}


def test_both_engines_agree(murmur):
    raw = dump("raw", murmur.ice_endpoint, murmur.secret)
    ice = dump("ice", murmur.ice_endpoint, murmur.secret)
    assert raw["ok"] and ice["ok"], (raw["error"], ice["error"])
    for key in ("version", "defaultConf"):
        assert raw[key] == ice[key], key
    assert len(raw["servers"]) == len(ice["servers"]) == 1
    r, i = raw["servers"][0], ice["servers"][0]
    assert r["allConf"] == i["allConf"]
    drop = USER_COUNTERS + PINGS
    assert normalised(r["tree"], drop) == normalised(i["tree"], drop)
    # The engine on the Ice runtime leaves the pings at 0; ours reads them.
    assert any(u["tcpPing"] for u in r["users"])


def test_wrong_secret_fails_after_connect(murmur):
    doc = dump("raw", murmur.ice_endpoint, murmur.secret + "-wrong")
    assert not doc["ok"]
    # Murmur answers getVersion whatever the secret; getBootedServers is the
    # first call it refuses.
    assert doc["version"] == list(murmur.version()[:3])
    assert doc["failedCall"] == "getBootedServers"
    assert doc["error"] == EXCEPTION_TEXT % "Meta::getBootedServers()"


def test_nothing_listening_fails_connect():
    doc = dump("raw", "tcp -h 127.0.0.1 -p %d" % free_port(), "s3cret")
    assert (doc["ok"], doc["failedCall"]) == (False, "connect")
    assert doc["error"] == REFUSED_TEXT


def test_each_handle_is_its_own_server(murmur):
    """Two booted servers: the handles are the identities of Murmur's two
    proxies, so the decoder walked the whole first proxy to reach the
    second; each handle then reaches its own server."""
    second = murmur.start_virtual_server(register_name="Second \"server\"")
    try:
        room = murmur.add_channel("Only on two", 0, server_id=second)
        guest = murmur.connect_user("guest", channel_id=room, server_id=second)
        before = {sid: murmur.tree(sid) for sid in murmur.booted_servers()}
        doc = dump("raw", murmur.ice_endpoint, murmur.secret)
        after = {sid: murmur.tree(sid) for sid in murmur.booted_servers()}
        assert doc["ok"], doc["error"]

        handles = [(s["name"], s["category"]) for s in doc["servers"]]
        assert handles == identities(murmur)
        assert len(set(handles)) == 2
        assert sorted(handles) == [("1", "s"), ("%d" % second, "s")]
        for server in doc["servers"]:
            sid = int(server["name"])
            assert server["allConf"] == murmur.all_conf(sid), sid
            check_tree(server["tree"], before[sid], after[sid], "server %d" % sid)
        seconds = [s for s in doc["servers"] if s["name"] == str(second)][0]
        assert seconds["allConf"]["registerName"] == "Second \"server\""
        assert [u["name"] for u in seconds["users"]] == ["guest"]
        guest.close(wait=False)  # its session number is per server
    finally:
        murmur.stop_virtual_server(second)


# ------------------------------------------------------ recorded replies ---

def read_ice_size(data, at):
    if data[at] != 255:
        return data[at], at + 1
    return struct.unpack_from("<i", data, at + 1)[0], at + 5


def read_ice_string(data, at):
    size, at = read_ice_size(data, at)
    return data[at:at + size], at + size


class RecordingRelay:
    """A loopback TCP relay between one Ice client and Murmur's Ice port.

    Messages are passed on whole; every reply that Murmur sends is kept with
    the operation of the request that it answers, in `replies` as
    (operation, message bytes)."""

    def __init__(self, target_port):
        self.target_port = target_port
        self.listener, self.port = loopback_listener(1, 30)
        self.operations = {}
        self.replies = []
        self.errors = []
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    @property
    def endpoint(self):
        return "tcp -h 127.0.0.1 -p %d" % self.port

    def _serve(self):
        try:
            client, _ = self.listener.accept()
            upstream = socket.create_connection(("127.0.0.1", self.target_port), timeout=30)
            client.settimeout(30)
            with client, upstream:
                up = threading.Thread(target=self._pump,
                                      args=(client, upstream, self._on_request))
                up.start()
                self._pump(upstream, client, self._on_reply)
                up.join(30)
        except Exception as e:  # reported by finish()
            self.errors.append(repr(e))
        finally:
            self.listener.close()

    def _pump(self, src, dst, record):
        try:
            while True:
                header = read_exactly(src, 14)
                if header is None:
                    break
                size = struct.unpack_from("<I", header, 10)[0]
                message = header + (read_exactly(src, max(size - 14, 0)) or b"")
                record(message)
                dst.sendall(message)
        except OSError as e:
            self.errors.append(repr(e))
        finally:
            try:
                dst.shutdown(socket.SHUT_WR)
            except OSError:
                pass

    def _on_request(self, message):
        if message[8] != 0:
            return
        request_id = struct.unpack_from("<I", message, 14)[0]
        at = 18
        _, at = read_ice_string(message, at)          # identity name
        _, at = read_ice_string(message, at)          # identity category
        facets, at = read_ice_size(message, at)
        for _ in range(facets):
            _, at = read_ice_string(message, at)
        operation, _ = read_ice_string(message, at)
        self.operations[request_id] = operation.decode()

    def _on_reply(self, message):
        if message[8] == 2:
            request_id = struct.unpack_from("<I", message, 14)[0]
            self.replies.append((self.operations.get(request_id), message))

    def finish(self):
        self.thread.join(30)
        assert not self.thread.is_alive()
        assert self.errors == []
        return self.replies


def replyfuzz_program():
    """The sanitizer build's replyfuzz when there is one, else this build's."""
    for build in (os.path.join(SOURCE_DIR, "build-asan"), BUILD_DIR):
        path = os.path.join(build, "tests", "tools", "replyfuzz")
        if os.access(path, os.X_OK):
            return path
    pytest.skip("replyfuzz is not built")


def test_decoders_survive_every_cut_of_real_replies(murmur, tmp_path):
    fuzz = replyfuzz_program()
    second = murmur.start_virtual_server(register_name="Second")
    try:
        relay = RecordingRelay(murmur.ice_port)
        doc = dump("raw", relay.endpoint, murmur.secret)
        replies = relay.finish()
    finally:
        murmur.stop_virtual_server(second)
    assert doc["ok"], doc["error"]
    assert len(doc["servers"]) == 2

    # Each distinct reply once, under the operation it answers (the first
    # getVersion reply included: it selects the user layout).
    operations = ("getVersion", "getBootedServers", "getDefaultConf",
                  "getAllConf", "getChannels", "getUsers")
    chosen = {}
    for operation, message in replies:
        if operation in operations:
            chosen.setdefault((operation, message[18:]), message)
    assert {op for op, _ in chosen} == set(operations)

    args = []
    for n, ((operation, _), message) in enumerate(sorted(chosen.items())):
        path = str(tmp_path / ("%02d-%s.reply" % (n, operation)))
        with open(path, "wb") as f:
            f.write(message)
        args.append("%s=%s" % (operation, path))

    run = subprocess.run([fuzz] + args, capture_output=True, text=True,
                         timeout=480)
    print(fuzz)
    print(run.stdout)
    assert run.returncode == 0, run.stdout + run.stderr
    assert "FAULT" not in run.stdout

    # The capture holds the interesting shapes: a user reply with several
    # users, a channel reply whose channels carry links, two proxies.
    counts = {}
    for line in run.stdout.splitlines():
        operation, rest = line.split(": ", 1)
        counts.setdefault(operation, []).append(int(rest.split(", ")[1].split()[0]))
    first = doc["servers"][0] if doc["servers"][0]["name"] == "1" else doc["servers"][1]
    assert max(counts["getUsers"]) == len(first["users"]) >= 5
    assert max(counts["getChannels"]) == len(first["channels"]) >= 6
    assert counts["getBootedServers"] == [2]
    assert any(c["links"] for c in murmur.channels().values())


def test_counts_and_strings_of_255_and_more():
    """Sizes from 255 on take the long form on the wire: a channel map of
    301 entries, a name longer than 255 bytes, and a description that
    makes the reply larger than 64 KiB."""
    with MurmurServer() as m:
        long_name = "N\u00e6" * 200
        long_text = "<p>" + "d" * 70000 + "</p>"
        first = m.add_channel(long_name, 0, description=long_text)
        for i in range(299):
            m.add_channel("c%d" % i, first if i % 2 else 0)
        doc = dump("raw", m.ice_endpoint, m.secret)
        assert doc["ok"], doc["error"]
        channels = m.channels()
        got = doc["servers"][0]["channels"]
        assert len(got) == len(channels) == 301
        for c in got:
            check_channel(c, channels[c["id"]], "channel %d" % c["id"])
        assert (channels[first]["name"], channels[first]["description"]) == \
            (long_name, long_text)
        assert tree_size(doc["servers"][0]["tree"]) == (301, 0)
