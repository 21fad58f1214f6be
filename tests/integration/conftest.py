"""Shared helpers for the integration tests: the built programs, free loopback
ports, a running daemon with its log, and plain TCP clients.

The tests run with Debian's /usr/bin/python3 (it has the Ice runtime) from
CTest, which sets SKARVELL_BUILD_DIR and SKARVELL_SOURCE_DIR.
"""
import contextlib
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

import pytest

SOURCE_DIR = os.environ.get("SKARVELL_SOURCE_DIR",
                            os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))
BUILD_DIR = os.environ.get("SKARVELL_BUILD_DIR", os.path.join(SOURCE_DIR, "build"))

sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "murmur"))


def program(name):
    path = os.path.join(BUILD_DIR, name)
    if not os.path.exists(path):
        pytest.skip("%s is not built" % name)
    return path


def loopback_listener(backlog, timeout=None, port=0):
    """A listening TCP socket on loopback, and its port."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", port))
    listener.listen(backlog)
    listener.settimeout(timeout)
    return listener, listener.getsockname()[1]


def free_port():
    """A TCP port on loopback that nothing listens on right now."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def quiet_port():
    """A free loopback port below the kernel's ephemeral range: no other test
    is handed it by a bind to port 0, and no outgoing connection takes it as
    its local port, so it stays free while a test waits for it."""
    from murmurfixture import free_port as below_the_ephemeral_range
    return below_the_ephemeral_range()


def wait_for_port(port, timeout=10.0, host="127.0.0.1"):
    deadline = time.time() + timeout
    while time.time() < deadline:
        try:
            with socket.create_connection((host, port), timeout=0.5):
                return True
        except OSError:
            time.sleep(0.05)
    return False


def next_second(margin=0.02):
    """Sleep until just after the wall clock's next whole second: the daemon
    then queries Murmur again on the next request."""
    now = time.time()
    time.sleep(int(now) + 1 - now + margin)


def asking_in_a_refreshed_second(lines, port, room):
    """A client whose "xml" started a successful refresh in the first moments
    of a wall-clock second, once that refresh is done, while the second has
    still `room` seconds left: requests sent now are answered from the cache
    it filled (a refresh that outlasts its second would give each request
    read after it a refresh of its own). `lines()` is the daemon's log. A
    second with too little room left, or whose refresh failed, is tried
    again, three times in all. The caller closes the client."""
    for _ in range(3):
        next_second(0.05)
        second = int(time.time())
        mark = len(lines())
        asking = socket.create_connection(("127.0.0.1", port), timeout=15)
        asking.sendall(b"xml")
        deadline = time.monotonic() + 10
        while not [line for line in lines()[mark:] if line.startswith("Queried murmur again.")]:
            assert time.monotonic() < deadline, lines()[mark:]
            time.sleep(0.01)
        if "Queried murmur again. The result was successful." in lines()[mark:] and \
                time.time() < second + 1 - room:
            return asking
        asking.close()
    pytest.fail("could not fit a successful refresh and the requests into one wall-clock second")


@contextlib.contextmanager
def idle_clients(daemon, port, total, source="127.0.0.1"):
    """`total` connections from `source` that send nothing, closed on
    leaving; yields (sockets, their client numbers). They are opened in
    batches below the daemon's listen backlog, each batch waited for until
    the daemon has logged it, so that no connection has to wait for a
    retried handshake."""
    connected = re.compile(r"^Client #(\d+) connected from %s on " % re.escape(source))
    mark = len(daemon.log())
    clients, ids = [], []
    try:
        while len(clients) < total:
            for _ in range(min(16, total - len(clients))):
                clients.append(socket.create_connection(("127.0.0.1", port), timeout=15,
                                                        source_address=(source, 0)))
            deadline = time.time() + 10
            while True:
                ids = [int(m.group(1)) for m in map(connected.match, daemon.log()[mark:]) if m]
                if len(ids) >= len(clients):
                    break
                assert time.time() < deadline and daemon.proc.poll() is None, daemon.log()[mark:]
                time.sleep(0.005)
        yield clients, ids
    finally:
        for s in clients:
            s.close()


def read_all(sock):
    """Everything the peer sends until it closes (a reset counts as closing)."""
    chunks = []
    while True:
        try:
            chunk = sock.recv(65536)
        except ConnectionResetError:
            break
        if not chunk:
            break
        chunks.append(chunk)
    return b"".join(chunks)


