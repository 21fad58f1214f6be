"""The Windows build (skarvell-static.exe, test_skarvell-static.exe),
cross-compiled with mingw-w64 and run under wine on loopback.

The build is looked for in SKARVELL_WIN_BUILD_DIR, else in build-win beside
the Linux build directory:

    cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
    make -C build-win

The wine prefix comes from scripts/wine-env.sh (WINEPREFIX, else
build-win/wine-prefix), initialised on first use.

The daemon's log lines end in CR LF (the C runtime's text mode); each one
is flushed as it is printed, to a pipe or a file alike.
"""
import itertools
import json
import math
import os
import re
import shlex
import socket
import struct
import subprocess
import tempfile
import time
import xml.etree.ElementTree as ET

import pytest

from conftest import (BUILD_DIR, SOURCE_DIR, Daemon, FakePeer, GatedRelay, asking_in_a_refreshed_second, daemon_conf,
                      free_port, idle_clients, next_second, program, read_all, read_to_end, request,
                      send_beyond_the_word, wait_for_port)

HOST = "127.0.0.1"
WIN_BUILD_DIR = os.environ.get("SKARVELL_WIN_BUILD_DIR") or os.path.normpath(
    os.path.join(BUILD_DIR, "..", "build-win"))
DAEMON_EXE = os.path.join(WIN_BUILD_DIR, "skarvell-static.exe")
PROBE_EXE = os.path.join(WIN_BUILD_DIR, "test_skarvell-static.exe")
WINE_ENV = os.path.join(SOURCE_DIR, "scripts", "wine-env.sh")

if not (os.path.exists(DAEMON_EXE) and os.path.exists(PROBE_EXE)):
    pytest.skip("no Windows build in %s (cmake -S . -B build-win "
                "-DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake && make -C build-win)"
                % WIN_BUILD_DIR, allow_module_level=True)
if not (os.path.exists("/usr/lib/wine/wine64") or subprocess.run(
        ["sh", "-c", "command -v wine"], capture_output=True).returncode == 0):
    pytest.skip("wine is not installed (Debian packages wine, wine64)", allow_module_level=True)


