"""Start-up of the daemon, run as the built program: the banner, the choice of
the configuration file on the command line, how the file is read, the fatal
start-up errors, and the listening address and port taken from the file.

Without a Murmur the daemon answers every request with an error document. An
endpoint that does not parse comes back in that document byte for byte
("Cannot parse proxy "..."."), which makes the "ice=" value as the daemon read
it observable from outside.
"""
import json
import os
import re
import socket
import threading

import pytest

from conftest import Daemon, free_port, request

BANNER = ["", "skarvell version 1.2.0", ""]
UNREADABLE = ("Unable to parse conf file. Check conf file path, permissions, "
              "and the current working directory.")
UNSPECIFIED = "Ice endpoint is unspecified."


def run_to_exit(args, cwd):
    """Run the daemon until it stops by itself; return (exit status, log)."""
    with Daemon(args=args, cwd=str(cwd)) as d:
        code = d.wait_exit(10)
        return code, d.log()


def main_fatal_log(conf_file, message):
    return BANNER + ["Using conf file: " + conf_file,
                     '(main) Fatal error encountered: "%s".' % message,
                     "Shutting down..."]


def write(path, data):
    with open(str(path), "wb") as f:
        f.write(data)
    return str(path)


# ---------------------------------------------------------------- command line

# Files present in the working directory: a.ini, b.ini and one named "-conf",
# all empty (so the daemon reads them and stops for want of an endpoint); no
# murmur.ini (so the default file cannot be read).
@pytest.mark.parametrize("args, used", [
    ([], "murmur.ini"),
    (["-CONF", "a.ini"], "a.ini"),
    (["-cOnF", "a.ini"], "a.ini"),
    (["--conf", "a.ini"], "murmur.ini"),
    (["-c", "a.ini"], "murmur.ini"),
    (["a.ini", "-conf"], "murmur.ini"),
    (["-conf", "a.ini", "stray", "-conf", "b.ini"], "b.ini"),
    (["-conf", "b.ini", "-conf"], "b.ini"),
    (["-conf", "-conf", "b.ini"], "-conf"),
    (["-conf", "missing.ini"], "missing.ini"),
    (["-conf", "."], "."),
])
def test_conf_file_choice(tmp_path, args, used):
    for name in ("a.ini", "b.ini", "-conf"):
        write(tmp_path / name, b"")
    code, log = run_to_exit(args, tmp_path)
    readable = os.path.isfile(str(tmp_path / used))
    assert log == main_fatal_log(used, UNSPECIFIED if readable else UNREADABLE)
    assert code == 1


# ----------------------------------------------------------- fatal conf files

@pytest.mark.parametrize("content", [
    b"",
    b"\r\n\n\r",
    b"skarvell_port=1\nskarvell_ip=127.0.0.1\nskarvell_icesecret=x\n",
    b"ice=\n",
    b"ice=",
    b'ice=""\n',
    b'ice=""\r\n',
    # the last "ice=" line wins, also when it is empty
    b'ice="tcp -h 127.0.0.1 -p 1"\nice=\n',
    b'ice=tcp -h 127.0.0.1 -p 1\r\nice=""\r\n',
    # keys count only at the first character and in this letter case
    b"ICE=tcp -h 127.0.0.1 -p 1\nIce=x\n ice=x\n\tice=x\nice =x\n#ice=x\n;ice=x\nxice=x\n",
    # a UTF-8 byte order mark is skipped only as the file's first three bytes
    b"\xef\xbb\xbf\xef\xbb\xbfice=x\n",
    b"\n\xef\xbb\xbfice=x\n",
    b"skarvell_port=1\n\xef\xbb\xbfice=x\n",
    b"\xef\xbbice=x\n",
    b"\xef\xbb\xbf",
], ids=lambda c: repr(c)[2:-1] or "empty")
def test_conf_without_endpoint_is_fatal(tmp_path, content):
    conf = write(tmp_path / "skarvell.ini", content)
    code, log = run_to_exit(["-conf", conf], tmp_path)
    assert log == main_fatal_log(conf, UNSPECIFIED)
    assert code == 1


# ------------------------------------------------------- values as they are read

def ice_as_read(port):
    """The endpoint text the daemon used, from its JSON error document."""
    doc = json.loads(request(port, b"json").decode("utf-8"))
    error = doc["x_skarvell_error"]
    m = re.match(r'^Cannot connect to Murmur\. Error: "Cannot parse proxy "(.*)"\."\.$', error, re.S)
    assert m, error
    return m.group(1)


