"""skarvell against a real Murmur, through both query engines.

The documents the daemon serves are read back by real parsers (xmllint,
ElementTree, jq, json) and held against Murmur's own state as the Ice
runtime reports it; the engines are held against each other; and the cache,
the error documents of a failed query, the engine choice of the
configuration and the log on a file are observed from outside, through
requests and the log.
"""
import concurrent.futures
import copy
import json
import math
import os
import select
import signal
import socket
import subprocess
import sys
import threading
import time
import xml.etree.ElementTree as ET

import Ice
import pytest

from conftest import Daemon, FakePeer, daemon_conf, loopback_listener, next_second, program, request
from murmurfixture import MurmurServer, murmur_module

CVP = "{http://mumble.sourceforge.net/Channel_Viewer_Protocol}"
REFRESH_OK = "Queried murmur again. The result was successful."
REFRESH_FAILED = "Queried murmur again. The result was not successful."

# (engine, skarvell_use_ice_sdk value): no line at all means the raw engine.
ENGINES = (("raw", None), ("ice", "true"))

CHANNEL_FIELDS = ("description", "id", "name", "parent", "position", "temporary")
USER_FIELDS = ("bytespersec", "channel", "comment", "context", "deaf", "identity",
               "idlesecs", "mute", "name", "onlinesecs", "os", "osversion", "release",
               "selfDeaf", "selfMute", "session", "suppress", "tcponly", "userid",
               "version", "udpPing", "tcpPing")
INT_FIELDS = {"id", "parent", "position", "bytespersec", "channel", "idlesecs",
              "onlinesecs", "session", "userid", "version"}
BOOL_FIELDS = {"temporary", "deaf", "mute", "selfDeaf", "selfMute", "suppress", "tcponly"}
PINGS = ("udpPing", "tcpPing")
# Counters Murmur moves on its own between two reads.
COUNTERS = ("onlinesecs", "idlesecs", "bytespersec")

REGISTER_NAME = 'Skarvell "test"\tserver <\u00e6\u00f8\u00e5> & co'
MAX_USERS = "42"          # server configuration; the default configuration says 100
CONNECT_URL = 'mumble://127.0.0.1:64738/?title="Caf\u00e9 <1>"&version=1.2.0'


# ------------------------------------------------------------- documents ---

def xml_value(name, text):
    if name in INT_FIELDS:
        return int(text)
    if name in BOOL_FIELDS:
        assert text in ("true", "false"), (name, text)
        return text == "true"
    return text


def xml_channel(elem):
    assert set(elem.attrib) == set(CHANNEL_FIELDS)
    channel = {k: xml_value(k, v) for k, v in elem.attrib.items()}
    channel["channels"], channel["users"] = [], []
    for child in elem:
        if child.tag == CVP + "channel":
            channel["channels"].append(xml_channel(child))
        else:
            assert child.tag == CVP + "user" and set(child.attrib) == set(USER_FIELDS)
            channel["users"].append({k: xml_value(k, v) for k, v in child.attrib.items()})
    return channel


def parse_xml(raw):
    """The XML document as data shaped like the JSON document (pings stay text).
    xmllint --huge: a tree of 512 levels nests past libxml2's default limit."""
    lint = subprocess.run(["xmllint", "--huge", "--noout", "-"], input=raw, capture_output=True)
    assert lint.returncode == 0 and not lint.stderr, lint.stderr
    root = ET.fromstring(raw)
    ns = CVP if root.tag == CVP + "server" else ""   # error documents have no namespace
    assert root.tag == ns + "server"
    doc = {}
    for key, value in root.attrib.items():
        if not key.startswith("{"):                  # xsi:schemaLocation
            doc[key] = int(value) if key == "id" else value
    for child in root:
        name = child.tag[len(ns):]
        assert name not in doc
        if name == "channel":
            doc["root"] = xml_channel(child)
        elif name == "x_skarvell_doclen":
            doc[name] = int(child.text)
        else:
            doc[name] = child.text or ""
    return doc


def refuse_constant(name):
    raise ValueError("%s is no JSON number" % name)


