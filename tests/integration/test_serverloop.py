"""The daemon's server loop over real TCP: the request word, refusals and how
they are logged, end of stream, the session time limit, client numbering, many
clients at once, clients beyond the descriptor-set limit, and the close of a
connection whose client sent more than its word.

Most tests run no Murmur: "ice=" names a closed loopback port, so every
answer is an error document, which is a complete XML or JSON document all the
same. The tests of large documents and of many idle connections query a real
Murmur whose channels carry long descriptions.
"""
import json
import os
import re
import resource
import socket
import threading
import time
import xml.etree.ElementTree as ET

import pytest

from conftest import (BUILD_DIR, Daemon, GatedRelay, asking_in_a_refreshed_second, daemon_conf, idle_clients,
                      next_second, read_all, read_to_end, request, send_beyond_the_word)
from murmurfixture import MurmurServer

XML_DECL = b'<?xml version="1.0" encoding="UTF-8" ?>'
DOCLEN_RE = re.compile(rb'<x_skarvell_doclen>(\d+)</x_skarvell_doclen>|"x_skarvell_doclen": (\d+)')
QUERIED = "Queried murmur again. The result was not successful."
CONNECT_RE = re.compile(r"^Client #(\d+) connected from (\d+\.\d+\.\d+\.\d+) on (.*)$")


@pytest.fixture(scope="module")
def daemon():
    text, port = daemon_conf()
    with Daemon(text) as d:
        d.wait_running()
        d.port = port
        yield d


def wait_after(d, mark, predicate, timeout=10.0):
    """The first log line from index `mark` on for which predicate holds."""
    deadline = time.time() + timeout
    while True:
        lines = d.log()
        for line in lines[mark:]:
            if predicate(line):
                return line
        if time.time() > deadline or d.proc.poll() is not None:
            raise AssertionError("log line not seen; log from the mark:\n" + "\n".join(lines[mark:]))
        time.sleep(0.01)


def connect(d, source="127.0.0.1"):
    """A client connection; returns (socket, client number, connect line)."""
    mark = len(d.log())
    s = socket.socket()
    s.bind((source, 0))
    s.settimeout(15)
    s.connect(("127.0.0.1", d.port))
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    line = wait_after(d, mark, lambda l: CONNECT_RE.match(l) is not None)
    return s, int(CONNECT_RE.match(line).group(1)), line



def client_lines(d, cid):
    tag = re.compile(r"#%d(\D|$)" % cid)
    return [line for line in d.log() if tag.search(line)]


def wait_removed(d, cid, timeout=10.0):
    return wait_after(d, 0, lambda l: l == "Removed client #%d." % cid, timeout)


def check_document(answer, kind):
    if kind == "xml":
        assert answer.startswith(XML_DECL + b"\n"), answer
        root = ET.fromstring(answer)
        assert root.tag == "server"
        assert root.find("x_skarvell_error").text.startswith("Cannot connect to Murmur.")
    else:
        assert answer.startswith(b"{"), answer
        doc = json.loads(answer.decode("utf-8"))
        assert doc["x_skarvell_error"].startswith("Cannot connect to Murmur.")


# ------------------------------------------------------------ request words

@pytest.mark.parametrize("chunks, kind", [
    ([b"xml"], "xml"),
    ([b"json"], "json"),
    ([b"x", b"m", b"l"], "xml"),
    ([b"j", b"s", b"o", b"n"], "json"),
    ([b"js", b"on"], "json"),
    ([b"", b"x", b"", b"ml"], "xml"),
    ([b"xmlfoo"], "xml"),
    ([b"json\n"], "json"),
    ([b"xml\r\n"], "xml"),
    ([b"xmlXML and more"], "xml"),
    ([b"json\x00\xff\xfe"], "json"),
    # a chunk that starts with a zero byte adds nothing: the client waits on
    ([b"\x00xml", b"json"], "json"),
    ([b"x", b"\x00", b"ml"], "xml"),
], ids=repr)
def test_answered(daemon, chunks, kind):
    s, cid, _ = connect(daemon)
    with s:
        for i, chunk in enumerate(chunks):
            if i:
                # fifty passes of the loop: every chunk is a read of its own
                time.sleep(0.25)
            if chunk:
                s.sendall(chunk)
        answer = read_all(s)
    check_document(answer, kind)
    wait_removed(daemon, cid)
    lines = client_lines(daemon, cid)
    assert lines[1:] == ["Finished sending document to client #%d." % cid, "Removed client #%d." % cid]


