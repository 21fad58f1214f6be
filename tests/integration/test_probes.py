"""The two probes, tindrel and test_skarvell-static, against real peers (a
murmurd and its Ice endpoint, a running skarvell) and, for what a real peer
cannot be made to do, against a scripted loopback server.

The three cases that wait out the probes' 5-second deadline are started
together at the beginning of the module and checked at its end."""
import concurrent.futures
import os
import shutil
import socket
import subprocess
import tempfile
import time

import pytest

from conftest import Daemon, FakePeer, daemon_conf, program
from murmurfixture import MurmurServer

HOST = "127.0.0.1"

# An Ice validate-connection message: magic, protocol 1.0, encoding 1.0,
# type 3, no compression, size 14.
VALIDATE = bytes.fromhex("49636550 0100 0100 03 00 0E000000")
# A well-formed reply (type 2, size 19): request id 1, status success.
REPLY = bytes.fromhex("49636550 0100 0100 02 00 13000000 01000000 00")
WRONG_MAGIC = b"IceQ" + VALIDATE[4:]

XML_DECL = b'<?xml version="1.0" encoding="UTF-8" ?>\n'
assert len(XML_DECL) == 40

REFUSED_TEXT = '(111): "Connection refused "'
TIMED_OUT_ICE = ('Unable to validate ICE validation. Error: '
                 'Unable to read ICE header: "Operation timed out.".\n')
TIMED_OUT_SKARVELL = ('Unable to read Skarvell result. Error: '
                      'Cannot read Skarvell XML header: "Operation timed out.".\n')


def run(name, *args):
    """Run a probe; (exit status, stdout text, stderr bytes, seconds)."""
    start = time.monotonic()
    done = subprocess.run([program(name)] + [str(a) for a in args],
                          capture_output=True, timeout=30)
    return (done.returncode, done.stdout.decode("utf-8", "replace"), done.stderr,
            time.monotonic() - start)


@pytest.fixture(scope="module")
def murmur():
    # Started from the main test thread: murmurd lives as long as that thread.
    with MurmurServer() as m:
        yield m


@pytest.fixture
def unused_port():
    """A loopback port that is bound but not listening: connections to it
    are refused, and no other process can take it meanwhile."""
    with socket.socket() as s:
        s.bind((HOST, 0))
        yield s.getsockname()[1]


@pytest.fixture(scope="module", autouse=True)
def slow_runs(murmur):
    """The probes that wait out their 5-second deadline, started together.

    Murmur's voice port speaks TLS and waits for the client to begin, so it
    stays silent towards both probes (the three bytes of "xml" are not yet a
    TLS record). Its Ice endpoint sends the 14-byte validate-connection
    message and then waits for a full Ice header, so the daemon probe gets
    fewer than 40 bytes and then silence."""
    pool = concurrent.futures.ThreadPoolExecutor(max_workers=3)
    runs = {
        "tindrel, silent peer": (
            pool.submit(run, "tindrel", HOST, murmur.port), 1, TIMED_OUT_ICE),
        "test_skarvell-static, silent peer": (
            pool.submit(run, "test_skarvell-static", HOST, murmur.port), 0, TIMED_OUT_SKARVELL),
        "test_skarvell-static, 14 bytes then silence": (
            pool.submit(run, "test_skarvell-static", HOST, murmur.ice_port), 0, TIMED_OUT_SKARVELL),
    }
    yield runs
    pool.shutdown(wait=True)


def test_tindrel_is_statically_linked():
    if os.environ.get("SKARVELL_SANITIZED") == "1":
        pytest.skip("the sanitizer build links its runtime dynamically")
    ldd = shutil.which("ldd")
    if ldd is None:
        pytest.skip("ldd is not installed")
    done = subprocess.run([ldd, program("tindrel")], capture_output=True, text=True)
    text = done.stdout + done.stderr
    assert "not a dynamic executable" in text or "statically linked" in text, text


@pytest.mark.parametrize("extra", [[], ["ignored"]])
def test_tindrel_finds_murmur_ice_endpoint(murmur, extra):
    rc, out, err, _ = run("tindrel", HOST, murmur.ice_port, *extra)
    assert (rc, out, err) == (0, "ICE server found at: %s:%d\n" % (HOST, murmur.ice_port), b"")


@pytest.mark.parametrize("reply, close, rc, line", [
    (VALIDATE, False, 0, None),
    ([VALIDATE[:5], 0.2, VALIDATE[5:]], False, 0, None),
    (REPLY, False, 1, "Unable to interpret ICE validation.\n"),
    (WRONG_MAGIC, False, 1,
     "Unable to validate ICE validation. Error: Unsupported or invalid ICE protocol version.\n"),
    (VALIDATE[:5], True, 1,
     'Unable to validate ICE validation. Error: Unable to read ICE header: "Socket read EOF.".\n'),
], ids=["validate", "validate in chunks", "reply", "wrong magic", "short header then close"])
def test_tindrel_against_scripted_server(reply, close, rc, line):
    with FakePeer(reply, close=close) as peer:
        got = run("tindrel", HOST, peer.port)
        sent = peer.finish()
    if line is None:
        line = "ICE server found at: %s:%d\n" % (HOST, peer.port)
    assert got[:3] == (rc, line, b"")
    assert sent == b"", "tindrel must not write to the server"


