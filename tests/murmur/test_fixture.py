"""The Murmur fixture against a real murmurd: populate, read back, restart."""

import os
import signal
import subprocess
import sys
import time

import Ice
import pytest

import mumbleclient
from murmurfixture import MurmurServer, murmur_module

HERE = os.path.dirname(os.path.abspath(__file__))


@pytest.fixture
def murmur():
    with MurmurServer() as m:
        yield m


def flatten(tree, parent=-1, out=None):
    """[(channel id, parent id, name, sorted user names)] of a tree dict."""
    out = [] if out is None else out
    out.append((tree["c"]["id"], parent, tree["c"]["name"],
                sorted(u["name"] for u in tree["users"])))
    for child in tree["children"]:
        flatten(child, tree["c"]["id"], out)
    return out


def test_tree_and_users_read_back_as_populated(murmur):
    names = ['Lobby "main"', "Tab\there", "Bl\u00e5b\u00e6r \u2603", "it's"]
    lobby = murmur.add_channel(names[0], 0, description="<b>hi</b> & \u00e6",
                               position=-3)
    tab = murmur.add_channel(names[1], lobby, position=7)
    berry = murmur.add_channel(names[2], tab)
    quote = murmur.add_channel(names[3], 0)

    alice = murmur.connect_user("alice \u00f8", channel_id=lobby)
    bob = murmur.connect_user("bob 'b'", channel_id=berry, os="Win",
                              os_version="10", release="1.3.0",
                              version=0x010300, self_mute=True,
                              tcp_ping_avg=12.5, udp_ping_avg=0.25)
    carol = murmur.connect_user("carol", channel_id=berry, self_deaf=True,
                                tcp_only=True)
    murmur.set_user(carol.session, mute=True, prioritySpeaker=True,
                    comment="c\u00e6")
    temp, owner = murmur.add_temporary_channel("temp \u00e6", quote)

    channels = murmur.channels()
    assert {cid: (c["name"], c["parent"]) for cid, c in channels.items()} == {
        0: ("Root", -1), lobby: (names[0], 0), tab: (names[1], lobby),
        berry: (names[2], tab), quote: (names[3], 0), temp: ("temp \u00e6", quote)}
    assert (channels[temp]["temporary"], channels[quote]["temporary"]) == (True, False)
    assert channels[lobby]["description"] == "<b>hi</b> & \u00e6"
    assert (channels[lobby]["position"], channels[tab]["position"]) == (-3, 7)

    users = murmur.users()
    assert set(users) == {alice.session, bob.session, carol.session,
                          owner.session}
    a, b, c = users[alice.session], users[bob.session], users[carol.session]
    assert (a["name"], a["channel"], a["userid"]) == ("alice \u00f8", lobby, -1)
    assert (b["os"], b["osversion"], b["release"], b["version"]) == \
        ("Win", "10", "1.3.0", 0x010300)
    assert (b["selfMute"], b["tcpPing"], b["udpPing"]) == (True, 12.5, 0.25)
    assert (c["selfDeaf"], c["selfMute"], c["mute"], c["prioritySpeaker"],
            c["comment"], c["tcponly"]) == (True, True, True, True, "c\u00e6", True)
    assert (a["tcponly"], a["selfMute"], a["tcpPing"]) == (False, False, 0.0)
    assert a["address"][-4:] == [127, 0, 0, 1]
    assert all(isinstance(v, (int, float, str, bool, list))
               for u in users.values() for v in u.values())

    tree = murmur.tree()
    assert sorted(flatten(tree)) == sorted([
        (0, -1, "Root", []), (lobby, 0, names[0], ["alice \u00f8"]),
        (tab, lobby, names[1], []), (berry, tab, names[2], ["bob 'b'", "carol"]),
        (quote, 0, names[3], []), (temp, quote, "temp \u00e6", ["temp owner"])])

    bob.close()
    owner.close()
    assert set(murmur.users()) == {alice.session, carol.session}
    murmur.wait_until(lambda: temp not in murmur.channels(),
                      what="the empty temporary channel to go")