@pytest.mark.parametrize("data, shown", [
    (b"XML", "XML"),
    (b"Json", "Json"),
    (b"hello", "hello"),
    (b"xy", "xy"),
    (b"jsx", "jsx"),
    (b" xml", " xml"),
    (b"ab\x00cd", "ab"),
    # what a client sends cannot forge a log line or hide in one
    (b"x\nServer is running on 1.2.3.4:5.", r"x\nServer is running on 1.2.3.4:5."),
    (b"x\r\nRemoved client #1.\n", r"x\r\nRemoved client #1.\n"),
    (b"\t\\\x01\x1b[2J\x1f\x7f ~\"", r'\t\\\x01\x1b[2J\x1f\x7f ~"'),
    # nor steer a terminal, split a line for a Unicode-aware reader, or leave
    # bytes that are not UTF-8: every byte beyond ASCII is escaped
    ("é€😀".encode("utf-8"), r"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"),
    ("x\u2028Removed client #1.".encode("utf-8"), r"x\xe2\x80\xa8Removed client #1."),
    ("x\u0085Finished sending document to client #1.".encode("utf-8"),
     r"x\xc2\x85Finished sending document to client #1."),
    ("x\u009b2J".encode("utf-8"), r"x\xc2\x9b2J"),
    (b"x\x9b2J\xff\xfe\xc3", r"x\x9b2J\xff\xfe\xc3"),
], ids=repr)
def test_refused_without_answer(daemon, data, shown):
    s, cid, _ = connect(daemon)
    with s:
        s.sendall(data)
        answer = read_all(s)
    assert answer == b""
    wait_removed(daemon, cid)
    assert client_lines(daemon, cid)[1:] == [
        'Client #%d is not following protocol. Data: "%s".' % (cid, shown),
        "Removed client #%d." % cid]
    log = daemon.log()
    assert [line for line in log if line.startswith("Server is running on ")] == \
        ["Server is running on 127.0.0.1:%d." % daemon.port]
    assert log.count("Removed client #1.") <= 1


@pytest.mark.parametrize("data", [b"", b"x", b"js", b"jso", b"\x00"], ids=repr)
def test_end_of_stream_before_the_word(daemon, data):
    s, cid, _ = connect(daemon)
    with s:
        if data:
            s.sendall(data)
        s.shutdown(socket.SHUT_WR)
        assert read_all(s) == b""
    wait_removed(daemon, cid)
    assert client_lines(daemon, cid)[1:] == ["Received EOF from client #%d" % cid, "Removed client #%d." % cid]


# --------------------------------------------------------- session time limit

def test_clients_without_a_word_are_kicked_after_ten_seconds(daemon):
    payloads = [b"", b"js", b"xm", b"\x00"]
    clients = []
    for data in payloads:
        s, cid, line = connect(daemon)
        if data:
            s.sendall(data)
        stamp = CONNECT_RE.match(line).group(3)
        connected = time.mktime(time.strptime(stamp, "%a %b %d %H:%M:%S %Y"))
        clients.append((s, cid, connected))

    # a client that is answered meanwhile is not disturbed by the waiting ones
    check_document(request(daemon.port, b"xml"), "xml")

    for s, cid, connected in clients:
        kick = "Client #%d is being kicked for exceeding the maximum session time of 10 seconds." % cid
        wait_after(daemon, 0, lambda l: l == kick, timeout=15)
        seen = time.time()
        # 10 whole seconds of the wall clock: never sooner, and in the first
        # pass after that (an idle pass waits at most a second; the rest is
        # the margin of a slow machine)
        assert connected + 10 <= seen < connected + 12
        wait_removed(daemon, cid)
        assert client_lines(daemon, cid)[1:] == [kick, "Removed client #%d." % cid]
        with s:
            assert read_all(s) == b""


# ------------------------------------------------------------ fresh daemons