def parse_json(raw, deep=False):
    """The JSON document as jq and Python's json read it (numbers with a
    fraction stay text); NaN and Infinity, which Python's json alone takes,
    are refused. jq 1.6 parses no more than 256 levels: a deep document is
    read by Python's json alone."""
    if not deep:
        jq = subprocess.run(["jq", "empty"], input=raw, capture_output=True)
        assert jq.returncode == 0 and not jq.stderr, jq.stderr
    return json.loads(raw, parse_float=str, parse_constant=refuse_constant)


def fetch(port, fmt, deep=False):
    """One request; the parsed document, its length member checked and dropped."""
    raw = request(port, fmt.encode())
    assert raw.isascii(), raw
    doc = parse_xml(raw) if fmt == "xml" else parse_json(raw, deep)
    assert doc.pop("x_skarvell_doclen") == len(raw), raw
    return doc


def timed_fetch(port, fmt):
    """fetch() and the seconds until the answer was complete."""
    start = time.monotonic()
    doc = fetch(port, fmt)
    return doc, time.monotonic() - start


def fetch_both(port, deep=False):
    """The XML and the JSON document, which must say the same; returns it."""
    xml_doc, json_doc = fetch(port, "xml"), fetch(port, "json", deep)
    assert canonical(xml_doc) == canonical(json_doc)
    return json_doc


def canonical(doc, pings=True):
    """doc with channels sorted by id, users by session, counters blanked
    (and pings, unless asked to keep them)."""
    doc = copy.deepcopy(doc)

    def walk(channel):
        channel["channels"].sort(key=lambda c: c["id"])
        channel["users"].sort(key=lambda u: u["session"])
        for user in channel["users"]:
            for field in COUNTERS + (() if pings else PINGS):
                user[field] = None
        for child in channel["channels"]:
            walk(child)
    if "root" in doc:
        walk(doc["root"])
    return doc


def doc_channels(channel):
    yield channel
    for child in channel["channels"]:
        yield from doc_channels(child)


def doc_users(channel):
    yield from channel["users"]
    for child in channel["channels"]:
        yield from doc_users(child)


def find_user(doc, session):
    return next(u for u in doc_users(doc["root"]) if u["session"] == session)


def ping_text(value):
    """A ping as the documents write it: two decimals, and 0.00 for a value
    that is no number (NaN) or no finite one."""
    return "%.2f" % value if math.isfinite(value) else "0.00"


def murmur_tree(tree):
    """Murmur's getTree in the documents' shape, pings as two-decimal text."""
    channel = {k: tree["c"][k] for k in CHANNEL_FIELDS}
    channel["channels"] = [murmur_tree(t) for t in tree["children"]]
    channel["users"] = [{k: (ping_text(u[k]) if k in PINGS else u[k]) for k in USER_FIELDS}
                        for u in tree["users"]]
    return channel


def version_text(murmur):
    return ".".join(str(n) for n in murmur.version()[:3])


def refreshes(daemon, line=REFRESH_OK):
    return sum(1 for entry in daemon.log() if entry == line)


def start_daemon(murmur, use_ice_sdk=None, **conf):
    conf.setdefault("secret", murmur.secret)
    text, port = daemon_conf(ice=murmur.ice_endpoint, use_ice_sdk=use_ice_sdk, **conf)
    daemon = Daemon(text)
    daemon.port = port
    daemon.wait_running()
    return daemon


# -------------------------------------------------------------- fixtures ---

