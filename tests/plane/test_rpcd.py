"""The plane itself, on rpcd's own objects: the bus, logins, ACL groups through uhttpd, the stop."""

from __future__ import annotations

import os
import secrets
from collections.abc import Callable

import pytest

from plane import ANONYMOUS, Plane, PlaneError, RpcError, UbusError, listens_on_loopback

UBUS_STATUS_PERMISSION_DENIED = 6

# Read grants `uci configs`; write adds `session list`, as tarvish-read and tarvish-admin split reads and sets.
GROUPS = {
    "plane-test": {
        "description": "one method to read, one more to write",
        "read": {"ubus": {"uci": ["configs"]}},
        "write": {"ubus": {"session": ["list"]}},
    }
}


def test_rpcd_serves_its_objects_under_the_simulator(plane: Plane) -> None:
    listed = plane.ubus("list")
    assert listed.returncode == 0, listed.stderr
    assert {"session", "uci"} <= set(listed.stdout.split())
    assert '"login":{"username":"String","password":"String","timeout":"Integer"}' in plane.ubus(
        "-v", "list", "session").stdout
    with open(f"/proc/{plane.rpcd_pid}/maps") as maps:
        assert "libtarvish-sim.so" in maps.read()
    # The web server on loopback alone.
    assert listens_on_loopback(plane.processes()["uhttpd"].pid, plane.port)


def test_login_by_hash_on_the_bus_and_through_uhttpd(plane: Plane) -> None:
    password = secrets.token_urlsafe()
    plane.prefix.add_login("operator", password, read=["*"])
    config = plane.prefix.rpcd_config.read_text()
    assert password not in config and "option password '$6$" in config

    answer = plane.call("session", "login", {"username": "operator", "password": password})
    assert answer["data"]["username"] == "operator" and len(answer["ubus_rpc_session"]) == 32
    session = plane.login("operator", password)
    assert session.sid != answer["ubus_rpc_session"]

    for username, attempt in (("operator", password + "x"), ("operator", ""), ("nobody", password)):
        with pytest.raises(UbusError) as refused:
            plane.call("session", "login", {"username": username, "password": attempt})
        assert refused.value.status == UBUS_STATUS_PERMISSION_DENIED
        reply = plane.rpc(ANONYMOUS, "session", "login", {"username": username, "password": attempt})
        assert reply.status == UBUS_STATUS_PERMISSION_DENIED and reply.data is None


@pytest.mark.parametrize("login, obj, method, allowed", [
    ("reader", "uci", "configs", True),
    ("reader", "session", "list", False),
    ("admin", "uci", "configs", True),
    ("admin", "session", "list", True),
    (None, "uci", "configs", False),  # the unauthenticated session
    ("expired", "uci", "configs", False),  # a session id rpcd never gave
])
def test_acl_groups_through_uhttpd(plane: Plane, login: str | None, obj: str, method: str, allowed: bool) -> None:
    plane.prefix.add_acl("plane-test", GROUPS)
    passwords = {name: secrets.token_urlsafe() for name in ("reader", "admin")}
    plane.prefix.add_login("reader", passwords["reader"], read=["plane-test"])
    plane.prefix.add_login("admin", passwords["admin"], write=["plane-test"])
    if login is None:
        sid = ANONYMOUS
    elif login in passwords:
        sid = plane.login(login, passwords[login]).sid
    else:
        sid = secrets.token_hex(16)

    if allowed:
        reply = plane.rpc(sid, obj, method)
        assert reply.status == 0 and reply.data
    else:
        with pytest.raises(RpcError) as denied:
            plane.rpc(sid, obj, method)
        assert (denied.value.code, denied.value.message) == (-32002, "Access denied")


def test_stop_ends_every_daemon_and_a_new_plane_starts_clean(start_plane: Callable[..., Plane]) -> None:
    first = start_plane()
    first.prefix.add_login("left-over", secrets.token_urlsafe())
    processes = first.processes()
    rpcd = first.rpcd_pid
    first.stop()
    assert all(p.poll() is not None for p in processes.values())
    assert not os.path.exists(f"/proc/{rpcd}")
    first.stop()  # twice is harmless

    second = start_plane()
    assert "left-over" not in second.prefix.rpcd_config.read_text()
    assert second.port and second.call("session", "list", {"ubus_rpc_session": ANONYMOUS})


def test_a_daemon_ending_at_start_is_reported_at_once_with_its_log(start_plane: Callable[..., Plane]) -> None:
    with pytest.raises(PlaneError, match=r"(?s)rpcd ended with status 2.*--- rpcd.log\n[^\n]*--no-such-option"):
        start_plane(sim_options=("--no-such-option",))