@pytest.mark.parametrize("ice_lines, expected", [
    (['ice="a b"'], "a b"),
    (['ice="'], '"'),
    (['ice=""x""'], '"x"'),
    (['ice="x'], '"x'),
    (['ice=x"'], 'x"'),
    (['ice=a=b'], "a=b"),
    # blanks and tabs around the value are part of it
    (['ice= \tx y \t'], " \tx y \t"),
    (['ice=" padded "  '], '" padded "  '),
    # a later line replaces an earlier one
    (['ice=first', 'ice=" second "'], " second "),
    # misspelt keys are ignored lines
    (['ICE=wrong', ' ice=wrong', 'ice=right', 'ice =wrong', 'Ice=wrong'], "right"),
], ids=lambda v: repr(v))
@pytest.mark.parametrize("eol", ["\n", "\r\n", "\r"], ids=["lf", "crlf", "cr"])
def test_ice_value_as_read(tmp_path, ice_lines, expected, eol):
    port = free_port()
    lines = ice_lines + ["skarvell_ip=127.0.0.1", "skarvell_port=%d" % port]
    conf = write(tmp_path / "skarvell.ini", (eol.join(lines) + eol).encode())
    with Daemon(conf_path=conf, cwd=str(tmp_path)) as d:
        assert d.wait_running() == "Server is running on 127.0.0.1:%d." % port
        assert ice_as_read(port) == expected


@pytest.mark.parametrize("eol", [b"\n", b"\r\n"], ids=["lf", "crlf"])
def test_byte_order_mark_before_the_first_line_is_skipped(tmp_path, eol):
    # As Windows Notepad saves a file: EF BB BF, then the "ice=" line.
    port = free_port()
    lines = [b'ice="saved by notepad \xef\xbb\xbf"', b"skarvell_ip=127.0.0.1",
             b"skarvell_port=%d" % port]
    conf = write(tmp_path / "skarvell.ini", b"\xef\xbb\xbf" + eol.join(lines) + eol)
    with Daemon(conf_path=conf, cwd=str(tmp_path)) as d:
        assert d.wait_running() == "Server is running on 127.0.0.1:%d." % port
        # the quotes are removed, the mark inside the value stays
        assert ice_as_read(port) == "saved by notepad \ufeff"


def test_default_conf_file_in_working_directory(tmp_path):
    port = free_port()
    write(tmp_path / "murmur.ini",
          b"ice=from murmur.ini\nskarvell_ip=127.0.0.1\nskarvell_port=%d\n" % port)
    with Daemon(args=[], cwd=str(tmp_path)) as d:
        d.wait_running()
        assert d.log()[:4] == BANNER + ["Using conf file: murmur.ini"]
        assert ice_as_read(port) == "from murmur.ini"


# ------------------------------------------------------------- listen address

def listening_on(pid):
    """The (address, port) pairs on which process `pid` listens (IPv4 TCP),
    read from /proc without connecting."""
    inodes = set()
    fd_dir = "/proc/%d/fd" % pid
    for fd in os.listdir(fd_dir):
        try:
            target = os.readlink(os.path.join(fd_dir, fd))
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    ports = []
    with open("/proc/net/tcp") as f:
        next(f)
        for row in f:
            fields = row.split()
            if fields[3] == "0A" and fields[9] in inodes:
                address, port = fields[1].split(":")
                ports.append((socket.inet_ntoa(bytes.fromhex(address)[::-1]), int(port, 16)))
    return ports


def startup_log(conf, address):
    return BANNER + ["Using conf file: " + conf, "Obtaining server socket...", "Binding server socket...",
                     "Changing to asynchronous mode...", "Opening server...",
                     "Server is running on %s." % address]


@pytest.mark.parametrize("value", ["", "none"], ids=["empty", "word"])
def test_port_without_number_lets_the_system_choose(tmp_path, value):
    conf = write(tmp_path / "skarvell.ini",
                 ("ice=x\nskarvell_ip=127.0.0.1\nskarvell_port=%s\n" % value).encode())
    with Daemon(conf_path=conf) as d:
        d.wait_running()
        assert d.log() == startup_log(conf, "127.0.0.1:0")
        [(address, port)] = listening_on(d.proc.pid)
        assert address == "127.0.0.1" and port != 0
        assert request(port, b"xml").startswith(b"<?xml ")