def windows_path(path):
    """The same file as a Windows program names it (wine maps Z: to /)."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def console_text(raw):
    """A Windows program's standard output as text with LF line ends; every
    line end must have been CR LF."""
    text = raw.replace(b"\r\n", b"\n")
    assert b"\r" not in text, raw
    return text.decode("utf-8")


@pytest.fixture(scope="module", autouse=True)
def wine():
    """The wine environment for the whole module. Returns the wine loader to
    put in front of a .exe."""
    prefix = os.environ.get("WINEPREFIX") or os.path.join(WIN_BUILD_DIR, "wine-prefix")
    started = time.monotonic()
    out = subprocess.run(["sh", WINE_ENV, prefix], capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stderr
    env = {}
    for line in out.stdout.splitlines():
        word, assignment = shlex.split(line)
        assert word == "export", line
        name, value = assignment.split("=", 1)
        env[name] = value
    print("wine prefix %s ready in %.1f s" % (prefix, time.monotonic() - started))
    saved = {name: os.environ.get(name) for name in env}
    os.environ.update(env)
    # Keep the prefix's wineserver up between programs: a program then
    # starts in tens of milliseconds instead of most of a second. It ends by
    # itself 30 s after the last program (and shuts wine's own services down
    # cleanly, which killing it would not); when one runs already, as with
    # another test run on the same prefix, this does nothing.
    quiet = {"stdin": subprocess.DEVNULL, "stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL}
    subprocess.run(["wineserver", "-p30"], timeout=30, **quiet)
    # The first program of a wineserver starts wine's own services, which
    # inherit its standard streams and outlive it: start them here with
    # none, so that no pipe of a test stays open after its program ended.
    subprocess.run([env["SKARVELL_WINE"], PROBE_EXE], timeout=120, **quiet)
    try:
        yield env["SKARVELL_WINE"]
    finally:
        for name, value in saved.items():
            if value is None:
                os.environ.pop(name, None)
            else:
                os.environ[name] = value


def run_exe(wine, exe, *args, timeout=60):
    """Run a Windows program to its end: (exit status, stdout text).

    Its output goes to a file, not a pipe: a wine service that it may start
    would hold a pipe open long after the program has ended."""
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        status = subprocess.run([wine, exe] + [str(a) for a in args], stdin=subprocess.DEVNULL,
                                stdout=out, stderr=err, timeout=timeout,
                                cwd=WIN_BUILD_DIR).returncode
        out.seek(0)
        err.seek(0)
        assert err.read() == b""
        return status, console_text(out.read())


def windows_daemon(wine, conf_text, tmp_path):
    conf = tmp_path / "skarvell.ini"
    conf.write_text(conf_text)
    return Daemon(conf_path=str(conf), args=["-conf", windows_path(conf)], binary=DAEMON_EXE,
                  command_prefix=[wine])


# ---- start-up ----

FATAL_CASES = [
    ("ice sdk asked for", 'ice="tcp -h 127.0.0.1 -p 6502"\nskarvell_use_ice_sdk=tRuE\n',
     "ICE SDK query engine not supported in static mode."),
    ("ice sdk asked for, no endpoint", "skarvell_use_ice_sdk=TRUE\n",
     "Ice endpoint is unspecified."),
    ("missing file", None,
     "Unable to parse conf file. Check conf file path, permissions, and the current working directory."),
]


@pytest.mark.parametrize("conf_text,message", [c[1:] for c in FATAL_CASES],
                         ids=[c[0] for c in FATAL_CASES])
def test_start_up_refusals(wine, tmp_path, conf_text, message):
    conf = tmp_path / "skarvell.ini"
    if conf_text is not None:
        conf.write_text(conf_text)
    status, out = run_exe(wine, DAEMON_EXE, "-conf", windows_path(conf))
    assert status == 1
    assert out == ("\nskarvell-static version 1.2.0\n\n"
                   "Using conf file: %s\n"
                   "(main) Fatal error encountered: \"%s\".\n"
                   "Shutting down...\n" % (windows_path(conf), message))


def test_listen_address_that_is_no_address_is_a_fatal_bind_error(wine, tmp_path):
    conf = tmp_path / "skarvell.ini"
    conf.write_text('ice="tcp -h 127.0.0.1 -p 6502"\nskarvell_ip=localhost\nskarvell_port=%d\n' % free_port())
    status, out = run_exe(wine, DAEMON_EXE, "-conf", windows_path(conf))
    assert status == 1
    lines = out.split("\n")
    assert "Binding server socket..." in lines
    assert not any(line.startswith("Server is running on ") for line in lines)
    fatal = [line for line in lines if line.startswith("(ServerController) Fatal error encountered: ")]
    assert len(fatal) == 1 and '"Cannot bind to server socket. Socket error: (10049): ' in fatal[0]
    assert lines[-2:] == ["Shutting down...", ""]


def test_unreachable_murmur_gives_error_documents(wine, tmp_path):
    # "TRUE " with a trailing blank does not ask for the ICE SDK engine.
    text, port = daemon_conf(ice="tcp -h 127.0.0.1 -p %d" % free_port(), use_ice_sdk="TRUE ")
    with windows_daemon(wine, text, tmp_path) as daemon:
        assert wait_for_port(port, 30), daemon.log()
        # One after the other: each answer waits for a query of its own, and
        # two at once would outlast the 10-second connection limit.
        answers = {}
        for word in (b"xml", b"json"):
            started = time.monotonic()
            answers[word] = (request(port, word, timeout=30), time.monotonic() - started)

    xml_doc, xml_secs = answers[b"xml"]
    json_doc, json_secs = answers[b"json"]
    # Winsock reports a refused connect in the exception set only, which the
    # connect waits do not watch: the engine gives up after its five
    # one-second waits (Linux sees the refusal at once).
    expected = 'Cannot connect to Murmur. Error: "Connection timed out".'
    root = ET.fromstring(xml_doc)
    assert root.tag == "server"
    assert root.findtext("x_skarvell_error") == expected
    assert int(root.findtext("x_skarvell_doclen")) == len(xml_doc)
    parsed = json.loads(json_doc)
    assert parsed["x_skarvell_error"] == expected
    assert parsed["x_skarvell_doclen"] == len(json_doc)
    assert min(xml_secs, json_secs) >= 4.5


# ---- against a real Murmur ----

@pytest.fixture(scope="module")
def murmur_and_daemons(wine, tmp_path_factory):
    """A populated murmurd, and the Linux skarvell and skarvell-static.exe
    both querying it: (murmur, linux port, windows port)."""
    from murmurfixture import MurmurServer

    linux_binary = program("skarvell")
    with MurmurServer() as murmur:
        lobby = murmur.add_channel('Lobby "main" & <co>', 0, description="<b>hi</b> & \u00e6\n",
                                   position=-3)
        tab = murmur.add_channel("Tab\there", lobby, position=7)
        berry = murmur.add_channel("Bl\u00e5b\u00e6r \u2603 \U0001F600", tab)
        quiet = murmur.add_channel("it's", 0)
        murmur.add_temporary_channel("temp \u00e6", quiet)
        murmur.connect_user("alice \u00f8", channel_id=lobby, tcp_ping_avg=0.125,
                            udp_ping_avg=2.675)
        murmur.connect_user("bob 'b'", channel_id=berry, os="Win", os_version="10",
                            release="1.3.0", version=0x010300, self_mute=True,
                            tcp_ping_avg=12.5, udp_ping_avg=1.005)
        carol = murmur.connect_user("carol", channel_id=berry, self_deaf=True, tcp_only=True)
        murmur.set_user(carol.session, mute=True, prioritySpeaker=True,
                        comment="c\u00e6 \"q\" \\ \x01")
        # A client may report anything as its pings; Murmur passes it on.
        murmur.nan_pinger = murmur.connect_user("dave nan", channel_id=tab,
                                                tcp_ping_avg=float("nan"),
                                                udp_ping_avg=float("inf"))

        url = "mumble://127.0.0.1:%d/?version=1.2.0" % murmur.port
        linux_text, linux_port = daemon_conf(ice=murmur.ice_endpoint, secret=murmur.secret, url=url)
        win_text, win_port = daemon_conf(ice=murmur.ice_endpoint, secret=murmur.secret, url=url)
        with Daemon(linux_text, binary=linux_binary) as linux, \
                windows_daemon(wine, win_text, tmp_path_factory.mktemp("win")) as windows:
            assert wait_for_port(linux_port), linux.log()
            assert wait_for_port(win_port, 30), windows.log()
            murmur.windows_daemon = windows
            yield murmur, linux_port, win_port


# Values that depend on when Murmur was asked.
TIMED = [
    (re.compile(rb'( (?:onlinesecs|idlesecs)=")\d+(")'), rb"\g<1>N\g<2>"),
    (re.compile(rb'("(?:onlinesecs|idlesecs)": )\d+'), rb"\g<1>N"),
]
DOCLEN = [
    (re.compile(rb"<x_skarvell_doclen>(\d+)</x_skarvell_doclen>"), b"<x_skarvell_doclen>N</x_skarvell_doclen>"),
    (re.compile(rb'"x_skarvell_doclen": (\d+)'), b'"x_skarvell_doclen": N'),
]


def normalised(doc):
    """The document with its own length checked, then that length and the
    time-dependent values replaced by N."""
    for pattern, replacement in DOCLEN:
        match = pattern.search(doc)
        if match:
            assert int(match.group(1)) == len(doc), doc
            doc = pattern.sub(replacement, doc)
    for pattern, replacement in TIMED:
        doc = pattern.sub(replacement, doc)
    return doc


@pytest.mark.parametrize("word", [b"xml", b"json"])
def test_documents_match_the_linux_build(murmur_and_daemons, word):
    murmur, linux_port, win_port = murmur_and_daemons
    linux_doc = request(linux_port, word)
    win_doc = request(win_port, word)
    assert b"x_skarvell_error" not in linux_doc, linux_doc
    assert normalised(win_doc) == normalised(linux_doc)
    # Read back by a real parser, the Windows document names every user
    # that Murmur has.
    if word == b"xml":
        names = [u.get("name") for u in ET.fromstring(win_doc).iter(
            "{http://mumble.sourceforge.net/Channel_Viewer_Protocol}user")]
    else:
        names = []
        pending = [json.loads(win_doc)["root"]]
        while pending:
            channel = pending.pop()
            names += [u["name"] for u in channel["users"]]
            pending += channel["channels"]
    assert sorted(names) == sorted(u["name"] for u in murmur.users().values())


def test_pings_that_are_no_numbers_are_written_as_zero(murmur_and_daemons):
    murmur, _, win_port = murmur_and_daemons
    pings = murmur.users()[murmur.nan_pinger.session]
    assert math.isnan(pings["tcpPing"]) and pings["udpPing"] == float("inf")

    xml_doc = request(win_port, b"xml")
    lint = subprocess.run(["xmllint", "--noout", "-"], input=xml_doc, capture_output=True)
    assert lint.returncode == 0 and not lint.stderr, lint.stderr
    [user] = [u for u in ET.fromstring(xml_doc).iter(
        "{http://mumble.sourceforge.net/Channel_Viewer_Protocol}user") if u.get("name") == "dave nan"]
    assert (user.get("udpPing"), user.get("tcpPing")) == ("0.00", "0.00")

    json_doc = request(win_port, b"json")
    jq = subprocess.run(["jq", "-c", '.. | objects | select(.name? == "dave nan") | [.udpPing, .tcpPing]'],
                        input=json_doc, capture_output=True)
    assert (jq.returncode, jq.stdout, jq.stderr) == (0, b"[0,0]\n", b"")
    assert b'"udpPing": 0.00,\n' in json_doc and b'"tcpPing": 0.00\n' in json_doc


def start_to_file(wine, conf_bytes, tmp_path):
    """skarvell-static.exe with its standard output on a file, as a service
    runs it: (process, path of the log)."""
    conf = tmp_path / "skarvell.ini"
    conf.write_bytes(conf_bytes)
    log = tmp_path / "skarvell.log"
    with open(str(log), "wb") as out:
        proc = subprocess.Popen([wine, DAEMON_EXE, "-conf", windows_path(conf)], stdin=subprocess.DEVNULL,
                                stdout=out, stderr=subprocess.STDOUT, cwd=WIN_BUILD_DIR)
    return proc, str(log)


def log_lines_until(path, last, timeout=30.0):
    deadline = time.monotonic() + timeout
    while True:
        with open(path, "rb") as f:
            lines = console_text(f.read()).split("\n")
        if last in lines or time.monotonic() > deadline:
            return lines
        time.sleep(0.05)


def stop(proc):
    proc.terminate()
    try:
        proc.wait(10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def test_log_on_a_file_is_complete_while_running_and_after_termination(wine, murmur_and_daemons, tmp_path):
    murmur, _, _ = murmur_and_daemons
    text, port = daemon_conf(ice=murmur.ice_endpoint, secret=murmur.secret)
    proc, log = start_to_file(wine, text.encode(), tmp_path)
    try:
        running = "Server is running on 127.0.0.1:%d." % port
        assert running in log_lines_until(log, running), open(log, "rb").read()
        assert json.loads(request(port, b"json"))["root"]["name"] == "Root"
        served = log_lines_until(log, "Removed client #1.")
    finally:
        stop(proc)
    with open(log, "rb") as f:
        after = console_text(f.read()).split("\n")

    assert served[:9] == ["", "skarvell-static version 1.2.0", "", "Using conf file: " + windows_path(
        tmp_path / "skarvell.ini"), "Obtaining server socket...", "Binding server socket...",
        "Changing to asynchronous mode...", "Opening server...", running]
    assert served[9].startswith("Client #1 connected from 127.0.0.1 on "), served
    assert served[10:] == ["Queried murmur again. The result was successful.",
                           "Finished sending document to client #1.", "Removed client #1.", ""]
    # Ended from outside, the daemon prints nothing more and loses nothing.
    assert after == served


def test_conf_file_with_a_byte_order_mark(wine, murmur_and_daemons, tmp_path):
    # As Windows Notepad saves it: EF BB BF, then the "ice=" line.
    murmur, _, _ = murmur_and_daemons
    text, port = daemon_conf(ice=murmur.ice_endpoint, secret=murmur.secret)
    assert text.startswith("ice=")
    proc, log = start_to_file(wine, b"\xef\xbb\xbf" + text.encode(), tmp_path)
    try:
        assert wait_for_port(port, 30), open(log, "rb").read()
        doc = request(port, b"xml")
    finally:
        stop(proc)
    root = ET.fromstring(doc)
    assert root.find("{http://mumble.sourceforge.net/Channel_Viewer_Protocol}channel").get("name") == "Root"


class Bulky:
    """What the bulky fixture holds: murmur, relay, daemon and its port."""


@pytest.fixture(scope="module")
def bulky(wine, tmp_path_factory):
    """skarvell-static.exe querying, through a relay, a Murmur whose tree
    makes documents of about 1.5 MB, which the kernel takes from the daemon
    whole before the client reads. The tree has no users: a document of an
    unchanged tree is the same to the byte."""
    from murmurfixture import MurmurServer

    with MurmurServer() as murmur, GatedRelay(murmur.ice_port) as relay:
        murmur.add_bulky_channels(1500000)
        text, port = daemon_conf(ice=relay.endpoint, secret=murmur.secret)
        with windows_daemon(wine, text, tmp_path_factory.mktemp("bulky")) as daemon:
            assert wait_for_port(port, 30), daemon.log()
            wait_for_line(daemon, "Removed client #1.", 10)  # the probe of the port
            held = Bulky()
            held.murmur, held.relay, held.daemon, held.port = murmur, relay, daemon, port
            yield held


@pytest.fixture(scope="module")
def bulky_windows_daemon(bulky):
    """(port, relay) of the bulky fixture."""
    return bulky.port, bulky.relay


@pytest.mark.parametrize("word", [b"xml", b"json"])
@pytest.mark.parametrize("extra", ["bytes", "line-end"], ids=["word-and-2000-bytes", "word-then-line-end"])
def test_whole_large_document_to_a_client_that_sends_more_than_its_word(bulky_windows_daemon, word, extra):
    # The daemon reads the request once; closing over the unread rest would
    # reset the connection and drop the tail of the document, which Winsock
    # took whole in one send.
    port, relay = bulky_windows_daemon
    if extra == "line-end":
        time.sleep(1.02 - time.time() % 1)  # a second of its own: no cached document
    with socket.create_connection((HOST, port), timeout=30) as s:
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        send_beyond_the_word(s, word, extra, relay)
        time.sleep(0.5)
        doc = read_to_end(s)
    assert len(doc) > 1000000
    for pattern, _ in DOCLEN:
        match = pattern.search(doc)
        if match:
            assert int(match.group(1)) == len(doc)
            break
    else:
        raise AssertionError(doc[:300])
    if word == b"xml":
        assert ET.fromstring(doc).tag == "{http://mumble.sourceforge.net/Channel_Viewer_Protocol}server"
    else:
        assert "x_skarvell_error" not in json.loads(doc)


# ---- the close after the document, shared documents, the log ----

SOURCES = ("127.77.%d.%d" % (n // 250, n % 250 + 1) for n in itertools.count())
QUERIED_OK = "Queried murmur again. The result was successful."


def log_lines(daemon):
    """The daemon's log so far, each line's CR LF taken off."""
    lines = daemon.log()
    assert all(line.endswith("\r") for line in lines), lines
    return [line[:-1] for line in lines]


def wait_for_line(daemon, line, timeout, mark=0):
    """Wait until `line` is in the log from index `mark` on."""
    deadline = time.monotonic() + timeout
    while line not in log_lines(daemon)[mark:]:
        assert time.monotonic() < deadline and daemon.proc.poll() is None, \
            "%r not seen; log from the mark:\n%s" % (line, "\n".join(log_lines(daemon)[mark:]))
        time.sleep(0.01)


def connect(daemon, port, rcvbuf=None):
    """A client connection and its number in the log, which the client's
    source address of its own tells."""
    source = next(SOURCES)
    mark = len(daemon.log())
    s = socket.socket()
    if rcvbuf is not None:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.settimeout(15)
    s.bind((source, 0))
    s.connect((HOST, port))
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    connected = re.compile(r"^Client #(\d+) connected from %s on " % re.escape(source))
    deadline = time.monotonic() + 10
    while True:
        found = [m for m in map(connected.match, log_lines(daemon)[mark:]) if m]
        if found:
            return s, int(found[0].group(1))
        assert time.monotonic() < deadline, log_lines(daemon)[mark:]
        time.sleep(0.01)


def client_lines(daemon, cid):
    tag = re.compile(r"#%d(\D|$)" % cid)
    return [line for line in log_lines(daemon) if tag.search(line)]


def read_until_closed(sock):
    """What the daemon sends until it closes: (bytes, None), or (the bytes
    before a reset, the error)."""
    chunks = []
    try:
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                return b"".join(chunks), None
            chunks.append(chunk)
    except OSError as e:
        return b"".join(chunks), e


def check_whole(doc, word):
    """A document from Murmur, whole by its own length field and read back
    by a parser; returns it."""
    for pattern, _ in DOCLEN:
        match = pattern.search(doc)
        if match:
            assert int(match.group(1)) == len(doc), (int(match.group(1)), len(doc))
            break
    else:
        raise AssertionError(doc[:300])
    if word == b"xml":
        root = ET.fromstring(doc)
        assert root.tag == "{http://mumble.sourceforge.net/Channel_Viewer_Protocol}server"
        assert not [e for e in root.iter() if e.tag.endswith("x_skarvell_error")]
    else:
        assert "x_skarvell_error" not in json.loads(doc)
    return doc


@pytest.mark.parametrize("word", [b"xml", b"json"])
def test_line_end_that_arrives_after_the_whole_document_was_handed_over(bulky, word):
    # Closing the socket at once would make the kernel answer the line end
    # with a reset and drop what the client has not yet read: it got some
    # 128 kB of a 1.5 MB document, then the reset.
    d = bulky.daemon
    s, cid = connect(d, bulky.port)
    with s:
        sent = time.monotonic()
        s.sendall(word)
        # The whole document is with the kernel before the line end comes.
        wait_for_line(d, "Finished sending document to client #%d." % cid, 10)
        time.sleep(max(0.0, sent + 0.1 - time.monotonic()))
        s.sendall(b"\r\n")
        time.sleep(0.5)
        doc, failure = read_until_closed(s)
        assert failure is None, "%d bytes, then %r" % (len(doc), failure)
    assert len(doc) > 1000000
    check_whole(doc, word)
    wait_for_line(d, "Removed client #%d." % cid, 5)
    assert client_lines(d, cid)[1:] == ["Finished sending document to client #%d." % cid,
                                        "Removed client #%d." % cid]


@pytest.mark.parametrize("then", ["closes", "resets", "stays"])
def test_a_client_that_has_its_document_is_removed_when_it_goes_or_at_its_time_limit(bulky, then):
    # The daemon shuts only its sending side after the document and reads
    # on: the client sees the end of the document while its connection is
    # still open, and the daemon lets go of it when the client closes or
    # resets, or when its 10 seconds are up, without a kick.
    d = bulky.daemon
    next_second()  # this client's request queries Murmur
    mark = len(d.log())
    before = time.time()
    s, cid = connect(d, bulky.port)
    connected = time.time()
    removed = "Removed client #%d." % cid
    with s:
        s.sendall(b"xml")
        doc, failure = read_until_closed(s)
        assert failure is None, "%d bytes, then %r" % (len(doc), failure)
        check_whole(doc, b"xml")
        if then == "stays":
            time.sleep(0.3)
            assert removed not in log_lines(d), "closed before the client's end"
            wait_for_line(d, removed, 14, mark)
            gone = time.time()
            assert int(before) + 10 <= gone < int(connected) + 12
        else:
            if then == "resets":
                s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            s.close()
            closed = time.monotonic()
            wait_for_line(d, removed, 5, mark)
            assert time.monotonic() - closed < 2.5
    lines = log_lines(d)[mark:]
    assert lines[0].startswith("Client #%d connected from 127.77." % cid), lines
    assert lines[1:] == [QUERIED_OK, "Finished sending document to client #%d." % cid, removed]


@pytest.mark.parametrize("data,shown", [
    ("x\u2028Removed client #1.".encode("utf-8"), r"x\xe2\x80\xa8Removed client #1."),
    ("x\u0085Finished sending document to client #1.".encode("utf-8"),
     r"x\xc2\x85Finished sending document to client #1."),
    ("x\u009b2J".encode("utf-8"), r"x\xc2\x9b2J"),
    (b"x\xff\xfe\t\\", r"x\xff\xfe\t\\"),
], ids=["U+2028", "NEL", "CSI", "not-UTF-8"])
def test_what_a_refused_client_sent_is_logged_in_printable_ascii(bulky, data, shown):
    d = bulky.daemon
    s, cid = connect(d, bulky.port)
    with s:
        s.sendall(data)
        assert read_all(s) == b""
    wait_for_line(d, "Removed client #%d." % cid, 5)
    assert client_lines(d, cid)[1:] == ['Client #%d is not following protocol. Data: "%s".' % (cid, shown),
                                        "Removed client #%d." % cid]


@pytest.fixture
def documents_of_several_mb(bulky):
    """The bulky Murmur's documents grown to 6 to 7 MB, which the kernel
    takes from the daemon only as the client reads (it holds about 4.3 MB
    for a client that reads nothing); back to 1.5 MB after. They grow by
    three times what Murmur's reply grows by (letters whose escapes are
    longer than they are), so that the reply of 3 MB arrives well within
    its 2 s where wine reads only 10 MB a second."""
    parent = bulky.murmur.add_channel("Several MB")
    bulky.murmur.add_bulky_channels(1500000, description_bytes=60000, parent_id=parent, letter="\u0436")
    next_second()  # the cache of the small tree is stale
    try:
        yield
    finally:
        bulky.murmur.server().removeChannel(parent)
        next_second()  # the cache of the large tree is stale


def memory(pid):
    """VmRSS and VmHWM of a process, in bytes."""
    values = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            name, _, value = line.partition(":")
            if name in ("VmRSS", "VmHWM"):
                number, unit = value.split()
                assert unit == "kB"
                values[name] = int(number) * 1024
    return values


def test_clients_that_never_read_share_one_copy_of_the_document(bulky, documents_of_several_mb):
    d, port = bulky.daemon, bulky.port
    # wine's loader runs the program in the process it was started as
    with open("/proc/%d/cmdline" % d.proc.pid, "rb") as f:
        assert f.read().split(b"\0")[0].endswith(b"skarvell-static.exe")
    sizes = [len(check_whole(request(port, word), word)) for word in (b"xml", b"json")]
    assert min(sizes) > 6000000

    count = 100
    before = memory(d.proc.pid)
    mark = len(d.log())
    with idle_clients(d, port, count, next(SOURCES)) as (idle, ids):
        # All connected first, then all their words at once, in the second
        # in which a refresh began and once it is done: the daemon reads
        # them in one pass and answers them from its cache.
        asking = asking_in_a_refreshed_second(lambda: log_lines(d), port, 0.1)
        for i, s in enumerate(idle):
            s.sendall((b"xml", b"json")[i % 2])

        # Accepted after them, a reading client is served once their words
        # have been read; it gets its document whole meanwhile.
        started = time.monotonic()
        check_whole(request(port, b"xml"), b"xml")
        took = time.monotonic() - started
        after = memory(d.proc.pid)
        log = log_lines(d)[mark:]
        assert not [cid for cid in ids if "Finished sending document to client #%d." % cid in log], \
            "the clients that do not read must still be being sent their documents"
        asking.close()
    # Each query while they ask renders a new pair of documents, which the
    # clients given it keep after the next query (the pair cached before is
    # in the first measure). A copy for each client would add a whole
    # document per client on top.
    queries = log.count(QUERIED_OK)
    shared = queries * sum(sizes)
    rise, peak = after["VmRSS"] - before["VmRSS"], after["VmHWM"] - before["VmHWM"]
    print("documents %s bytes, %d queries; %d clients: VmRSS %+d kB (%+d kB per client beyond the new pairs), "
          "VmHWM %+d kB; the reading client took %.2f s"
          % (sizes, queries, count, rise // 1024, (rise - shared) // 1024 // count, peak // 1024, took))
    assert rise < shared + count * min(sizes) / 10
    assert peak < shared + count * min(sizes) / 10
    for cid in ids:
        wait_for_line(d, "Removed client #%d." % cid, 10, mark)


def test_a_refresh_while_a_large_document_is_being_sent_leaves_it_whole(bulky, documents_of_several_mb):
    d, port = bulky.daemon, bulky.port
    first = check_whole(request(port, b"xml"), b"xml")
    # A small receive buffer keeps most of the document with the daemon.
    s, cid = connect(d, port, rcvbuf=65536)
    with s:
        s.sendall(b"xml")
        assert s.recv(1, socket.MSG_PEEK), "no answer"  # the daemon is sending
        name = "Added while a document is sent"
        added = bulky.murmur.add_channel(name)
        try:
            next_second()
            mark = len(d.log())
            refreshed = check_whole(request(port, b"xml"), b"xml")
            assert QUERIED_OK in log_lines(d)[mark:]
            assert name.encode() in refreshed and name.encode() not in first
            assert "Finished sending document to client #%d." % cid not in log_lines(d), \
                "the document must still be being sent when the refresh comes"
            doc, failure = read_until_closed(s)
        finally:
            bulky.murmur.server().removeChannel(added)
    assert failure is None, "%d bytes, then %r" % (len(doc), failure)
    assert doc == first
    check_whole(doc, b"xml")


# ---- a large reply from Murmur ----

def test_user_listing_of_3_mb_is_served_whole(wine, tmp_path):
    """24 users whose comments carry images of 128 KB, as Murmur lets users
    set them: Murmur's getUsers reply is about 3.1 MB. The daemon reads it
    within its 2 s reply limit and serves every user with its comment.

    Under wine each select and receive of the read costs 0.1 to 0.35 ms on
    the machines measured (bench/run_recvrate.sh), so where wine reads only
    10 MB a second the reply takes about a third of a second, and the whole
    request about half a second: a wide margin, also beside the rest of the
    test run. That the read grows its stream only a few times however large
    the reply is, the unit tests of the timed read show."""
    from murmurfixture import MurmurServer

    image = '<img src="data:image/png;base64,' + "iVBORw0KGgoAAAANSUhEUgAA" * 5460 + '"/>'
    names = ["user %02d" % n for n in range(24)]
    with MurmurServer(users=len(names) + 10) as murmur:
        lobby = murmur.add_channel("Lobby")
        for name in names:
            murmur.set_user(murmur.connect_user(name, channel_id=lobby).session, comment=image)
        text, port = daemon_conf(ice=murmur.ice_endpoint, secret=murmur.secret)
        with windows_daemon(wine, text, tmp_path) as daemon:
            assert wait_for_port(port, 30), daemon.log()
            # The first request waits for the query, and so for the reply.
            started = time.monotonic()
            xml_doc = check_whole(request(port, b"xml", timeout=30), b"xml")
            print("the XML document of %d bytes took %.2f s, the query included"
                  % (len(xml_doc), time.monotonic() - started))
            json_doc = check_whole(request(port, b"json", timeout=30), b"json")
    assert len(json_doc) > 3000000
    users = [u for c in json.loads(json_doc)["root"]["channels"] if c["name"] == "Lobby" for u in c["users"]]
    assert sorted(u["name"] for u in users) == names
    assert all(u["comment"] == image for u in users)
    cvp = "{http://mumble.sourceforge.net/Channel_Viewer_Protocol}"
    users = list(ET.fromstring(xml_doc).iter(cvp + "user"))
    assert sorted(u.get("name") for u in users) == names
    assert all(u.get("comment") == image for u in users)


# ---- the daemon probe ----

def test_probe_usage(wine):
    status, out = run_exe(wine, PROBE_EXE)
    assert (status, out) == (0, "test_skarvell <IP> <PORT>\n")


def test_probe_truncated_answer(wine):
    # Reads the 3-byte request, answers 30 bytes and closes: what no real
    # daemon does.
    with FakePeer(b'<?xml version="1.0" encoding="UTF-8" ?>\n'[:30], expect=3, close=True) as peer:
        status, out = run_exe(wine, PROBE_EXE, HOST, peer.port)
    assert (status, out) == (0, 'Unable to read Skarvell result. Error: Cannot read Skarvell XML '
                                'header: "Socket read EOF.".\n')


@pytest.mark.parametrize("build", ["linux", "windows"])
def test_probe_finds_both_daemons(wine, murmur_and_daemons, build):
    _, linux_port, win_port = murmur_and_daemons
    port = linux_port if build == "linux" else win_port
    status, out = run_exe(wine, PROBE_EXE, HOST, port)
    assert (status, out) == (0, "Skarvell server found at: %s:%d\n" % (HOST, port))


def test_a_request_behind_more_idle_clients_than_a_default_winsock_set_holds(murmur_and_daemons):
    # Winsock's headers size a descriptor set for 64 sockets; the daemon's
    # hold 512. A client accepted after 100 silent ones must still be read
    # at once, not only when the silent ones reach the 10-second limit.
    murmur, _, win_port = murmur_and_daemons
    # The silent ones are connected in batches that the listen queue holds,
    # so that none waits for a retried handshake: the daemon has them all
    # within a second, and a request it left for their limit would wait 9 s.
    with idle_clients(murmur.windows_daemon, win_port, 100):
        started = time.monotonic()
        doc = request(win_port, b"xml")
        assert time.monotonic() - started < 5
        assert int(ET.fromstring(doc).findtext(
            "{http://mumble.sourceforge.net/Channel_Viewer_Protocol}x_skarvell_doclen")) == len(doc)