def test_meta_view_and_secret(murmur):
    major, minor, patch, text = murmur.version()
    assert (major, minor) == (1, 3) and text
    assert murmur.booted_servers() == [1]
    assert murmur.default_conf()["registername"] == "Skarvell test server"
    assert murmur.all_conf() == {}
    murmur.set_conf("registername", "renamed")
    assert murmur.all_conf() == {"registername": "renamed"}

    # Same Murmur seen with a wrong secret: getVersion still answers, the
    # first call that checks the secret fails.
    wrong = MurmurServer(ice_port=murmur.ice_port, port=murmur.port,
                         secret="wrong", start=False)
    try:
        assert wrong.version() == murmur.version()
        with pytest.raises(murmur_module().InvalidSecretException):
            wrong.booted_servers()
    finally:
        wrong.close()


def test_ini_values_reach_murmur_unchanged():
    odd = 'Bl\u00e5b\u00e6r, "q"; #x \\ \ttab'
    with MurmurServer(register_name=odd, secret='s"e,c\\',
                      extra_ini={"welcometext": odd, "users": 7}) as m:
        conf = m.default_conf()
        assert (conf["registername"], conf["welcometext"], conf["users"]) == \
            (odd, odd, "7")
        assert m.booted_servers() == [1]  # the odd secret is accepted


def test_reject_carries_reason(murmur):
    murmur.set_conf("password", "pw")
    with pytest.raises(mumbleclient.MumbleError, match="(?i)password"):
        murmur.connect_user("nopw")
    assert murmur.connect_user("withpw", password="pw").session in murmur.users()


def test_stop_and_start_keep_ports_and_database(murmur):
    cid = murmur.add_channel("kept", 0)
    murmur.connect_user("gone")
    ports, pid = (murmur.ice_port, murmur.port), murmur.proc.pid

    murmur.stop()
    assert not murmur.running
    with pytest.raises(Ice.ConnectFailedException):
        murmur.version()

    t0 = time.monotonic()
    murmur.start()
    assert time.monotonic() - t0 < 15
    assert (murmur.ice_port, murmur.port) == ports and murmur.proc.pid != pid
    assert murmur.channels()[cid]["name"] == "kept"
    assert murmur.users() == {}
    assert murmur.connect_user("back").session in murmur.users()

    folder, proc = murmur.dir, murmur.proc
    murmur.close()
    assert proc.poll() is not None and not os.path.exists(folder)


def test_second_virtual_server_boots_and_stops(murmur):
    sid = murmur.start_virtual_server("second")
    assert sorted(murmur.booted_servers()) == [1, sid]
    user = murmur.connect_user("elsewhere", server_id=sid)
    assert [u["name"] for u in murmur.users(sid).values()] == ["elsewhere"]
    assert murmur.users(1) == {}
    assert murmur.all_conf(sid)["registerName"] == "second"
    user.close()
    murmur.stop_virtual_server(sid)
    assert murmur.booted_servers() == [1]


def test_cli_serves_demo_until_sigterm():
    proc = subprocess.Popen(
        [sys.executable, os.path.join(HERE, "murmurfixture.py"), "serve",
         "--demo"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
        text=True)
    try:
        lines = []
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            line = proc.stdout.readline()
            if not line:
                break
            lines.append(line)
            if line.startswith("Murmur is running"):
                break
        assert lines and lines[-1].startswith("Murmur is running"), lines
        ice_port = int(lines[0].split()[-1])
        view = MurmurServer(ice_port=ice_port, start=False)
        try:
            tree = view.tree()
            assert len(flatten(tree)) == 6
            assert sorted(u["name"] for u in view.users().values()) == \
                ["alice", "bob", "carol \u00e6", "dave"]
        finally:
            view.close()
        folder = lines[2].split("folder ")[1].strip()
        proc.send_signal(signal.SIGTERM)
        assert proc.wait(15) == 0
        assert not os.path.exists(folder)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
