"""The tarvish object as rpcd serves it: each family's answer beside tarvishctl --json on the
same ONU, typed arguments, bad and missing ones, refusals by name, a failing driver and an
absent device (rpcd goes on serving), and the ACL groups through uhttpd."""

from __future__ import annotations

import json
import secrets
from collections.abc import Callable
from typing import Any

import pytest

from plane import Plane, RpcError

UBUS_STATUS_INVALID_ARGUMENT = 2
UBUS_STATUS_UNKNOWN_ERROR = 9
UBUS_STATUS_SYSTEM_ERROR = 13


def bus(plane: Plane, method: str, args: dict[str, Any]) -> tuple[int, dict[str, Any]]:
    """`ubus call tarvish METHOD ARGS`: its status and the answer it sent with it."""
    done = plane.ubus("call", "tarvish", method, json.dumps(args))
    return -done.returncode & 0xFF, json.loads(done.stdout) if done.stdout.strip() else {}


def tool(plane: Plane, *words: str) -> tuple[int, dict[str, Any]]:
    done = plane.sim(plane.stage / "bin/tarvishctl", "--json", *words)
    return done.returncode, json.loads(done.stdout)


# (method, arguments on the bus, the same command for tarvishctl): one or more per family, in an order
# whose sets the gets after them read back.
SAME = [
    ("status", {}, "status"),
    ("pers_set", {"field": "PonMac", "value": "0A:1b:2C:3d:4E:5f"}, "pers set PonMac 0A:1b:2C:3d:4E:5f"),
    ("pers_set", {"field": "maxFrameSize", "value": 2048}, "pers set maxFrameSize 2048"),
    ("pers_get", {"field": 11}, "pers get 11"),
    ("pers_show", {}, "pers show"),
    ("config_set_fec", {"link": 1, "upstream": 1, "downstream": 0}, "config set fec 1 1 0"),
    ("config_get_fec", {"link": 1}, "config get fec 1"),
    ("config_set_holdover", {"value8": 5, "value16": 300}, "config set holdover 5 300"),
    ("config_get_holdover", {}, "config get holdover"),
    ("config_get_link-num", {}, "config get link-num"),
    ("link_llid", {"link": 0}, "link llid 0"),
    ("link_mpcp", {"link": 0}, "link mpcp 0"),
    ("reg_write", {"address": "0x1000", "values": [1, 0xDEADBEEF, 3]}, "reg write 0x1000 1 0xdeadbeef 3"),
    ("reg_read", {"address": 4096, "count": 4}, "reg read 4096 4"),
    ("stats_pon", {"count": 8}, "stats pon 8"),
    ("stats_link", {"count": 2, "entry_size": 12}, "stats link 2 --entry-size=12"),
    ("metrics", {}, "metrics"),
    ("ctc_alarm-state_set", {"alarms": ["1=2", "300=4"]}, "ctc alarm-state set 1=2 300=4"),
    ("ctc_alarm-state_get", {"ids": [1, 300, 7]}, "ctc alarm-state get 1 300 7"),
    ("ctc_alarm-threshold_set", {"alarms": ["5=100,200"]}, "ctc alarm-threshold set 5=100,200"),
    ("ctc_alarm-threshold_get", {"ids": [5]}, "ctc alarm-threshold get 5"),
    ("ctc_period_set", {"period": 60}, "ctc period set 60"),
    ("ctc_period_get", {}, "ctc period get"),
    ("ctc_period_set", {"period": "off"}, "ctc period set off"),
    ("queue_set", {"link": 1, "value": 3, "weights": [1, 2, 3, 4, 5, 6, 7, 8]}, "queue set 1 3 1 2 3 4 5 6 7 8"),
    ("queue_get", {"link": 1}, "queue get 1"),
    ("burst_set", {"selector": 2, "capacities": [100, 200, 65535]}, "burst set 2 100 200 65535"),
    ("burst_get", {"selector": 2}, "burst get 2"),
    ("shaper_show", {"shaper_id": 1}, "shaper show 1"),
    ("tx_power", {"selector": 0, "power": 300}, "tx power 0 300"),
    ("tx_laser", {"selector": 0, "laser": True}, "tx laser 0 on"),
    ("tx_silence", {"selector": 0, "silence": False}, "tx silence 0 off"),
    ("key_mode", {"first": 1, "second": 2, "third": 300}, "key mode 1 2 300"),
    ("key_inuse", {"selector": 1}, "key inuse 1"),
    ("pid", {"pid": -5}, "pid -5"),
]


@pytest.fixture
def served(start_plane: Callable[..., Plane]) -> Plane:
    return start_plane(objects=("tarvish",))


def test_every_family_answers_as_tarvishctl_json(served: Plane) -> None:
    assert tool(served, "shaper", "add", "1000000", "64000", "1500")[0] == 0
    for method, args, command in SAME:
        status, answer = bus(served, method, args)
        code, expected = tool(served, *command.split())
        assert (status, answer) == (0, expected), (method, args)
        assert code == 0


