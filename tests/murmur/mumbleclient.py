"""A minimal Mumble client for tests: it logs in and stays connected.

The client opens TLS to a Murmur server (Murmur's self-signed certificate is
not checked, and no client certificate is sent), sends Version and
Authenticate, waits for ServerSync (or raises on Reject), and then keeps the
connection alive with Ping messages from a background thread until close().
It never sends voice.

Mumble frames each control message as a 2-byte big-endian type, a 4-byte
big-endian length and a protobuf body. The few protobuf fields needed here
are encoded and decoded by hand.

    c = MumbleClient("127.0.0.1", 64738, "alice")
    c.connect()          # returns once Murmur has the user; c.session is set
    ...
    c.close()
"""

import os
import select
import socket
import ssl
import struct
import threading
import time

# Message types of the Mumble control channel.
MSG_VERSION = 0
MSG_UDPTUNNEL = 1
MSG_AUTHENTICATE = 2
MSG_PING = 3
MSG_REJECT = 4
MSG_SERVERSYNC = 5
MSG_CHANNELSTATE = 7
MSG_USERSTATE = 9
MSG_PERMISSIONDENIED = 12

MAX_FRAME = 8 * 1024 * 1024


class MumbleError(Exception):
    """The server rejected the client, closed the connection or timed out."""


# ---------------------------------------------------------------- protobuf ---

def _varint(value):
    if value < 0:
        value &= (1 << 64) - 1
    out = bytearray()
    while True:
        byte = value & 0x7F
        value >>= 7
        if value:
            out.append(byte | 0x80)
        else:
            out.append(byte)
            return bytes(out)


def pb_uint(field, value):
    """A varint field (uint32, uint64, bool, enum)."""
    return _varint(field << 3 | 0) + _varint(int(value))


def pb_bytes(field, value):
    """A length-delimited field; str values are sent as UTF-8."""
    if isinstance(value, str):
        value = value.encode("utf-8")
    return _varint(field << 3 | 2) + _varint(len(value)) + value


def pb_float(field, value):
    """A 32-bit float field."""
    return _varint(field << 3 | 5) + struct.pack("<f", value)


def pb_decode(body):
    """Decode a protobuf body into {field: [values]}.

    Varints come back as int, length-delimited fields as bytes, fixed32 and
    fixed64 as raw bytes. One cursor walks the body; a length or varint that
    runs past the end raises MumbleError.
    """
    fields = {}
    pos, end = 0, len(body)

    def read_varint():
        nonlocal pos
        result, shift = 0, 0
        while True:
            if pos >= end or shift > 63:
                raise MumbleError("truncated varint in protobuf body")
            byte = body[pos]
            pos += 1
            result |= (byte & 0x7F) << shift
            shift += 7
            if not byte & 0x80:
                return result

    while pos < end:
        key = read_varint()
        field, wire = key >> 3, key & 7
        if wire == 0:
            value = read_varint()
        elif wire == 2:
            size = read_varint()
            if size > end - pos:
                raise MumbleError("protobuf field longer than its body")
            value = bytes(body[pos:pos + size])
            pos += size
        elif wire in (1, 5):
            size = 8 if wire == 1 else 4
            if size > end - pos:
                raise MumbleError("truncated fixed-size protobuf field")
            value = bytes(body[pos:pos + size])
            pos += size
        else:
            raise MumbleError("unsupported protobuf wire type %d" % wire)
        fields.setdefault(field, []).append(value)
    return fields


def _first(fields, field, default=None):
    values = fields.get(field)
    return values[0] if values else default


# ------------------------------------------------------------------ client ---