def test_port_above_16_bits_binds_its_low_bits(tmp_path):
    port = free_port()
    conf = write(tmp_path / "skarvell.ini",
                 ("ice=x\nskarvell_ip=127.0.0.1\nskarvell_port=%d\n" % (65536 + port)).encode())
    with Daemon(conf_path=conf) as d:
        assert d.wait_running() == "Server is running on 127.0.0.1:%d." % (65536 + port)
        assert listening_on(d.proc.pid) == [("127.0.0.1", port)]
        assert request(port, b"json").startswith(b"{")


def test_empty_address_means_every_address(tmp_path):
    port = free_port()
    conf = write(tmp_path / "skarvell.ini", ("ice=x\nskarvell_ip=\nskarvell_port=%d\n" % port).encode())
    with Daemon(conf_path=conf) as d:
        assert d.wait_running() == "Server is running on 0.0.0.0:%d." % port
        assert listening_on(d.proc.pid) == [("0.0.0.0", port)]
        assert request(port, b"xml", host="127.0.0.2").startswith(b"<?xml ")


def test_defaults_every_address_and_port_27800(tmp_path):
    with socket.socket() as probe:
        try:
            probe.bind(("0.0.0.0", 27800))
        except OSError:
            pytest.skip("port 27800 is in use")
    conf = write(tmp_path / "skarvell.ini", b'ice="tcp -h 127.0.0.1 -p 1"\n')
    with Daemon(conf_path=conf) as d:
        d.wait_running()
        assert d.log() == startup_log(conf, "0.0.0.0:27800")
        # no connection: the daemon closes first, and the TIME-WAIT it would
        # leave on port 27800 would keep the next run from binding it
        assert listening_on(d.proc.pid) == [("0.0.0.0", 27800)]


def bind_error_log(conf):
    return BANNER + [
        "Using conf file: " + conf, "Obtaining server socket...", "Binding server socket...",
        '(ServerController) Fatal error encountered: "Cannot bind to server socket. '
        'Socket error: (99): "Cannot assign requested address "".',
        "Shutting down..."]


def test_address_not_on_this_host_is_a_fatal_bind_error(tmp_path):
    # a documentation address: binding to it fails, nothing is ever sent to it
    conf = write(tmp_path / "skarvell.ini",
                 ("ice=x\nskarvell_ip=192.0.2.1\nskarvell_port=%d\n" % free_port()).encode())
    code, log = run_to_exit(["-conf", conf], tmp_path)
    assert log == bind_error_log(conf)
    assert code == 1


@pytest.mark.parametrize("address", ["localhost", "127.0.0.1.5"])
def test_address_not_ipv4_is_a_fatal_bind_error(tmp_path, address):
    conf = write(tmp_path / "skarvell.ini",
                 ("ice=x\nskarvell_ip=%s\nskarvell_port=%d\n" % (address, free_port())).encode())
    with Daemon(conf_path=conf) as d:
        d.wait_line(lambda line: line.startswith("Server is running on ") or line == "Shutting down...")
        assert d.log() == bind_error_log(conf)
        assert d.wait_exit() == 1


# ------------------------------------------------------ Murmur's own ini file

def test_reads_murmurs_ini_with_ice_line_enabled(tmp_path):
    """Debian's mumble-server.ini, its ice= line enabled and a listen port
    added, is read as it is: the daemon connects to the endpoint it names."""
    source = "/etc/mumble-server.ini"
    if not os.path.exists(source):
        pytest.skip("mumble-server.ini is not installed")
    with open(source, "rb") as f:
        text = f.read()
    commented = b'#ice="tcp -h 127.0.0.1 -p 6502"'
    assert text.count(commented) == 1
    # a port of the test's own instead of 6502, where a real Murmur may listen
    with socket.socket() as fake_murmur:
        fake_murmur.bind(("127.0.0.1", 0))
        fake_murmur.listen(4)
        fake_murmur.settimeout(10)
        murmur_port = fake_murmur.getsockname()[1]
        port = free_port()
        text = text.replace(commented, b'ice="tcp -h 127.0.0.1 -p %d"' % murmur_port)
        text += b"skarvell_port=%d\nskarvell_ip=127.0.0.1\n" % port
        conf = write(tmp_path / "mumble-server.ini", text)
        with Daemon(conf_path=conf) as d:
            d.wait_running()
            answer = []
            t = threading.Thread(target=lambda: answer.append(request(port, b"json")))
            t.start()
            conn, _ = fake_murmur.accept()
            conn.close()
            t.join(15)
            error = json.loads(answer[0].decode())["x_skarvell_error"]
            assert error.startswith('Cannot connect to Murmur. Error: "Unable to validate ICE validation.')
