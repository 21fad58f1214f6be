"""The engine on the Ice runtime against a real Murmur.

tests/tools/enginedump runs the engine and prints what it learned as JSON;
the fixture reads the same state through Murmur's own Slice definitions, and
the two are compared field by field.
"""

import json
import os
import subprocess
import sys

import pytest

from conftest import CHANNEL_FIELDS, USER_COUNTERS, USER_FIELDS

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "murmur"))
from murmurfixture import MurmurServer  # noqa: E402

BUILD_DIR = os.environ.get("SKARVELL_BUILD_DIR",
                           os.path.join(HERE, "..", "..", "build"))
ENGINEDUMP = os.path.join(BUILD_DIR, "tests", "tools", "enginedump")

pytestmark = pytest.mark.skipif(
    not os.access(ENGINEDUMP, os.X_OK),
    reason="enginedump is not built (tests/tools/CMakeLists.txt)")

QUERY_ERROR = ("An exception was encountered. "
               "The exception has the following data: \"%s\".")



def dump(endpoint, secret):
    run = subprocess.run([ENGINEDUMP, "ice", endpoint, secret],
                         capture_output=True, text=True, timeout=60)
    assert run.stderr == ""
    doc = json.loads(run.stdout)
    assert run.returncode == (0 if doc["ok"] else 1)
    return doc


def compare_tree(got, before, after, path="root"):
    for field in CHANNEL_FIELDS:
        assert got["c"][field] == before["c"][field], (path, field)
    assert len(got["users"]) == len(before["users"]) == len(after["users"]), path
    for u, b, a in zip(got["users"], before["users"], after["users"]):
        where = "%s/user %s" % (path, b["name"])
        for field in USER_FIELDS:
            assert u[field] == b[field], (where, field)
        for field in USER_COUNTERS:
            low, high = sorted((b[field], a[field]))
            assert low <= u[field] <= high, (where, field)
        # Read from the wire but not carried over.
        assert u["tcpPing"] == 0 and u["udpPing"] == 0, where
    assert len(got["children"]) == len(before["children"]) == len(after["children"]), path
    for g, b, a in zip(got["children"], before["children"], after["children"]):
        compare_tree(g, b, a, "%s/%s" % (path, b["c"]["name"]))


@pytest.fixture(scope="module")
def murmur():
    with MurmurServer() as m:
        lobby = m.add_channel("Lobby", 0, description="Say <hi> & \"bye\"",
                              position=2)
        games = m.add_channel("Games", 0, position=-1)
        deep = m.add_channel("Bl\u00e5b\u00e6r \U0001F600", lobby)
        m.set_channel(deep, links=[games])
        m.connect_user("alice", channel_id=lobby)
        # Pings on the wire: the user record must still line up.
        m.connect_user("bob", channel_id=deep, self_mute=True, self_deaf=True,
                       tcp_ping_avg=12.5, udp_ping_avg=3.25)
        carol = m.connect_user("carol \u00e6", channel_id=lobby)
        m.set_user(carol.session, mute=True, suppress=True,
                   prioritySpeaker=True, comment="Hello\nthere")
        yield m


def test_engine_reports_what_murmur_reports(murmur):
    before = murmur.tree()
    doc = dump(murmur.ice_endpoint, murmur.secret)
    after = murmur.tree()

    assert doc["ok"], doc["error"]
    assert doc["error"] == ""
    assert doc["version"] == list(murmur.version()[:3])
    assert doc["defaultConf"] == murmur.default_conf()
    assert [(s["name"], s["category"]) for s in doc["servers"]] == [("0", "")]
    assert doc["servers"][0]["allConf"] == murmur.all_conf()
    compare_tree(doc["servers"][0]["tree"], before, after)
    # The tree really holds the users, in the channels Murmur has them in.
    assert sum(len(n["users"]) for n in doc["servers"][0]["tree"]["children"]) == 2


def test_each_handle_asks_its_own_server(murmur):
    second = murmur.start_virtual_server(register_name="Second server")
    try:
        doc = dump(murmur.ice_endpoint, murmur.secret)
        assert doc["ok"], doc["error"]
        ids = murmur.booted_servers()
        assert [s["name"] for s in doc["servers"]] == \
            [str(i) for i in range(len(ids))]
        assert len(ids) == 2
        for handle, server_id in zip(doc["servers"], ids):
            assert handle["category"] == ""
            assert handle["allConf"] == murmur.all_conf(server_id)
            assert handle["tree"]["c"]["name"] == \
                murmur.tree(server_id)["c"]["name"]
        names = [s["allConf"].get("registerName") for s in doc["servers"]]
        assert names[ids.index(second)] == "Second server"
    finally:
        murmur.stop_virtual_server(second)


def test_wrong_secret_fails_with_the_exception_text(murmur):
    doc = dump(murmur.ice_endpoint, murmur.secret + "-wrong")
    assert not doc["ok"]
    # connect sends no secret; the first call that Murmur checks fails.
    assert doc["failedCall"] != "connect"
    assert doc["error"] == QUERY_ERROR % "::Murmur::InvalidSecretException"