class MumbleClient:
    """One connected Mumble user.

    name, password: sent in Authenticate (password may be None).
    version: the client version as Murmur packs it (major << 16 | minor << 8
    | patch); release, os, os_version: free strings reported to Murmur (they
    show up in the user's Ice record).
    tcp_ping_avg, udp_ping_avg: if set, every Ping carries these averages,
    which Murmur reports as the user's tcpPing / udpPing.
    self_mute, self_deaf: if true, a UserState sets them right after login.
    temporary_channel: (parent id, name) to create a temporary channel
    after login; Murmur moves the creator into it and removes it once it
    is empty. Murmur lets only users with a certificate do that. A refusal
    raises MumbleError.
    certfile, keyfile: PEM files of a client certificate (default: none).
    tcp_only: if true, a UDP ping is tunnelled through TCP after login, which
    makes Murmur report the user as TCP-only (tcponly true); otherwise
    Murmur assumes UDP works (tcponly false).
    """

    def __init__(self, host, port, name, password=None, version=0x010304,
                 release="1.3.4", os="Linux", os_version="test",
                 tcp_ping_avg=None, udp_ping_avg=None, self_mute=False,
                 self_deaf=False, temporary_channel=None, tcp_only=False,
                 certfile=None, keyfile=None, timeout=10.0, ping_interval=5.0):
        self.host, self.port, self.name = host, port, name
        self.password = password
        self.version, self.release = version, release
        self.os, self.os_version = os, os_version
        self.tcp_ping_avg, self.udp_ping_avg = tcp_ping_avg, udp_ping_avg
        self.self_mute, self.self_deaf = self_mute, self_deaf
        self.temporary_channel = temporary_channel
        self.tcp_only = tcp_only
        self.certfile, self.keyfile = certfile, keyfile
        self.timeout = timeout
        self.ping_interval = ping_interval
        self.session = None
        self.welcome_text = None
        self._sock = None
        self._wake = None  # pipe that wakes the keep-alive thread on close()
        self._buf = bytearray()
        self._stop = threading.Event()
        self._thread = None
        self.error = None

    # -- framing --

    def _send(self, msg_type, body):
        self._sock.sendall(struct.pack(">HI", msg_type, len(body)) + body)

    def _take_frame(self):
        """Remove and return one complete (type, body) from the buffer."""
        if len(self._buf) < 6:
            return None
        msg_type, size = struct.unpack(">HI", self._buf[:6])
        if size > MAX_FRAME:
            raise MumbleError("frame of %d bytes from server" % size)
        if len(self._buf) < 6 + size:
            return None
        body = bytes(self._buf[6:6 + size])
        del self._buf[:6 + size]
        return msg_type, body

    def _read_more(self):
        data = self._sock.recv(65536)
        if not data:
            raise MumbleError("server closed the connection")
        self._buf += data

    def _wait_for(self, wanted, deadline):
        """Read frames until one of type in `wanted` arrives; Reject raises."""
        while True:
            frame = self._take_frame()
            if frame is None:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise MumbleError("timed out waiting for message types %s"
                                      % sorted(wanted))
                self._sock.settimeout(left)
                try:
                    self._read_more()
                except socket.timeout:
                    continue
                continue
            msg_type, body = frame
            if msg_type == MSG_REJECT:
                fields = pb_decode(body)
                reason = _first(fields, 2, b"").decode("utf-8", "replace")
                raise MumbleError("rejected (type %s): %s"
                                  % (_first(fields, 1), reason))
            if msg_type in wanted:
                return msg_type, body

    def _ping_body(self):
        body = pb_uint(1, int(time.monotonic() * 1000))
        if self.udp_ping_avg is not None:
            body += pb_float(8, self.udp_ping_avg)
        if self.tcp_ping_avg is not None:
            body += pb_float(10, self.tcp_ping_avg)
        return body

    # -- public --

    def connect(self):
        """Log in; returns self once ServerSync has arrived.

        Ends with a Ping round trip, so whatever the client sent before
        (the ping averages, self-mute) has been handled by Murmur when this
        returns.
        """
        deadline = time.monotonic() + self.timeout
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        if self.certfile:
            ctx.load_cert_chain(self.certfile, self.keyfile)
        raw = socket.create_connection((self.host, self.port),
                                       timeout=self.timeout)
        try:
            self._sock = ctx.wrap_socket(raw)
        except BaseException:
            raw.close()
            raise
        try:
            self._send(MSG_VERSION,
                       pb_uint(1, self.version) + pb_bytes(2, self.release)
                       + pb_bytes(3, self.os) + pb_bytes(4, self.os_version))
            auth = pb_bytes(1, self.name)
            if self.password is not None:
                auth += pb_bytes(2, self.password)
            auth += pb_uint(5, 1)  # opus
            self._send(MSG_AUTHENTICATE, auth)
            _, body = self._wait_for({MSG_SERVERSYNC}, deadline)
            fields = pb_decode(body)
            self.session = _first(fields, 1)
            welcome = _first(fields, 3)
            self.welcome_text = welcome.decode("utf-8", "replace") if welcome else None
            if self.self_mute or self.self_deaf:
                self._send(MSG_USERSTATE,
                           pb_uint(1, self.session)
                           + pb_uint(9, bool(self.self_mute or self.self_deaf))
                           + pb_uint(10, bool(self.self_deaf)))
            if self.temporary_channel is not None:
                parent, name = self.temporary_channel
                self._send(MSG_CHANNELSTATE, pb_uint(2, parent)
                           + pb_bytes(3, name) + pb_uint(8, 1))
            if self.tcp_only:
                # A UDP ping packet (type 1 in the top 3 bits) inside TCP.
                self._send(MSG_UDPTUNNEL, bytes([0x20]) + _varint(1))
            self._send(MSG_PING, self._ping_body())
            msg_type, body = self._wait_for({MSG_PING, MSG_PERMISSIONDENIED},
                                            deadline)
            if msg_type == MSG_PERMISSIONDENIED:
                fields = pb_decode(body)
                reason = _first(fields, 4, b"").decode("utf-8", "replace")
                raise MumbleError("permission denied (type %s): %s"
                                  % (_first(fields, 5), reason))
        except BaseException:
            self._close_socket()
            raise
        self._wake = os.pipe()
        self._thread = threading.Thread(target=self._keepalive,
                                        name="mumble-%s" % self.name,
                                        daemon=True)
        self._thread.start()
        return self

    def _keepalive(self):
        next_ping = time.monotonic() + self.ping_interval
        try:
            self._sock.setblocking(False)
            while not self._stop.is_set():
                wait = max(0.0, next_ping - time.monotonic())
                if not self._sock.pending():
                    select.select([self._sock, self._wake[0]], [], [], wait)
                if self._stop.is_set():
                    break
                try:
                    self._read_more()
                except (ssl.SSLWantReadError, BlockingIOError):
                    pass
                while self._take_frame() is not None:
                    pass  # state updates from the server are not needed
                if time.monotonic() >= next_ping:
                    self._sock.setblocking(True)
                    self._sock.settimeout(self.timeout)
                    self._send(MSG_PING, self._ping_body())
                    self._sock.setblocking(False)
                    next_ping = time.monotonic() + self.ping_interval
        except Exception as exc:  # connection gone: record it and stop
            if not self._stop.is_set():
                self.error = exc

    @property
    def alive(self):
        """True while the keep-alive thread runs without error."""
        return (self._thread is not None and self._thread.is_alive()
                and self.error is None)

    def _close_socket(self):
        if self._sock is not None:
            try:
                self._sock.close()
            except OSError:
                pass
            self._sock = None
        if self._wake is not None:
            for fd in self._wake:
                os.close(fd)
            self._wake = None

    def close(self):
        """Stop pinging and drop the connection (idempotent)."""
        self._stop.set()
        if self._thread is not None:
            if self._wake is not None:
                os.write(self._wake[1], b"x")
            self._thread.join(5)
            self._thread = None
        self._close_socket()

    def __enter__(self):
        return self.connect()

    def __exit__(self, *exc):
        self.close()