def read_exactly(sock, count):
    """Exactly `count` bytes from the socket, or None when it closes first."""
    data = b""
    while len(data) < count:
        chunk = sock.recv(count - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def read_to_end(sock):
    """Everything the peer sends until its orderly close; a reset is not
    taken for a close but raised (ConnectionResetError)."""
    chunks = []
    while True:
        chunk = sock.recv(65536)
        if not chunk:
            return b"".join(chunks)
        chunks.append(chunk)


def request(port, data, host="127.0.0.1", timeout=15.0):
    """Send `data` on a fresh connection and read until the daemon closes."""
    with socket.create_connection((host, port), timeout=timeout) as s:
        if data:
            s.sendall(data)
        return read_all(s)


# The fields of Murmur's channel and user records that an engine copies as
# they are, and the user counters that move while a test runs (an engine's
# value must lie between Murmur's answers before and after it).
CHANNEL_FIELDS = ("id", "name", "parent", "description", "temporary", "position")
USER_FIELDS = ("session", "userid", "mute", "deaf", "suppress", "prioritySpeaker", "selfMute", "selfDeaf",
               "recording", "channel", "name", "version", "release", "os", "osversion", "identity", "context",
               "comment", "tcponly")
USER_COUNTERS = ("onlinesecs", "idlesecs", "bytespersec")


class FakePeer:
    """A one-connection loopback server: reads `expect` bytes, then sends
    `reply` (bytes, or a list of bytes and pauses in seconds), half-closes
    when `close` is set, and records what the client sends until it goes.

    Reading the request before answering keeps a close from turning into a
    reset, so the client sees a clean end of stream."""

    def __init__(self, reply=b"", expect=0, close=False, port=0):
        self.reply = reply if isinstance(reply, list) else [reply]
        self.expect = expect
        self.close = close
        self.received = b""
        self.accepted = threading.Event()
        self.listener, self.port = loopback_listener(1, 15, port)
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        try:
            conn, _ = self.listener.accept()
        except OSError:
            return
        self.accepted.set()
        with conn:
            conn.settimeout(15)
            data = b""
            try:
                while len(data) < self.expect:
                    chunk = conn.recv(4096)
                    if not chunk:
                        break
                    data += chunk
                for chunk in self.reply:
                    if isinstance(chunk, float):
                        time.sleep(chunk)
                    else:
                        conn.sendall(chunk)
                if self.close:
                    conn.shutdown(socket.SHUT_WR)
                while True:
                    chunk = conn.recv(4096)
                    if not chunk:
                        break
                    data += chunk
            except OSError:
                pass
            self.received = data

    def finish(self):
        """What the client sent, once it has closed the connection."""
        self.thread.join(15)
        assert not self.thread.is_alive(), "the probe did not close its connection"
        return self.received

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.listener.close()


class GatedRelay:
    """A loopback relay in front of a real server (Murmur's Ice port) that
    passes every byte on unchanged both ways, and can hold a connection
    before passing it on: after hold(), the next connection waits until
    release(); wait_held() returns once it waits. A test uses it to act while
    the daemon is inside a query."""

    def __init__(self, target_port):
        self.target_port = target_port
        self._lock = threading.Lock()
        self._holding = False
        self._held = threading.Event()
        self._released = threading.Event()
        self._closed = False
        self.listener, self.port = loopback_listener(8, 0.2)
        self.endpoint = "tcp -h 127.0.0.1 -p %d" % self.port
        threading.Thread(target=self._accept, daemon=True).start()

    def hold(self):
        with self._lock:
            self._holding = True
            self._held.clear()
            self._released.clear()

    def wait_held(self, timeout=10.0):
        assert self._held.wait(timeout), "no connection reached the relay"

    def release(self):
        self._released.set()

    def _accept(self):
        while not self._closed:
            try:
                conn, _ = self.listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            with self._lock:
                holding, self._holding = self._holding, False
            threading.Thread(target=self._relay, args=(conn, holding), daemon=True).start()

    def _relay(self, conn, holding):
        with conn:
            if holding:
                self._held.set()
                if not self._released.wait(15):
                    return
            with socket.create_connection(("127.0.0.1", self.target_port), timeout=15) as upstream:
                back = threading.Thread(target=self._pump, args=(upstream, conn), daemon=True)
                back.start()
                self._pump(conn, upstream)
                back.join(15)

    @staticmethod
    def _pump(src, dst):
        try:
            while True:
                data = src.recv(65536)
                if not data:
                    break
                dst.sendall(data)
            dst.shutdown(socket.SHUT_WR)
        except OSError:
            pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self._closed = True
        self._released.set()
        self.listener.close()


def send_beyond_the_word(sock, word, extra, relay):
    """Send a request word and more than the daemon reads for it: with extra
    "bytes", 2000 more bytes in the same write (the daemon reads at most 1024
    at a time); with "line-end", CR LF in a second write, sent while `relay`
    holds the daemon's query of Murmur, so that the daemon has read the word
    alone and is still busy with it when the line end arrives. The request
    must start a query (no cached document)."""
    if extra == "bytes":
        sock.sendall(word + b"x" * 2000)
    else:
        relay.hold()
        sock.sendall(word)
        relay.wait_held()
        sock.sendall(b"\r\n")
        time.sleep(0.05)
        relay.release()


class Daemon:
    """A skarvell process with its standard output collected line by line
    (the daemon flushes every line it prints)."""

    def __init__(self, conf_text=None, conf_path=None, args=None, binary="skarvell", cwd=None,
                 command_prefix=None):
        self.tmp = tempfile.mkdtemp(prefix="skarvell-test-")
        if conf_path is None and conf_text is not None:
            conf_path = os.path.join(self.tmp, "skarvell.ini")
            with open(conf_path, "wb") as f:
                f.write(conf_text.encode() if isinstance(conf_text, str) else conf_text)
        self.conf_path = conf_path
        argv = list(command_prefix or []) + [program(binary) if not os.path.isabs(binary) else binary]
        if args is not None:
            argv += args
        elif conf_path is not None:
            argv += ["-conf", conf_path]
        self.lines = []
        self._cond = threading.Condition()
        self.proc = subprocess.Popen(argv, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, cwd=cwd or self.tmp)
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for raw in self.proc.stdout:
            with self._cond:
                self.lines.append(raw.decode("utf-8", "replace").rstrip("\n"))
                self._cond.notify_all()
        with self._cond:
            self._cond.notify_all()

    def wait_line(self, predicate, timeout=10.0):
        """Wait for a log line for which predicate(line) holds; return it."""
        if isinstance(predicate, str):
            text = predicate
            predicate = lambda line: text in line
        deadline = time.time() + timeout
        with self._cond:
            seen = 0
            while True:
                for line in self.lines[seen:]:
                    if predicate(line):
                        return line
                seen = len(self.lines)
                left = deadline - time.time()
                if left <= 0 or (self.proc.poll() is not None and not self._reader.is_alive()):
                    raise AssertionError("log line not seen; log so far:\n" + "\n".join(self.lines))
                self._cond.wait(min(left, 0.2))

    def wait_running(self, timeout=10.0):
        return self.wait_line("Server is running on ", timeout)

    def wait_exit(self, timeout=10.0):
        code = self.proc.wait(timeout)
        self._reader.join(timeout)
        return code

    def log(self):
        with self._cond:
            return list(self.lines)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self._reader.join(5)
        shutil.rmtree(self.tmp, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, exc_type, *exc):
        running = self.proc.poll() is None
        self.stop()
        if exc_type is not None:
            # What the daemon did up to the failure, in pytest's report.
            print("daemon %s; its log:\n%s" % ("was running" if running else
                                                "had ended with status %r" % self.proc.returncode,
                                                "\n".join(self.log())))


def daemon_conf(ice="tcp -h 127.0.0.1 -p 1", port=None, ip="127.0.0.1", secret=None, url=None,
                use_ice_sdk=None, extra=""):
    """A daemon configuration text; returns (text, port)."""
    port = free_port() if port is None else port
    lines = ['ice="%s"' % ice, "skarvell_port=%d" % port]
    if ip is not None:
        lines.append("skarvell_ip=%s" % ip)
    if secret is not None:
        lines.append("skarvell_icesecret=%s" % secret)
    if url is not None:
        lines.append("skarvell_mumble_url=%s" % url)
    if use_ice_sdk is not None:
        lines.append("skarvell_use_ice_sdk=%s" % use_ice_sdk)
    return "\n".join(lines) + "\n" + extra, port