@pytest.mark.parametrize("murmur_up", [True, False], ids=["murmur answers", "murmur down"])
def test_skarvell_probe_finds_daemon(murmur, unused_port, murmur_up):
    ice_port = murmur.ice_port if murmur_up else unused_port
    text, port = daemon_conf(ice="tcp -h %s -p %d" % (HOST, ice_port), secret=murmur.secret)
    with Daemon(text) as daemon:
        daemon.wait_running()
        rc, out, err, _ = run("test_skarvell-static", HOST, port, "ignored")
        assert (rc, out, err) == (0, "Skarvell server found at: %s:%d\n" % (HOST, port), b"")
        outcome = "successful." if murmur_up else "not successful."
        daemon.wait_line("Queried murmur again. The result was " + outcome)


@pytest.mark.parametrize("reply, close, line", [
    (XML_DECL, False, None),
    (b"HTTP/1.0 200 OK\r\n\r\n" + XML_DECL[:21], False, None),
    ([XML_DECL[:10], 0.2, XML_DECL[10:]], False, None),
    (b"\0" + XML_DECL[:39], False, "Cannot parse Skarvell XML header."),
    (b"x" * 37 + XML_DECL, False, "Cannot parse Skarvell XML header."),
    (XML_DECL[:30], True, 'Cannot read Skarvell XML header: "Socket read EOF.".'),
], ids=["declaration", "after other text", "in chunks", "NUL before", "beyond 40 bytes",
        "30 bytes then close"])
def test_skarvell_probe_against_scripted_server(reply, close, line):
    with FakePeer(reply, expect=3, close=close) as peer:
        got = run("test_skarvell-static", HOST, peer.port)
        sent = peer.finish()
    if line is None:
        line = "Skarvell server found at: %s:%d\n" % (HOST, peer.port)
    else:
        line = "Unable to read Skarvell result. Error: " + line + "\n"
    assert got[:3] == (0, line, b"")
    assert sent == b"xml"


@pytest.mark.parametrize("name, rc, line", [
    ("tindrel", 1, 'Unable to validate ICE validation. Error: Unable to read ICE header: '
                   '"Cannot read from socket. Socket error: %s".\n' % REFUSED_TEXT),
    ("test_skarvell-static", 0, "Unable to send Skarvell request. Error: "
                                "Cannot write to socket. Socket error: %s\n" % REFUSED_TEXT),
], ids=["tindrel", "test_skarvell-static"])
@pytest.mark.parametrize("port_text", ["unused", "abc"])
def test_nothing_listening(unused_port, name, rc, line, port_text):
    # Linux reports the refusal as writability, so the connect waits pass and
    # the first socket operation after them meets the error. A port text
    # without a number means port 0, where nothing can listen.
    port = unused_port if port_text == "unused" else port_text
    got = run(name, HOST, port)
    assert got[:3] == (rc, line, b"")
    assert got[3] < 2, "a refusal must not wait out the connect waits"


@pytest.mark.parametrize("name, reply, expect, rc, line", [
    ("tindrel", VALIDATE, 0, 0, "ICE server found at: %s:70000\n" % HOST),
    ("test_skarvell-static", XML_DECL, 3, 0, "Skarvell server found at: %s:70000\n" % HOST),
], ids=["tindrel", "test_skarvell-static"])
def test_port_above_65535_uses_low_16_bits(name, reply, expect, rc, line):
    try:
        peer = FakePeer(reply, expect=expect, port=70000 & 0xFFFF)
    except OSError:
        pytest.skip("port 4464 is taken")
    with peer:
        got = run(name, HOST, "70000")
        peer.finish()
    assert peer.accepted.is_set()
    assert got[:3] == (rc, line, b"")


@pytest.mark.parametrize("name, rc, line", [
    ("tindrel", 1, "tindrel <IP> <PORT>\n"),
    ("test_skarvell-static", 0, "test_skarvell <IP> <PORT>\n"),
], ids=["tindrel", "test_skarvell-static"])
@pytest.mark.parametrize("args", [[], [HOST]], ids=["no argument", "one argument"])
def test_usage_line(name, rc, line, args):
    assert run(name, *args)[:3] == (rc, line, b"")
    strace = shutil.which("strace")
    if strace is None:
        return
    with tempfile.NamedTemporaryFile("r") as trace:
        subprocess.run([strace, "-f", "-e", "trace=socket", "-o", trace.name,
                        program(name)] + args, capture_output=True, timeout=30)
        calls = trace.read()
    if "+++ exited with" not in calls:
        return  # strace cannot trace here
    assert "socket(" not in calls, "no socket may be opened for the usage line"


@pytest.mark.parametrize("case", ["tindrel, silent peer", "test_skarvell-static, silent peer",
                                  "test_skarvell-static, 14 bytes then silence"])
def test_silent_peer_times_out_after_5_seconds(slow_runs, case):
    future, rc, line = slow_runs[case]
    got_rc, out, err, seconds = future.result(timeout=30)
    assert (got_rc, out, err) == (rc, line, b"")
    assert 4.9 <= seconds < 9, seconds