def test_log_of_a_fresh_daemon(tmp_path):
    """Client numbers count from 1 and are not reused; every line of the log,
    the peer address and the connect time included."""
    text, port = daemon_conf()
    with Daemon(text) as d:
        d.wait_running()
        d.port = port
        before = time.time()
        steps = [("127.0.0.2", b"xml"), ("127.0.0.3", b"hello"), ("127.0.0.1", None), ("127.0.0.4", b"json")]
        for source, data in steps:
            s, cid, _ = connect(d, source)
            with s:
                if data is None:
                    s.shutdown(socket.SHUT_WR)
                else:
                    s.sendall(data)
                read_all(s)
            wait_removed(d, cid)
        after = time.time()

        log = d.log()
        stamps = []
        for i, line in enumerate(log):
            m = CONNECT_RE.match(line)
            if m:
                stamps.append(m.group(3))
                log[i] = line[:-len(m.group(3))] + "<time>"
        assert log[:log.index(QUERIED)] + [l for l in log[log.index(QUERIED):] if l != QUERIED] == [
            "", "skarvell version 1.2.0", "", "Using conf file: " + d.conf_path,
            "Obtaining server socket...", "Binding server socket...", "Changing to asynchronous mode...",
            "Opening server...", "Server is running on 127.0.0.1:%d." % port,
            "Client #1 connected from 127.0.0.2 on <time>",
            "Finished sending document to client #1.", "Removed client #1.",
            "Client #2 connected from 127.0.0.3 on <time>",
            'Client #2 is not following protocol. Data: "hello".', "Removed client #2.",
            "Client #3 connected from 127.0.0.1 on <time>",
            "Received EOF from client #3", "Removed client #3.",
            "Client #4 connected from 127.0.0.4 on <time>",
            "Finished sending document to client #4.", "Removed client #4.",
        ]
        assert log.index(QUERIED) == log.index("Client #1 connected from 127.0.0.2 on <time>") + 1
        for stamp in stamps:
            # the C library's "%c": "Sat Dec 12 13:02:28 2026"
            assert re.match(r"^[A-Z][a-z]{2} [A-Z][a-z]{2} [ \d]\d \d\d:\d\d:\d\d \d{4}$", stamp), stamp
            when = time.mktime(time.strptime(stamp, "%a %b %d %H:%M:%S %Y"))
            assert int(before) - 1 <= when <= after + 1


