#!/usr/bin/python3
"""A real Murmur server for tests, driven and read back through Ice.

MurmurServer starts Debian's /usr/sbin/murmurd on loopback in a temporary
folder, with free ports picked at start, and talks to it through the Ice
runtime of /usr/bin/python3 and /usr/share/slice/Murmur.ice. Read helpers
return plain Python data (dicts, lists, ints, strings, floats), so tests can
compare Murmur's own state with a daemon's output field by field.

    from murmurfixture import MurmurServer

    with MurmurServer() as m:
        lobby = m.add_channel("Lobby", 0, description="hi")
        alice = m.connect_user("alice", channel_id=lobby)
        m.ice_endpoint        # "tcp -h 127.0.0.1 -p N"
        m.users()[alice.session]["channel"] == lobby
        m.tree()              # {"c": {...}, "children": [...], "users": [...]}
        m.stop(); m.start()   # same ports, same database

Read helpers take `server_id`; None means the first booted virtual server,
the one a daemon that supports a single booted server would pick.

Command line (for demos; runs until SIGTERM or SIGINT):

    /usr/bin/python3 tests/murmur/murmurfixture.py serve \\
        --ice-port 6502 --port 64738 [--secret S] [--demo]
"""

import argparse
import atexit
import ctypes
import os
import pwd
import random
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import weakref

import Ice

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import mumbleclient  # noqa: E402

MURMURD = "/usr/sbin/murmurd"
SLICE = "/usr/share/slice/Murmur.ice"
MURMUR_USER = "mumble-server"
LOOPBACK = "127.0.0.1"

_slice_lock = threading.Lock()
_Murmur = None


def murmur_module():
    """The Murmur Slice module, loaded once per process."""
    global _Murmur
    with _slice_lock:
        if _Murmur is None:
            Ice.loadSlice("", ["-I" + Ice.getSliceDir(), SLICE])
            import Murmur
            _Murmur = Murmur
    return _Murmur


def free_port(udp_too=False):
    """A loopback TCP port that is free now (and its UDP twin if asked).

    It lies below the kernel's ephemeral range where the range leaves room
    for that: no other process is handed it by a bind to port 0, nor takes it
    as the local port of a connection, while a stopped murmurd is started
    again on it (a busy machine opens many connections meanwhile)."""
    with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
        low = int(f.read().split()[0])
    for _ in range(200):
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            try:
                s.bind((LOOPBACK, random.randint(20000, low - 1) if low > 21000 else 0))
            except OSError:
                continue
            port = s.getsockname()[1]
            if not udp_too:
                return port
            try:
                with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u:
                    u.bind((LOOPBACK, port))
                return port
            except OSError:
                continue
    raise RuntimeError("no free loopback port found")


# Servers still running when the interpreter exits are stopped here.
_live = weakref.WeakSet()


@atexit.register
def _stop_all():
    for server in list(_live):
        try:
            server.close()
        except Exception:
            pass


_libc = ctypes.CDLL(None, use_errno=True)
_PR_SET_PDEATHSIG = 1


def _die_with_parent():
    # Runs in the child between fork and exec: murmurd gets SIGTERM when the
    # thread that started it goes away, so a killed test run leaves nothing.
    _libc.prctl(_PR_SET_PDEATHSIG, signal.SIGTERM)


# ------------------------------------------------------------ conversions ---

def channel_dict(c):
    return {"id": c.id, "name": c.name, "parent": c.parent,
            "links": list(c.links), "description": c.description,
            "temporary": c.temporary, "position": c.position}


USER_FIELDS = ("session", "userid", "mute", "deaf", "suppress",
               "prioritySpeaker", "selfMute", "selfDeaf", "recording",
               "channel", "name", "onlinesecs", "bytespersec", "version",
               "release", "os", "osversion", "identity", "context", "comment",
               "address", "tcponly", "idlesecs", "udpPing", "tcpPing")


def user_dict(u):
    d = {f: getattr(u, f) for f in USER_FIELDS}
    d["address"] = list(d["address"])  # 16 bytes, IPv4 mapped into IPv6
    return d