@pytest.fixture(scope="module")
def murmur():
    """One tree for the module: nested channels, a temporary one, users whose
    names hold quotes, tabs and non-ASCII text, a comment, mute/deaf flags, a
    user reporting its pings and one reporting NaN and infinity as its pings
    (Murmur passes on what a client reports). Started from the main test
    thread, which murmurd's lifetime is tied to."""
    with MurmurServer() as m:
        m.set_conf("registerName", REGISTER_NAME)
        m.set_conf("users", MAX_USERS)
        lobby = m.add_channel('Lobby "main"', 0, description='<b>Welcome</b> & "hi"',
                              position=2)
        m.games = m.add_channel("Games\tand more", 0, position=-1)
        deep = m.add_channel("Bl\u00e5b\u00e6r \U0001F600", lobby, description="level 2")
        deeper = m.add_channel("Kj\u00e6ller \u4e2d", deep)
        m.connect_user('alice "the first"', channel_id=lobby)
        m.pinger = m.connect_user("bob\tand a tab", channel_id=deep, self_mute=True,
                                  self_deaf=True, tcp_ping_avg=12.5, udp_ping_avg=3.25)
        carol = m.connect_user("carol \u00e6\u00f8\u00e5 \U0001F600", channel_id=deeper,
                               tcp_only=True)
        m.set_user(carol.session, mute=True, deaf=True, suppress=True,
                   comment='Hello\n"there" <i>&amp;</i>\t\u00e6')
        m.connect_user("dave in root")
        m.nan_pinger = m.connect_user("frank's pings", channel_id=lobby, tcp_ping_avg=float("nan"),
                                      udp_ping_avg=float("inf"))
        m.add_temporary_channel("Just for now", m.games, user="erin")
        yield m


@pytest.fixture(scope="module")
def served(murmur):
    """Both engines' documents, with Murmur's users read just before and after."""
    before = murmur.users()
    docs = {}
    for engine, flag in ENGINES:
        with start_daemon(murmur, flag, url=CONNECT_URL) as daemon:
            docs[engine] = fetch_both(daemon.port)
    return docs, before, murmur.users()


# ----------------------------------------------------------------- tests ---

@pytest.mark.parametrize("engine", [e for e, _ in ENGINES])
def test_documents_agree_with_murmur(murmur, served, engine):
    docs, before, after = served
    doc = docs[engine]
    # The name and the user limit come from the server's own configuration,
    # the port from the default one, where the user limit differs.
    assert murmur.all_conf()["users"] == MAX_USERS != murmur.default_conf()["users"]
    assert "port" not in murmur.all_conf()
    expected = {
        "id": 1,
        "name": murmur.all_conf()["registerName"],
        "x_connecturl": CONNECT_URL,
        "x_skarvell_connectport": murmur.default_conf()["port"],
        "x_skarvell_max_users": MAX_USERS,
        "x_skarvell_server_version": version_text(murmur),
        "root": murmur_tree(murmur.tree()),
    }
    assert expected["name"] == REGISTER_NAME
    assert expected["x_skarvell_connectport"] == str(murmur.port)
    assert canonical(doc, pings=False) == canonical(expected, pings=False)

    users = list(doc_users(doc["root"]))
    assert sorted(u["session"] for u in users) == sorted(before) == sorted(after)
    for user in users:
        for field in COUNTERS:
            low, high = sorted((before[user["session"]][field], after[user["session"]][field]))
            assert low <= user[field] <= high, (user["name"], field)
        for field in PINGS:
            wanted = ping_text(before[user["session"]][field]) if engine == "raw" else "0.00"
            assert user[field] == wanted, (user["name"], field)
    # The tree really is what the fixture built.
    assert any(c["temporary"] for c in doc_channels(doc["root"]))
    assert find_user(doc, murmur.pinger.session)["tcpPing"] == (
        "12.50" if engine == "raw" else "0.00")
    nan_pings = before[murmur.nan_pinger.session]
    assert math.isnan(nan_pings["tcpPing"]) and nan_pings["udpPing"] == float("inf")
    nan_user = find_user(doc, murmur.nan_pinger.session)
    assert (nan_user["udpPing"], nan_user["tcpPing"]) == ("0.00", "0.00")


def test_engines_differ_only_in_pings(served):
    docs, _, _ = served
    # The order of children and users is each engine's own (the raw engine
    # assembles the tree from the channel and user lists, the ICE engine keeps
    # getTree's), so both are compared sorted.
    assert canonical(docs["raw"], pings=False) == canonical(docs["ice"], pings=False)