def test_the_object_lists_every_command_with_typed_arguments(served: Plane) -> None:
    listed = served.ubus("-v", "list", "tarvish").stdout
    for signature in ('"link_llid":{"link":"Integer"}', '"tx_laser":{"selector":"Integer","laser":"Boolean"}',
                      '"reg_write":{"address":"Integer","values":"Array"}', '"pers_get":{"field":"String"}',
                      '"status":{"links":"Integer"}', '"ctc_clear":{}'):
        assert signature in listed
    # Files a daemon would read for its caller, key material among them, stay on the command line.
    assert '"hexdump"' not in listed and '"key_data"' not in listed


@pytest.mark.parametrize("method, args, message", [
    ("link_llid", {}, "LINK: missing; 0..255 expected"),
    ("link_llid", {"link": 256}, "LINK: 256 is out of range 0..255"),
    ("link_llid", {"link": "0b1"}, "LINK: '0b1' is not a number"),
    ("link_llid", {"link": {"a": 1}}, "link: a number or a string expected"),
    ("link_llid", {"link": True}, "link: a number or a string expected"),
    ("reg_write", {"address": 1, "values": [True]}, "values: an array of numbers or strings expected"),
    ("tx_laser", {"selector": 0, "laser": "maybe"}, "on|off: 'maybe' is not one of: off, on"),
    ("pers_get", {"field": "bogus"}, "FIELD: 'bogus' is not a Pers field"),
    ("reg_write", {"address": 1, "values": 5}, "values: an array expected"),
    ("reg_write", {"address": 1, "values": []}, "VALUE: 0 given, 1..99 expected"),
    ("ctc_alarm-state_set", {"alarms": ["1:2"]}, "ID=STATE: '1:2' is not of the form ID=STATE"),
    ("queue_set", {"link": 1, "value": 3, "weights": [1, 2]}, "WEIGHT: 2 given, 8 expected"),
])
def test_a_bad_or_missing_argument_is_invalid_with_the_tools_message(served: Plane, method: str,
                                                                     args: dict[str, Any], message: str) -> None:
    before = served.sim(served.stage / "bin/tarvishctl", "--json", "status").stdout
    status, answer = bus(served, method, args)
    assert status == UBUS_STATUS_INVALID_ARGUMENT
    assert answer["error"] == "bad input" and answer["message"].startswith(message), answer
    assert served.sim(served.stage / "bin/tarvishctl", "--json", "status").stdout == before


def test_a_refusal_carries_the_profiles_name(served: Plane) -> None:
    assert bus(served, "link_llid", {"link": 8}) == (UBUS_STATUS_UNKNOWN_ERROR, {
        "error": "refused", "operation": "eponStack_CtlGetLLID", "code": 3, "code_name": "selector"})


def test_a_failing_driver_fails_that_call_alone(start_plane: Callable[..., Plane]) -> None:
    plane = start_plane(sim_options=("--fail=LLID=EIO",), objects=("tarvish",))
    assert bus(plane, "link_llid", {"link": 0}) == (UBUS_STATUS_SYSTEM_ERROR, {
        "error": "failed", "operation": "eponStack_CtlGetLLID", "errno": 5, "message": "Input/output error"})
    assert bus(plane, "link_mpcp", {"link": 0})[0] == 0
    assert plane.call("session", "list", {"ubus_rpc_session": "0" * 32}) is not None


def test_an_absent_device_fails_each_call_and_rpcd_serves_on(start_plane: Callable[..., Plane]) -> None:
    plane = start_plane(sim_options=("--absent",), objects=("tarvish",))
    for _ in range(2):
        assert bus(plane, "status", {}) == (UBUS_STATUS_SYSTEM_ERROR, {
            "error": "failed", "operation": "EponStatckCtlInit", "errno": 2, "message": "No such file or directory"})
    assert plane.call("session", "list", {"ubus_rpc_session": "0" * 32}) is not None
    assert plane.processes()["rpcd"].poll() is None


def test_read_only_login_reads_and_is_refused_a_set_admin_sets(served: Plane) -> None:
    passwords = {name: secrets.token_urlsafe() for name in ("monitor", "admin")}
    served.prefix.add_login("monitor", passwords["monitor"], read=["tarvish-read"])
    served.prefix.add_login("admin", passwords["admin"], write=["tarvish-admin"])
    monitor, admin = (served.login(name, passwords[name]) for name in ("monitor", "admin"))

    reply = monitor.call("tarvish", "link_llid", {"link": 0})
    assert (reply.status, reply.data) == (0, {"link": 0, "llid": 1})
    assert monitor.call("tarvish", "status").data["links"][0]["mpcp_name"] == "registered"
    for method, args in (("config_set_fec", {"link": 0, "upstream": 1, "downstream": 1}), ("ctc_clear", {})):
        with pytest.raises(RpcError) as denied:
            monitor.call("tarvish", method, args)
        assert (denied.value.code, denied.value.message) == (-32002, "Access denied")

    reply = admin.call("tarvish", "config_set_fec", {"link": 0, "upstream": 1, "downstream": 1})
    assert (reply.status, reply.data) == (0, {"setting": "fec", "link": 0, "upstream": 1, "downstream": 1})
    assert monitor.call("tarvish", "config_get_fec", {"link": 0}).data["upstream"] == 1