def tree_dict(t):
    return {"c": channel_dict(t.c),
            "children": [tree_dict(ch) for ch in t.children],
            "users": [user_dict(u) for u in t.users]}


def ini_value(value):
    """A value as Qt's ini reader reads it back unchanged: strings are
    quoted and escaped (unquoted, Qt strips quotes and turns a comma into
    a list), numbers go as they are."""
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, int):
        return str(value)
    value = str(value)
    for raw, esc in (("\\", "\\\\"), ('"', '\\"'), ("\t", "\\t"),
                     ("\n", "\\n"), ("\r", "\\r")):
        value = value.replace(raw, esc)
    return '"%s"' % value


# ---------------------------------------------------------------- server ---

class MurmurError(RuntimeError):
    """murmurd failed to start or to answer."""


class MumbleUser:
    """A connected test user; close() disconnects and waits until Murmur
    has dropped the session."""

    def __init__(self, server, client):
        self.server = server
        self.client = client
        self.session = client.session
        self.name = client.name

    def close(self, wait=True):
        self.client.close()
        if wait and self.server.running:
            self.server.wait_until(
                lambda: self.session not in self.server.users(),
                what="session %s to leave" % self.session)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class MurmurServer:
    """A murmurd process on loopback, with its Ice view.

    ice_port, port: 0 picks free ports. secret goes to both icesecretread
    and icesecretwrite unless secret_read / secret_write say otherwise.
    extra_ini: more ini settings, e.g. {"welcometext": "hi"}. Every value
    is quoted for Qt's ini reader (ini_value), so quotes, commas, tabs and
    non-ASCII text reach Murmur as given.

    stop() ends murmurd but keeps the folder, so start() brings it back on
    the same ports with the same database; close() (or leaving the with
    block) stops it and removes the folder. Servers left open are closed
    at interpreter exit.

    start=False with an ice_port gives only the Ice view of a Murmur
    started elsewhere (e.g. by the command line below).
    """

    def __init__(self, ice_port=0, port=0, secret="s3cret", secret_read=None,
                 secret_write=None, register_name="Skarvell test server",
                 users=100, extra_ini=None, start_timeout=20.0, start=True):
        self.ice_port = ice_port or free_port()
        self.port = port or free_port(udp_too=True)
        self._ports_picked = not (ice_port or port)
        self.secret = secret
        self.secret_read = secret if secret_read is None else secret_read
        self.secret_write = secret if secret_write is None else secret_write
        self.register_name = register_name
        self.max_users = users
        self.extra_ini = dict(extra_ini or {})
        self.start_timeout = start_timeout
        self.dir = None
        self.ini_path = None
        self.log_path = None
        self.proc = None
        self._log_file = None
        self._clients = []
        self._communicator = None
        self._meta = None
        self._ice_lock = threading.Lock()
        if start:
            self.start()

    # -- lifecycle --

    @property
    def ice_endpoint(self):
        return "tcp -h %s -p %d" % (LOOPBACK, self.ice_port)

    @property
    def running(self):
        return self.proc is not None and self.proc.poll() is None

    def _prepare_dir(self):
        self.dir = tempfile.mkdtemp(prefix="murmur-")
        self.ini_path = os.path.join(self.dir, "murmur.ini")
        self.log_path = os.path.join(self.dir, "murmur.log")
        if os.geteuid() == 0:
            pw = pwd.getpwnam(MURMUR_USER)
            os.chown(self.dir, pw.pw_uid, pw.pw_gid)
        os.chmod(self.dir, 0o755)
        _write_cert(self.dir)

    def _write_ini(self):
        ini = {
            "database": os.path.join(self.dir, "murmur.sqlite"),
            "logfile": self.log_path,  # in -fg murmurd logs to stdout (captured there)
            "pidfile": os.path.join(self.dir, "murmur.pid"),
            "ice": self.ice_endpoint,
            "icesecretread": self.secret_read,
            "icesecretwrite": self.secret_write,
            "host": LOOPBACK,
            "port": self.port,
            "bonjour": False,
            "users": self.max_users,
            "registerName": self.register_name,
            "username": ".+",
            "channelname": ".+",
            "timeout": 3600,
            "autobanAttempts": 0,
            "kdfiterations": 1000,   # skips a one-second PBKDF2 benchmark
            "sslCert": os.path.join(self.dir, "cert.pem"),
            "sslKey": os.path.join(self.dir, "key.pem"),
            "allowping": True,
        }
        ini.update(self.extra_ini)
        with open(self.ini_path, "w", encoding="utf-8") as f:
            for key, value in ini.items():
                f.write("%s=%s\n" % (key, ini_value(value)))
        os.chmod(self.ini_path, 0o644)

    def start(self):
        """Start murmurd and wait until Ice answers with a booted server.

        A first start whose ports were picked here tries new ports when
        another process took one in the meantime. If murmurd does not come
        up, MurmurError carries the tail of its log; a failed first start
        also removes the folder.

        murmurd is tied to the calling thread (it gets SIGTERM when that
        thread ends, so a killed test run leaves no murmurd behind): start
        it from a thread that lives as long as the server is needed."""
        if self.running:
            return self
        first = self.dir is None
        _live.add(self)
        try:
            for attempt in range(3):
                if self.dir is None:
                    self._prepare_dir()
                self._write_ini()
                try:
                    self._spawn_and_wait()
                    return self
                except _PortTaken:
                    self._kill()
                    if not (first and self._ports_picked) or attempt == 2:
                        raise MurmurError(
                            "murmurd could not bind ice port %d or port %d\n%s"
                            % (self.ice_port, self.port, self.log_tail()))
                    self.ice_port = free_port()
                    self.port = free_port(udp_too=True)
                    self._meta = None
        except BaseException:
            if first:
                self.close()
            else:
                self._kill()
            raise

    def _spawn_and_wait(self):
        kwargs = {}
        if os.geteuid() == 0:
            # Start as the service user, so murmurd need not switch users
            # (which would also cancel the parent-death signal).
            kwargs = {"user": MURMUR_USER, "group": MURMUR_USER,
                      "extra_groups": []}
        self._log_file = open(self.log_path, "ab")
        log_start = self._log_file.tell()
        self.proc = subprocess.Popen(
            [MURMURD, "-fg", "-ini", self.ini_path],
            stdin=subprocess.DEVNULL, stdout=self._log_file,
            stderr=subprocess.STDOUT, cwd=self.dir,
            preexec_fn=_die_with_parent, **kwargs)
        deadline = time.monotonic() + self.start_timeout
        Murmur = murmur_module()
        while True:
            if self.proc.poll() is not None:
                raise MurmurError("murmurd exited with status %s\n%s"
                                  % (self.proc.returncode, self.log_tail()))
            log = self._read_log(log_start)
            # Murmur keeps running when Ice or the virtual server cannot
            # bind; these are its words for that.
            if "MurmurIce: Initialization failed" in log or "TCP Listen on" in log:
                raise _PortTaken()
            try:
                if self.meta(timeout=1000).getBootedServers():
                    return
            except Murmur.InvalidSecretException:
                raise MurmurError("murmurd rejects the Ice secret\n"
                                  + self.log_tail())
            except Ice.LocalException:
                pass
            if time.monotonic() > deadline:
                self._kill()
                raise MurmurError("murmurd did not answer on %s within %.0f s\n%s"
                                  % (self.ice_endpoint, self.start_timeout,
                                     self.log_tail()))
            time.sleep(0.02)

    def _read_log(self, offset=0):
        try:
            with open(self.log_path, "rb") as f:
                f.seek(offset)
                return f.read().decode("utf-8", "replace")
        except OSError:
            return ""

    def log_tail(self, lines=30):
        """The last lines murmurd printed, for error messages."""
        tail = self._read_log().splitlines()[-lines:]
        return "--- murmur log tail (%s) ---\n%s" % (self.log_path, "\n".join(tail))

    def _kill(self, timeout=10.0):
        if self.proc is not None:
            if self.proc.poll() is None:
                self.proc.send_signal(signal.SIGTERM)
                try:
                    self.proc.wait(timeout)
                except subprocess.TimeoutExpired:
                    self.proc.kill()
                    self.proc.wait()
            self.proc = None
        if self._log_file is not None:
            self._log_file.close()
            self._log_file = None

    def stop(self, timeout=10.0):
        """End murmurd (SIGTERM, SIGKILL after `timeout`); keep its files."""
        for client in self._clients:
            client.close()
        self._clients = []
        self._kill(timeout)

    def restart(self):
        """stop() then start(): same ports, same database."""
        self.stop()
        return self.start()

    def close(self):
        """Stop murmurd, destroy the Ice communicator, remove the folder."""
        self.stop()
        _live.discard(self)
        if self._communicator is not None:
            self._communicator.destroy()
            self._communicator = self._meta = None
        if self.dir is not None:
            shutil.rmtree(self.dir, ignore_errors=True)
            self.dir = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.close()

    def wait_until(self, predicate, timeout=5.0, what="condition"):
        """Poll predicate() every 20 ms until it is true, bounded in time."""
        deadline = time.monotonic() + timeout
        while not predicate():
            if time.monotonic() > deadline:
                raise MurmurError("timed out waiting for " + what)
            time.sleep(0.02)

    # -- Ice --

    def meta(self, timeout=10000):
        """The Meta proxy (with the secret in its context)."""
        with self._ice_lock:
            if self._communicator is None:
                murmur_module()
                init = Ice.InitializationData()
                init.properties = Ice.createProperties()
                init.properties.setProperty("Ice.MessageSizeMax", "65536")
                init.properties.setProperty("Ice.Warn.Connections", "0")
                init.properties.setProperty("Ice.Override.ConnectTimeout", "2000")
                self._communicator = Ice.initialize(init)
            if self._meta is None:
                base = self._communicator.stringToProxy(
                    "Meta:" + self.ice_endpoint)
                self._meta = murmur_module().MetaPrx.uncheckedCast(base)
        return self._meta.ice_context({"secret": self.secret}) \
            .ice_invocationTimeout(timeout)

    def server(self, server_id=None):
        """The Server proxy for server_id (None: the first booted server)."""
        meta = self.meta()
        if server_id is None:
            booted = meta.getBootedServers()
            if not booted:
                raise MurmurError("no booted virtual server")
            prx = booted[0]
        else:
            prx = meta.getServer(server_id)
            if prx is None:
                raise MurmurError("no virtual server %s" % server_id)
        return prx.ice_context({"secret": self.secret}) \
            .ice_invocationTimeout(10000)

    def version(self):
        """(major, minor, patch, text) as Meta.getVersion answers."""
        return tuple(self.meta().getVersion())

    def booted_servers(self):
        """Ids of the booted virtual servers, in Murmur's order."""
        return [s.ice_context({"secret": self.secret}).id()
                for s in self.meta().getBootedServers()]

    def default_conf(self):
        return dict(self.meta().getDefaultConf())

    def all_conf(self, server_id=None):
        """getAllConf: only the keys set for that server (through setConf);
        a fresh server 1 answers {} and takes the rest from default_conf()."""
        return dict(self.server(server_id).getAllConf())

    def set_conf(self, key, value, server_id=None):
        """setConf on a virtual server; value is sent as a string."""
        self.server(server_id).setConf(key, str(value))

    def channels(self, server_id=None):
        """{id: {id, name, parent, links, description, temporary, position}}"""
        return {cid: channel_dict(c)
                for cid, c in self.server(server_id).getChannels().items()}

    def users(self, server_id=None):
        """{session: {every field of Murmur's User struct}}"""
        return {sid: user_dict(u)
                for sid, u in self.server(server_id).getUsers().items()}

    def tree(self, server_id=None):
        """getTree as nested dicts: {"c": channel, "children": [...],
        "users": [...]} in Murmur's own order."""
        return tree_dict(self.server(server_id).getTree())

    # -- populating --

    def add_channel(self, name, parent_id=0, description=None,
                    position=None, server_id=None):
        """Create a channel through Ice; returns its id. (Ice cannot make a
        temporary channel: see add_temporary_channel.)"""
        srv = self.server(server_id)
        cid = srv.addChannel(name, parent_id)
        if description is not None or position is not None:
            self.set_channel(cid, description=description, position=position,
                             server_id=server_id)
        return cid

    def add_bulky_channels(self, total_bytes, description_bytes=4000,
                           parent_id=0, server_id=None, letter=None):
        """Add channels under parent_id, each with a description of
        description_bytes (in UTF-8), until the descriptions alone add up to
        at least total_bytes; returns their ids. Makes tree replies and
        documents of a chosen size (1.5 MB takes about 400 channels and a
        second).

        The descriptions are hex digits, which the documents carry as they
        are, or else `letter` repeated. A letter from U+0400 to U+07FF takes
        two bytes in Murmur's reply and six or seven in the documents, which
        escape it: documents three times the size of the reply."""
        srv = self.server(server_id)
        ids = []
        if letter is None:
            filler, width = "0123456789abcdef" * (description_bytes // 16 + 1), 1
        else:
            width = len(letter.encode("utf-8"))
            filler = letter * (description_bytes // width + 1)
        while len(ids) * description_bytes < total_bytes:
            n = len(ids)
            cid = srv.addChannel("Bulky %05d" % n, parent_id)
            state = srv.getChannelState(cid)
            # A number of 6 ASCII characters, then the filler.
            state.description = ("%05d " % n + filler)[:6 + (description_bytes - 6) // width]
            srv.setChannelState(state)
            ids.append(cid)
        return ids

    def add_temporary_channel(self, name, parent_id=0, user="temp owner",
                              server_id=None, **client_args):
        """Let a connected user create a temporary channel, the only way
        Murmur makes one; the user stays in it. Returns (channel id,
        MumbleUser); Murmur removes the channel once the user leaves.

        Grants everybody the right to make temporary channels on the
        root channel first (anonymous users lack it by default), and the
        user presents a client certificate, which Murmur requires."""
        Murmur = murmur_module()
        srv = self.server(server_id)
        acls, groups, inherit = srv.getACL(0)
        if not any(a.group == "all" and a.allow & Murmur.PermissionMakeTempChannel
                   for a in acls if not a.inherited):
            acls = [a for a in acls if not a.inherited] + [Murmur.ACL(
                applyHere=True, applySubs=True, inherited=False, userid=-1,
                group="all", allow=Murmur.PermissionMakeTempChannel, deny=0)]
            srv.setACL(0, acls, groups, inherit)
        owner = self.connect_user(user, server_id=server_id,
                                  temporary_channel=(parent_id, name),
                                  certfile=os.path.join(self.dir, "cert.pem"),
                                  keyfile=os.path.join(self.dir, "key.pem"),
                                  **client_args)
        return self.users(server_id)[owner.session]["channel"], owner

    def set_channel(self, channel_id, server_id=None, **fields):
        """Change channel fields (name, parent, links, description,
        temporary, position) through getChannelState/setChannelState; fields
        given as None are left alone."""
        srv = self.server(server_id)
        state = srv.getChannelState(channel_id)
        for key, value in fields.items():
            if value is None:
                continue
            if key not in ("name", "parent", "links", "description",
                           "temporary", "position"):
                raise TypeError("unknown channel field " + key)
            setattr(state, key, list(value) if key == "links" else value)
        srv.setChannelState(state)

    def set_user(self, session, server_id=None, **fields):
        """Change a connected user through getState/setState, e.g.
        channel=5, mute=True, deaf=True, suppress=True, prioritySpeaker=True,
        comment="..."; fields given as None are left alone."""
        srv = self.server(server_id)
        state = srv.getState(session)
        for key, value in fields.items():
            if value is None:
                continue
            if key not in USER_FIELDS:
                raise TypeError("unknown user field " + key)
            setattr(state, key, value)
        srv.setState(state)

    def connect_user(self, name, channel_id=None, server_id=None,
                     port=None, **client_args):
        """Log a real Mumble client in; returns a MumbleUser (close() it or
        let stop()/close() do it). channel_id moves it there through Ice.
        Clients carry no certificate, so a second user of the same name
        replaces the first (Murmur drops it as a ghost).

        client_args go to mumbleclient.MumbleClient: password, version,
        release, os, os_version, tcp_ping_avg, udp_ping_avg, self_mute,
        self_deaf, tcp_only, temporary_channel."""
        if port is None:
            port = self.port
            if server_id is not None:
                port = int(self.all_conf(server_id).get("port") or self.port)
        client = mumbleclient.MumbleClient(LOOPBACK, port, name, **client_args)
        client.connect()
        self._clients.append(client)
        user = MumbleUser(self, client)
        if channel_id is not None and channel_id != 0:
            self.set_user(user.session, channel=channel_id, server_id=server_id)
        return user

    def start_virtual_server(self, register_name=None):
        """Create and start another virtual server on its own free port;
        returns its id."""
        srv = self.meta().newServer()
        srv = srv.ice_context({"secret": self.secret})
        srv.setConf("port", str(free_port(udp_too=True)))
        if register_name is not None:
            srv.setConf("registerName", register_name)
        srv.start()
        return srv.id()

    def stop_virtual_server(self, server_id, delete=True):
        """Stop a virtual server (and delete it unless delete=False)."""
        srv = self.server(server_id)
        if srv.isRunning():
            srv.stop()
        if delete:
            srv.delete()


class _PortTaken(Exception):
    pass


_cert_lock = threading.Lock()
_cert_cache = None


def _write_cert(folder):
    """Copy a self-signed certificate (made once per process) to folder;
    saves murmurd generating one on every start."""
    global _cert_cache
    with _cert_lock:
        if _cert_cache is None:
            tmp = tempfile.mkdtemp(prefix="murmur-cert-")
            try:
                subprocess.run(
                    ["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
                     "-keyout", os.path.join(tmp, "key.pem"),
                     "-out", os.path.join(tmp, "cert.pem"), "-days", "3650",
                     "-subj", "/CN=Murmur test"],
                    check=True, stdout=subprocess.DEVNULL,
                    stderr=subprocess.DEVNULL, timeout=60)
                _cert_cache = {n: open(os.path.join(tmp, n), "rb").read()
                               for n in ("cert.pem", "key.pem")}
            finally:
                shutil.rmtree(tmp, ignore_errors=True)
    for name, data in _cert_cache.items():
        path = os.path.join(folder, name)
        with open(path, "wb") as f:
            f.write(data)
        os.chmod(path, 0o644)


# ------------------------------------------------------------------- CLI ---

def _demo(m):
    """A small nested tree with four users, one in a temporary channel."""
    lobby = m.add_channel("Lobby", 0, description="Say hello", position=1)
    games = m.add_channel("Games", 0, position=2)
    quiet = m.add_channel("Quiet \"corner\"", lobby)
    deep = m.add_channel("Bl\u00e5b\u00e6r", games)
    m.connect_user("alice", channel_id=lobby)
    m.connect_user("bob", channel_id=deep, self_mute=True)
    m.connect_user("carol \u00e6", channel_id=quiet, tcp_ping_avg=12.5)
    m.add_temporary_channel("Just for now", games, user="dave")


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    sub = parser.add_subparsers(dest="cmd", required=True)
    serve = sub.add_parser("serve", help="run Murmur until SIGTERM/SIGINT")
    serve.add_argument("--ice-port", type=int, default=0)
    serve.add_argument("--port", type=int, default=0)
    serve.add_argument("--secret", default="s3cret")
    serve.add_argument("--demo", action="store_true",
                       help="add nested channels and connect four users")
    args = parser.parse_args(argv)

    stop = threading.Event()
    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda *_: stop.set())
    with MurmurServer(ice_port=args.ice_port, port=args.port,
                      secret=args.secret) as m:
        if args.demo:
            _demo(m)
        print("ice=%s" % m.ice_endpoint)
        print("icesecretread=%s" % m.secret)
        print("murmur port %d, folder %s" % (m.port, m.dir))
        print("Murmur is running; SIGTERM or Ctrl-C stops it.", flush=True)
        while not stop.wait(0.5) and m.running:
            pass
        if not m.running:
            print("murmurd ended by itself\n" + m.log_tail(), file=sys.stderr)
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