def test_one_refresh_per_wall_clock_second(murmur):
    """Two requests in one second: one refresh, the second answered from the
    cache even though Murmur changed in between; a later second refreshes."""
    with start_daemon(murmur) as daemon:
        for _ in range(3):
            murmur.set_channel(murmur.games, description="old")
            next_second()
            second = int(time.time())
            count = refreshes(daemon)
            first_doc = fetch(daemon.port, "xml")
            murmur.set_channel(murmur.games, description="new")
            cached_doc = fetch(daemon.port, "json")
            if int(time.time()) == second:
                break
        else:
            pytest.fail("could not fit two requests into one wall-clock second")
        next_second()
        fresh_doc = fetch(daemon.port, "json")
        daemon.wait_line(lambda line: refreshes(daemon) >= count + 2)
        assert refreshes(daemon) == count + 2, daemon.log()

    def games(doc):
        return next(c for c in doc["root"]["channels"] if c["id"] == murmur.games)
    assert games(first_doc)["description"] == "old"
    assert games(cached_doc)["description"] == "old"
    assert games(fresh_doc)["description"] == "new"


@pytest.mark.parametrize("flag, engine", [
    ("true", "ice"), ("TRUE", "ice"), ("tRuE", "ice"),
    ("yes", "raw"), ("TRUE ", "raw"), ("1", "raw"), ("", "raw"),
])
def test_use_ice_sdk_value_picks_the_engine(murmur, flag, engine):
    # The raw engine reads the pings Murmur reports; the ICE engine's Slice
    # definitions have none and leave them 0.00.
    with start_daemon(murmur, flag) as daemon:
        doc = fetch(daemon.port, "json")
    assert find_user(doc, murmur.pinger.session)["tcpPing"] == (
        "12.50" if engine == "raw" else "0.00")


@pytest.mark.parametrize("url", [CONNECT_URL, "", None], ids=["url", "empty", "no line"])
def test_mumble_url_becomes_x_connecturl(murmur, url):
    with start_daemon(murmur, url=url) as daemon:
        doc = fetch_both(daemon.port)
    if url is None:
        assert "x_connecturl" not in doc
    else:
        assert doc["x_connecturl"] == url


SECRET_ERRORS = {
    "raw": 'Murmur::getBootedServers() failed. Error: "Encountered exception on '
           'Meta::getBootedServers() result. Please check that the "ICE secret" is '
           'correct and that the Murmur server version is supported.".',
    "ice": 'Murmur::getBootedServers() failed. Error: "An exception was encountered. '
           'The exception has the following data: "::Murmur::InvalidSecretException".".',
}


@pytest.mark.parametrize("engine, flag", ENGINES)
def test_wrong_secret_gives_error_documents_with_version(murmur, engine, flag):
    # getVersion needs no secret; getBootedServers does.
    with start_daemon(murmur, flag, secret=murmur.secret + "-wrong", url=CONNECT_URL) as daemon:
        doc = fetch_both(daemon.port)
        daemon.wait_line(REFRESH_FAILED)
    assert doc == {"x_skarvell_server_version": version_text(murmur),
                   "x_skarvell_error": SECRET_ERRORS[engine]}


def read_lines_until(path, last, timeout=10.0):
    """The lines of the file at `path` once it holds the line `last`."""
    deadline = time.time() + timeout
    while True:
        with open(path, "rb") as f:
            lines = f.read().decode().split("\n")
        if last in lines or time.time() > deadline:
            return lines
        time.sleep(0.02)