def test_many_clients_at_once():
    text, port = daemon_conf()
    with Daemon(text) as d:
        d.wait_running()
        count = 200
        answers = [None] * count
        start = threading.Barrier(count)

        def one(i):
            start.wait()
            try:
                answers[i] = request(port, b"xml", timeout=40)
            except OSError as e:
                answers[i] = e

        threads = [threading.Thread(target=one, args=(i,)) for i in range(count)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        for answer in answers:
            assert isinstance(answer, bytes), answer
            check_document(answer, "xml")

        wait_after(d, 0, lambda l: l == "Removed client #%d." % count)
        log = d.log()
        for cid in range(1, count + 1):
            assert "Finished sending document to client #%d." % cid in log
        assert not [l for l in log if "kicked" in l or "Unable to" in l or "not following" in l]
        # and it goes on serving
        check_document(request(port, b"json"), "json")
        assert d.proc.poll() is None


# ------------------------------------------------ large documents from Murmur

def murmur_with_documents_of(total_bytes):
    """A real Murmur whose channel descriptions make documents of about
    `total_bytes`."""
    with MurmurServer() as murmur:
        murmur.add_bulky_channels(total_bytes)
        yield murmur


@pytest.fixture(scope="module")
def bulky_murmur():
    """A real Murmur whose tree makes documents of about 1.5 MB."""
    yield from murmur_with_documents_of(1500000)


def check_murmur_document(answer, kind):
    """A document from Murmur, not an error document: whole (its own length
    field says so) and read back by a parser."""
    match = DOCLEN_RE.search(answer)
    assert match, answer[:300]
    assert int(match.group(1) or match.group(2)) == len(answer)
    if kind == "xml":
        root = ET.fromstring(answer)
        assert root.tag.endswith("}server"), answer[:300]
        assert not [e for e in root.iter() if e.tag.endswith("x_skarvell_error")]
    else:
        assert "x_skarvell_error" not in json.loads(answer.decode("utf-8"))


@pytest.mark.parametrize("kind", ["xml", "json"])
@pytest.mark.parametrize("extra", [None, "bytes", "line-end", "late-line-end"],
                         ids=["word-only", "word-and-2000-bytes", "word-then-line-end", "line-end-after-the-document"])
def test_whole_large_document_to_a_client_that_sends_more_than_its_word(bulky_murmur, kind, extra):
    """The daemon reads the request once; what the client sent beyond it must
    not turn the close after the document into a reset that drops its tail.
    The kernel takes the whole document from the daemon at once, so the
    client, which reads only half a second later, finds it all queued."""
    with GatedRelay(bulky_murmur.ice_port) as relay:
        text, port = daemon_conf(ice=relay.endpoint, secret=bulky_murmur.secret)
        with Daemon(text) as d:
            d.wait_running()
            d.port = port
            s, cid, _ = connect(d)
            with s:
                if extra is None:
                    s.sendall(kind.encode())
                elif extra == "late-line-end":
                    # the line end arrives once the whole document is with
                    # the kernel, as a segment held back a round trip would
                    s.sendall(kind.encode())
                    wait_after(d, 0, lambda l: l == "Finished sending document to client #%d." % cid)
                    s.sendall(b"\r\n")
                else:
                    send_beyond_the_word(s, kind.encode(), extra, relay)
                time.sleep(0.5)
                answer = read_to_end(s)
            assert len(answer) > 1000000
            check_murmur_document(answer, kind)
            wait_removed(d, cid)
            assert client_lines(d, cid)[1:] == ["Finished sending document to client #%d." % cid,
                                                "Removed client #%d." % cid]


REFUSED_RE = re.compile(r"^Client #(\d+) is being closed: its socket does not fit the descriptor set\.$")


def refused_ids(log):
    """The numbers of the clients refused for want of a descriptor number."""
    return [int(m.group(1)) for m in map(REFUSED_RE.match, log) if m]


def test_clients_beyond_the_reserve_are_refused_and_murmur_stays_reachable(bulky_murmur):
    """With a raised descriptor limit and more than 1024 connections, client
    sockets would take every descriptor number a select set holds. The top
    16 numbers are kept for the daemon's own sockets: a client given one is
    closed at once, the others are served, and the engine's connection to
    Murmur still fits, so a client served meanwhile gets Murmur's document,
    not an error about the descriptor set."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard < 2048:
        pytest.skip("descriptor limit too low")
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, 2048), hard))
    total = 1060
    text, port = daemon_conf(ice=bulky_murmur.ice_endpoint, secret=bulky_murmur.secret)
    prefix = ["bash", "-c", 'ulimit -n 4096 && exec "$@"', "bash"]
    with Daemon(text, command_prefix=prefix) as d:
        d.wait_running()
        d.port = port
        with idle_clients(d, port, total) as (clients, _):
            log = d.log()
            refused = refused_ids(log)
            assert refused, "no client was refused"
            first = min(refused)
            # descriptors 0-3 are standard streams and the listening socket,
            # 1008-1023 the reserve
            assert 1000 < first <= 1005
            assert refused == list(range(first, total + 1))
            for cid in refused:
                assert "Client #%d connected from 127.0.0.1 on " % cid in log[log.index(
                    "Client #%d is being closed: its socket does not fit the descriptor set." % cid) - 1]
            # a refused client sees its connection closed without an answer
            clients[first - 1].settimeout(5)
            assert read_all(clients[first - 1]) == b""

            # the client on the highest descriptor below the reserve is served
            # with what Murmur says: the engine's socket found a number
            s = clients[first - 2]
            s.sendall(b"xml")
            answer = read_to_end(s)
            s.close()
            assert b"does not fit the descriptor set" not in answer
            check_murmur_document(answer, "xml")
            wait_removed(d, first - 1)

            # free a few low descriptors; a new client is served again
            for s in clients[:8]:
                s.close()
            for cid in range(1, 9):
                wait_removed(d, cid)
            check_murmur_document(request(port, b"json"), "json")
            assert d.proc.poll() is None
            assert "Queried murmur again. The result was not successful." not in d.log()


# ------------------------------------------- after the document: lingering

@pytest.mark.parametrize("after", ["silent", "keeps-sending"])
def test_client_that_never_closes_after_its_document_is_removed_within_its_time(bulky_murmur, after):
    """Once its document is with the kernel, the daemon ends its side and
    reads what the client still sends until the client closes. A client
    that never does is closed when its 10 seconds are up, without being
    logged as kicked, and nobody else waits for it meanwhile."""
    text, port = daemon_conf(ice=bulky_murmur.ice_endpoint, secret=bulky_murmur.secret)
    with Daemon(text) as d:
        d.wait_running()
        d.port = port
        s, cid, line = connect(d)
        connected = time.mktime(time.strptime(CONNECT_RE.match(line).group(3), "%a %b %d %H:%M:%S %Y"))
        with s:
            s.sendall(b"xml")
            answer = read_to_end(s)   # the daemon's end of the document
            check_murmur_document(answer, "xml")
            stop = threading.Event()
            flood = None
            if after == "keeps-sending":
                def send_forever():
                    try:
                        while not stop.is_set():
                            s.sendall(b"\r\n" * 8192)
                    except OSError:
                        pass
                flood = threading.Thread(target=send_forever, daemon=True)
                flood.start()
            try:
                check_murmur_document(request(port, b"json"), "json")
                wait_removed(d, cid, timeout=15)
                removed = time.time()
            finally:
                stop.set()
                if flood is not None:
                    flood.join(5)
        assert connected + 10 <= removed < connected + 12
        assert client_lines(d, cid)[1:] == ["Finished sending document to client #%d." % cid,
                                            "Removed client #%d." % cid]
        assert d.proc.poll() is None


# ------------------------------------------------- one copy of a document

@pytest.fixture(scope="module")
def several_mb_murmur():
    """A real Murmur whose tree makes documents of about 5 MB."""
    yield from murmur_with_documents_of(5000000)


def memory(pid, field):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no %s for %d" % (field, pid))


def test_clients_that_never_read_share_the_document(several_mb_murmur):
    """100 clients ask for a document of about 5 MB and read nothing: they
    share the daemon's one copy, so its memory barely moves, and a client
    that does read meanwhile gets the document whole."""
    text, port = daemon_conf(ice=several_mb_murmur.ice_endpoint, secret=several_mb_murmur.secret)
    queried = "Queried murmur again. The result was successful."
    with Daemon(text) as d:
        d.wait_running()
        d.port = port
        with idle_clients(d, port, 100) as (idle, ids):
            for s in idle:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            # All 100 ask in the second in which one refresh began, so that
            # there is one document to share.
            asking = asking_in_a_refreshed_second(d.log, port, 0.2)
            settled = memory(d.proc.pid, "VmRSS")
            with asking:
                refreshes = d.log().count(queried)
                for s in idle:
                    s.sendall(b"xml")
                time.sleep(0.5)
                # a second that ended too soon after all makes another
                # document to share
                late = d.log().count(queried) - refreshes
                rise = memory(d.proc.pid, "VmRSS") - settled
                size = len(read_all(asking))
            print("document %d bytes; resident memory rose by %d KiB with 100 clients not reading"
                  % (size, rise // 1024))
            assert size > 4000000
            assert rise < size * (1 + 2 * late)
            # a client that reads meanwhile gets the document whole
            check_murmur_document(request(port, b"xml"), "xml")
            assert not [l for l in d.log() if l.startswith("Finished sending document to client #") and
                        int(l.split("#")[1].rstrip(".")) in ids]
        assert d.proc.poll() is None


def test_refresh_while_a_large_document_is_sent_leaves_it_whole(several_mb_murmur):
    """A client that has not read its document yet when a refresh replaces
    the cache still gets the document of its own request, whole."""
    text, port = daemon_conf(ice=several_mb_murmur.ice_endpoint, secret=several_mb_murmur.secret)
    with Daemon(text) as d:
        d.wait_running()
        d.port = port
        slow, cid, _ = connect(d)
        added = None
        with slow:
            slow.sendall(b"json")
            wait_after(d, 0, lambda l: l.startswith("Queried murmur again."))
            time.sleep(0.2)
            assert "Finished sending document to client #%d." % cid not in d.log()
            added = several_mb_murmur.add_channel("Added while sending", 0)
            try:
                now = time.time()
                time.sleep(int(now) + 1 - now + 0.05)
                fresh = json.loads(request(port, b"json").decode("utf-8"))
                assert "Added while sending" in [c["name"] for c in fresh["root"]["channels"]]
                assert d.log().count("Queried murmur again. The result was successful.") == 2
                answer = read_to_end(slow)
            finally:
                several_mb_murmur.server().removeChannel(added)
        check_murmur_document(answer, "json")
        doc = json.loads(answer.decode("utf-8"))
        assert "Added while sending" not in [c["name"] for c in doc["root"]["channels"]]
        assert len(doc["root"]["channels"]) == len(fresh["root"]["channels"]) - 1


@pytest.mark.parametrize("use_ice_sdk", [None, "true"], ids=["own-engine", "ice-runtime-engine"])
def test_idle_clients_under_a_low_descriptor_limit_leave_room_for_murmur(bulky_murmur, use_ice_sdk):
    """Under a descriptor limit of 256, far below FD_SETSIZE, the reserve is
    counted from the limit: 251 idle connections cannot take the descriptors
    the engine needs, so no client is told that Murmur cannot be reached
    while it is healthy, and a client that finds room gets its document."""
    limit, total = 256, 251
    text, port = daemon_conf(ice=bulky_murmur.ice_endpoint, secret=bulky_murmur.secret, use_ice_sdk=use_ice_sdk)
    prefix = ["bash", "-c", 'ulimit -n %d && exec "$@"' % limit, "bash"]
    with Daemon(text, command_prefix=prefix) as d:
        d.wait_running()
        d.port = port
        with idle_clients(d, port, total) as (clients, _):
            refused = refused_ids(d.log())
            # descriptors 0-3 are standard streams and the listening socket,
            # 240-255 the reserve
            assert refused == list(range(237, total + 1))

            # the client on the highest descriptor below the reserve asks
            s = clients[235]
            s.sendall(b"xml")
            answer = read_to_end(s)
            s.close()
            check_murmur_document(answer, "xml")

            # freed room is taken by new clients, which are served
            for s in clients[:8]:
                s.close()
            for cid in range(1, 9):
                wait_removed(d, cid)
            next_second()
            check_murmur_document(request(port, b"json"), "json")
            assert "Queried murmur again. The result was not successful." not in d.log()
            assert d.proc.poll() is None


def test_client_whose_request_cannot_be_stored_is_closed_alone():
    """When memory runs out for one client's request, that client is closed
    with a log line and the daemon serves the others: every allocation of
    1000 bytes fails, which is what storing a request of 999 bytes asks for."""
    if os.environ.get("SKARVELL_SANITIZED") == "1":
        pytest.skip("the sanitizers bring an allocator of their own")
    shim = os.path.join(BUILD_DIR, "tests", "tools", "libfailingmalloc.so")
    if not os.path.exists(shim):
        pytest.skip("libfailingmalloc.so is not built")
    text, port = daemon_conf()
    prefix = ["env", "LD_PRELOAD=" + shim, "SKARVELL_TEST_FAILING_MALLOC_SIZE=1000"]
    with Daemon(text, command_prefix=prefix) as d:
        d.wait_running()
        d.port = port
        waiting, waiting_id, _ = connect(d)
        greedy, greedy_id, _ = connect(d)
        with waiting, greedy:
            greedy.sendall(b"h" * 999)
            assert read_all(greedy) == b""
            wait_removed(d, greedy_id)
            waiting.sendall(b"xml")
            check_document(read_all(waiting), "xml")
        assert client_lines(d, greedy_id)[1:] == ["Client #%d is being closed: out of memory." % greedy_id,
                                                  "Removed client #%d." % greedy_id]
        # a request that needs no such allocation is refused as ever
        s, cid, _ = connect(d)
        with s:
            s.sendall(b"h" * 998)
            assert read_all(s) == b""
        wait_removed(d, cid)
        assert client_lines(d, cid)[1].startswith('Client #%d is not following protocol. Data: "hhh' % cid)
        check_document(request(port, b"json"), "json")
        assert d.proc.poll() is None