def test_log_on_a_file_is_complete_while_running_and_after_sigterm(murmur, tmp_path):
    """Standard output on a file, as with "skarvell -conf c.ini > log" or
    under a service manager: every line is in the file once printed, and
    nothing is lost when the daemon is ended from outside."""
    text, port = daemon_conf(ice=murmur.ice_endpoint, secret=murmur.secret)
    conf = tmp_path / "skarvell.ini"
    conf.write_text(text)
    log = str(tmp_path / "skarvell.log")
    with open(log, "wb") as out:
        proc = subprocess.Popen([program("skarvell"), "-conf", str(conf)], stdout=out,
                                stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
    try:
        running = "Server is running on 127.0.0.1:%d." % port
        assert running in read_lines_until(log, running), open(log, "rb").read()
        assert "root" in fetch(port, "json")
        served = read_lines_until(log, "Removed client #1.")
    finally:
        proc.terminate()
        proc.wait(10)
    after = open(log, "rb").read().decode()

    expected = ["", "skarvell version 1.2.0", "", "Using conf file: " + str(conf),
                "Obtaining server socket...", "Binding server socket...",
                "Changing to asynchronous mode...", "Opening server...", running,
                "Client #1 connected from 127.0.0.1 on <time>", REFRESH_OK,
                "Finished sending document to client #1.", "Removed client #1.", ""]
    connected = served[9]
    assert connected.startswith("Client #1 connected from 127.0.0.1 on "), served
    assert served == expected[:9] + [connected] + expected[10:]
    # SIGTERM ends the daemon where it stands: it prints nothing more, and
    # loses nothing.
    assert proc.returncode == -15
    assert after.split("\n") == served


# ------------------------------------ tests with a Murmur of their own ---

CONNECT_ERROR = 'Cannot connect to Murmur. Error: "'
ICE_CONNECT_ERROR = (CONNECT_ERROR + 'An exception was encountered during "Create meta". '
                     'The exception has the following data: "')


def test_murmur_stopped_then_started_again():
    with MurmurServer() as m:
        daemons = {engine: start_daemon(m, flag, url=CONNECT_URL) for engine, flag in ENGINES}
        try:
            for daemon in daemons.values():
                assert "root" in fetch_both(daemon.port)
            m.stop()
            for _ in range(2):       # the daemon keeps serving and asks again each second
                next_second()
                for engine, daemon in daemons.items():
                    raw_xml = request(daemon.port, b"xml")
                    # Escaped inside the error element.
                    assert b"<x_skarvell_error>" + CONNECT_ERROR.replace('"', "&quot;").encode() \
                        in raw_xml
                    doc = fetch_both(daemon.port)
                    assert list(doc) == ["x_skarvell_error"], doc   # no version, no URL
                    error = doc["x_skarvell_error"]
                    assert error.startswith(CONNECT_ERROR) and error.endswith('".'), error
                    # Each engine's own words for the refused connection.
                    assert error.startswith(ICE_CONNECT_ERROR) == (engine == "ice"), error
                    assert "Connection refused" in error, error
            for daemon in daemons.values():
                daemon.wait_line(lambda line: refreshes(daemon, REFRESH_FAILED) >= 2)
                assert daemon.proc.poll() is None
            m.start()
            next_second()
            for daemon in daemons.values():
                doc = fetch_both(daemon.port)
                assert doc["x_skarvell_server_version"] == version_text(m)
                assert doc["root"]["name"] == "Root"
        finally:
            for daemon in daemons.values():
                daemon.stop()


def test_two_booted_servers_are_not_supported():
    with MurmurServer() as m:
        m.start_virtual_server(register_name="Second")
        assert len(m.booted_servers()) == 2
        for engine, flag in ENGINES:
            with start_daemon(m, flag, url=CONNECT_URL) as daemon:
                doc = fetch_both(daemon.port)
            assert doc == {"x_skarvell_server_version": version_text(m),
                           "x_skarvell_error": "Unsupported number of running servers: 2"}, engine


# ------------------------- Murmurs that fall silent, and a large Murmur ---

# Text that the Ice runtime engine carries from the runtime's exceptions: a
# time limit met while connecting or in a call.
ICE_TIMEOUT = "::Ice::InvocationTimeoutException"
ICE_QUERY_ERROR = 'An exception was encountered. The exception has the following data: "'


class StallingMurmur:
    """Murmur's object "Meta" and one booted server on loopback, served by the
    Ice runtime from Murmur's own Slice definitions, whose getTree answers
    only after the first `stalls` requests have hung (until close()): a
    Murmur that hangs on the tree request, which a real one cannot be made
    to do. Its tree is one root channel."""

    VERSION = (1, 3, 4, "1.3.4")

    def __init__(self, stalls=1):
        Murmur = murmur_module()
        self.secret = ""
        self.tree_requests = 0
        lock = threading.Lock()
        release = self._release = threading.Event()
        outer = self

        class Server(Murmur.Server):
            def getAllConf(self, current=None):
                return {"registerName": "Stalling"}

            def getTree(self, current=None):
                with lock:
                    outer.tree_requests += 1
                    stall = outer.tree_requests <= stalls
                if stall:
                    release.wait(60)
                return Murmur.Tree(Murmur.Channel(0, "Root", -1, [], "", False, 0), [], [])

        class Meta(Murmur.Meta):
            def getVersion(self, current=None):
                return StallingMurmur.VERSION

            def getBootedServers(self, current=None):
                return [outer.server]

            def getDefaultConf(self, current=None):
                return {"port": "64738", "users": "100"}

        init = Ice.InitializationData()
        init.properties = Ice.createProperties()
        # A hung request holds a thread; others serve the next connections.
        init.properties.setProperty("Ice.ThreadPool.Server.Size", "4")
        init.properties.setProperty("Ice.Warn.Connections", "0")
        self.communicator = Ice.initialize(init)
        adapter = self.communicator.createObjectAdapterWithEndpoints("Murmur", "tcp -h 127.0.0.1 -p 0")
        self.server = Murmur.ServerPrx.uncheckedCast(adapter.add(Server(), Ice.stringToIdentity("s/1")))
        adapter.add(Meta(), Ice.stringToIdentity("Meta"))
        adapter.activate()
        self.ice_endpoint = "tcp -h 127.0.0.1 -p %d" % adapter.getEndpoints()[0].getInfo().port

    def close(self):
        self._release.set()
        self.communicator.destroy()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def test_peer_that_never_speaks_costs_the_ice_engine_its_connect_limit():
    """A peer that accepts and never sends Ice's validate-connection message:
    the refresh gives up after about 5 s, once (no second attempt), and the
    error document carries the runtime's exception text."""
    with FakePeer() as peer:
        text, port = daemon_conf(ice="tcp -h 127.0.0.1 -p %d" % peer.port, use_ice_sdk="true")
        with Daemon(text) as daemon:
            daemon.wait_running()
            doc, seconds = timed_fetch(port, "xml")
            assert 4.5 <= seconds < 7.5, seconds
            assert list(doc) == ["x_skarvell_error"], doc
            error = doc["x_skarvell_error"]
            assert error.startswith(ICE_CONNECT_ERROR) and error.endswith('".".'), error
            assert ICE_TIMEOUT in error, error
            daemon.wait_line(REFRESH_FAILED)
        # The engine hung up; the peer was not kept waiting.
        assert peer.finish() == b""


def test_murmur_hanging_on_the_tree_request():
    """getTree unanswered: an error document with the version after about 2 s,
    from the one getTree request; the next refresh asks again and serves the
    tree."""
    with StallingMurmur(stalls=1) as peer, start_daemon(peer, "true") as daemon:
        doc, seconds = timed_fetch(daemon.port, "xml")
        assert 1.5 <= seconds < 4.5, seconds
        assert peer.tree_requests == 1
        assert set(doc) == {"x_skarvell_error", "x_skarvell_server_version"}, doc
        assert doc["x_skarvell_server_version"] == "1.3.4"
        error = doc["x_skarvell_error"]
        assert error.startswith('Server::getTree() failed. Error: "' + ICE_QUERY_ERROR), error
        assert ICE_TIMEOUT in error and error.endswith('".".'), error
        daemon.wait_line(REFRESH_FAILED)

        next_second()
        doc = fetch_both(daemon.port)
        assert doc["root"]["name"] == "Root" and doc["name"] == "Stalling"
        assert peer.tree_requests >= 2


def test_murmur_stopped_with_sigstop_then_continued():
    """A stopped murmurd still completes TCP connects (the kernel does) but
    sends nothing: each engine answers with an error document within its
    limit (the raw engine's 2 s read, the Ice runtime engine's 5 s connect),
    and with Murmur's document again once murmurd runs on."""
    with MurmurServer() as m:
        daemons = {engine: start_daemon(m, flag) for engine, flag in ENGINES}
        try:
            for daemon in daemons.values():
                assert "root" in fetch_both(daemon.port)
            os.kill(m.proc.pid, signal.SIGSTOP)
            try:
                next_second()
                with concurrent.futures.ThreadPoolExecutor(len(daemons)) as pool:
                    pending = {engine: pool.submit(timed_fetch, daemon.port, "json")
                               for engine, daemon in daemons.items()}
                    answers = {engine: future.result() for engine, future in pending.items()}
            finally:
                os.kill(m.proc.pid, signal.SIGCONT)
            limits = {"raw": (1.5, 4.0), "ice": (4.5, 7.5)}
            for engine, (doc, seconds) in answers.items():
                low, high = limits[engine]
                assert low <= seconds < high, (engine, seconds)
                assert list(doc) == ["x_skarvell_error"], (engine, doc)
                error = doc["x_skarvell_error"]
                assert error.startswith(CONNECT_ERROR) and error.endswith('".'), error
                assert error.startswith(ICE_CONNECT_ERROR) == (engine == "ice"), error
                assert (ICE_TIMEOUT in error) == (engine == "ice"), error

            next_second()
            for daemon in daemons.values():
                doc = fetch_both(daemon.port)
                assert doc["x_skarvell_server_version"] == version_text(m)
                assert doc["root"]["name"] == "Root"
                assert refreshes(daemon, REFRESH_FAILED) == 1, daemon.log()
        finally:
            for daemon in daemons.values():
                daemon.stop()


class HangingPort:
    """A loopback port whose connects hang: a listener with the smallest
    backlog that never accepts, its queue filled, so that the kernel drops
    further SYNs. Made sure of: the last connect made here has not completed
    within 0.1 s."""

    def __init__(self):
        self.listener, self.port = loopback_listener(0)
        self.endpoint = "tcp -h 127.0.0.1 -p %d" % self.port
        self.fillers = []
        for _ in range(32):
            filler = socket.socket()
            filler.setblocking(False)
            self.fillers.append(filler)
            filler.connect_ex(("127.0.0.1", self.port))
            if not select.select([], [filler], [], 0.1)[1]:
                return
        self.close()
        raise AssertionError("connects to port %d do not hang" % self.port)

    def close(self):
        for s in self.fillers + [self.listener]:
            s.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def fetch_from_both_engines_at_once(ice, secret, fmt="json"):
    """{engine: (document, seconds)} from one daemon per engine with the
    same "ice=" line, asked at the same time."""
    daemons = {}
    try:
        for engine, flag in ENGINES:
            text, port = daemon_conf(ice=ice, secret=secret, use_ice_sdk=flag)
            daemons[engine] = Daemon(text)
            daemons[engine].port = port
        for daemon in daemons.values():
            daemon.wait_running()
        with concurrent.futures.ThreadPoolExecutor(len(daemons)) as pool:
            pending = {engine: pool.submit(timed_fetch, daemon.port, fmt)
                       for engine, daemon in daemons.items()}
            return {engine: future.result() for engine, future in pending.items()}
    finally:
        for daemon in daemons.values():
            daemon.stop()


def test_four_hanging_endpoints_cost_each_engine_about_five_seconds():
    """The Ice runtime engine tries the endpoints in turn within 5 s in all;
    the raw engine connects to the last "-h" and "-p" of the line."""
    with HangingPort() as a, HangingPort() as b, HangingPort() as c, HangingPort() as d:
        ice = ":".join(p.endpoint for p in (a, b, c, d))
        answers = fetch_from_both_engines_at_once(ice, "")
    for engine, (doc, seconds) in answers.items():
        assert 4.5 <= seconds < 6.5, (engine, seconds)
        assert list(doc) == ["x_skarvell_error"], (engine, doc)
        error = doc["x_skarvell_error"]
        if engine == "raw":
            assert error == CONNECT_ERROR + 'Connection timed out".', error
        else:
            assert error.startswith(ICE_CONNECT_ERROR) and error.endswith('".".'), error
            assert ICE_TIMEOUT in error, error


@pytest.mark.parametrize("hanging", [1, 3])
def test_murmur_after_hanging_endpoints_is_served_by_both_engines(murmur, hanging):
    """Each hanging endpoint has its share of the 5 s, and Murmur, listed
    last, its turn; the raw engine goes to Murmur, the last endpoint, at once."""
    ports = [HangingPort() for _ in range(hanging)]
    try:
        ice = ":".join([p.endpoint for p in ports] + [murmur.ice_endpoint])
        expected = canonical({"root": murmur_tree(murmur.tree())}, pings=False)["root"]
        answers = fetch_from_both_engines_at_once(ice, murmur.secret)
    finally:
        for p in ports:
            p.close()
    for engine, (doc, seconds) in answers.items():
        assert "x_skarvell_error" not in doc, (engine, doc["x_skarvell_error"])
        assert doc["name"] == REGISTER_NAME
        assert canonical(doc, pings=False)["root"] == expected, engine
        # 3.75 s of shares with three hanging endpoints, then the query
        assert seconds < 6, (engine, seconds)


def test_tree_above_one_megabyte_is_served_by_both_engines():
    """Murmur's tree reply (and the raw engine's channel list) above the Ice
    runtime's default message limit of 1 MB: both engines serve the whole
    tree, and the documents say what Murmur says."""
    with MurmurServer() as m:
        m.add_bulky_channels(1500000)
        expected = canonical({"root": murmur_tree(m.tree())})
        for engine, flag in ENGINES:
            with start_daemon(m, flag) as daemon:
                doc = fetch_both(daemon.port)
            assert canonical(doc)["root"] == expected["root"], engine
            assert sum(len(c["description"]) for c in doc_channels(doc["root"])) >= 1500000


# ------------------------------------------------------ deep channel trees ---

# A tree of 512 levels nests a document about twice as deep, and json, the
# copies and the walks above recurse once per level of it.
sys.setrecursionlimit(max(sys.getrecursionlimit(), 5000))

TOO_DEEP = ('Server::getTree() failed. Error: "Unable to assemble channel tree. '
            'Error: The channel tree nests deeper than 512 levels.".')


class Chain:
    """A chain of channels from the root down in a Murmur whose nesting limit
    lets it grow past 512 levels; `levels` counts the root. Murmur's tree
    reply nests one class per level, so the chain also tests the Ice
    runtime's class graph limit."""

    def __init__(self, murmur):
        self.murmur = murmur
        self.ids = [0]

    def set_levels(self, levels):
        server = self.murmur.server()
        if len(self.ids) > levels:
            server.removeChannel(self.ids[levels])    # and everything below it
            del self.ids[levels:]
        while len(self.ids) < levels:
            self.ids.append(server.addChannel("Level %d" % (len(self.ids) + 1), self.ids[-1]))
        channels = self.murmur.channels()
        assert sorted(channels) == sorted(self.ids)
        assert [channels[cid]["parent"] for cid in self.ids] == [-1] + self.ids[:-1]


@pytest.fixture(scope="module")
def chain():
    """One Murmur for the depth tests, its chain grown (or cut) per test."""
    with MurmurServer(extra_ini={"channelnestinglimit": 1000}) as m:
        yield Chain(m)


@pytest.mark.parametrize("levels", [101, 512, 513])
def test_deep_trees_up_to_512_levels_are_served_whole_by_both_engines(chain, levels):
    """101 levels: one past the Ice runtime's default class graph depth;
    512: the deepest tree both engines serve; 513: refused by both in the
    same words, with Murmur's version."""
    chain.set_levels(levels)
    for engine, flag in ENGINES:
        with start_daemon(chain.murmur, flag) as daemon:
            doc = fetch_both(daemon.port, deep=True)
        if levels > 512:
            assert doc == {"x_skarvell_server_version": version_text(chain.murmur),
                           "x_skarvell_error": TOO_DEEP}, engine
            continue
        assert "x_skarvell_error" not in doc, (engine, doc["x_skarvell_error"])
        found = []
        channel = doc["root"]
        while True:
            found.append((channel["id"], channel["name"]))
            if not channel["channels"]:
                break
            assert len(channel["channels"]) == 1, engine
            channel = channel["channels"][0]
        assert found == [(0, "Root")] + [(cid, "Level %d" % (level + 1))
                                         for level, cid in enumerate(chain.ids) if level], engine
