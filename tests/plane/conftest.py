"""pytest fixtures: OpenWrt's management plane around a simulated ONU.

ctest runs each module here through run.sh, which names in the environment:

    TARVISH_PLANE_PREFIX    the daemons, as shared/third_party/openwrt/build.sh installed them
    TARVISH_PLANE_STAGE     this build's staged tree (bin/tarvish-sim, bin/tarvishctl)
    TARVISH_PLANE_PLUGINS   rpcd plugins to load, and
    TARVISH_PLANE_ACLS      ACL files to install (each a list joined by ':'; may be empty)

Fixtures:

    openwrt      (session) the prefix, locked for this session and reset before each plane
    start_plane  start_plane(sim_options=(), plugins=None, acls=None, objects=()) -> Plane:
                 ubusd, rpcd under `tarvish-sim --state=RUN/onu.json SIM_OPTIONS` and uhttpd
                 on 127.0.0.1:PORT; plugins and acls default to the environment's, and rpcd
                 serves `objects` when it returns. Every plane is stopped after the test.
    plane        start_plane() with the defaults

A Plane's helpers: `call(obj, method, args)` (`ubus -s SOCK call`, UbusError on a
status), `ubus(*args)`, `login(user, password)` -> Session (JSON-RPC through uhttpd;
`Session.call` returns a Reply or raises RpcError, -32002 for Access denied),
`rpc(sid, ...)`, `sim(*command)` (a command on the same ONU), `wait_for(*objects)`.
`plane.prefix.add_login(user, password, read=[groups], write=[groups])` writes a login
section with the password's hash alone; `plane.prefix.add_acl(name, groups)` an ACL file.
Make the password in the test (`secrets.token_urlsafe()`).
"""

from __future__ import annotations

import os
from collections.abc import Callable, Iterator
from pathlib import Path

import pytest

from plane import Plane, Prefix


def _paths(variable: str) -> list[Path]:
    return [Path(p) for p in os.environ.get(variable, "").split(":") if p]


@pytest.fixture(scope="session")
def openwrt() -> Iterator[Prefix]:
    prefix, stage = os.environ.get("TARVISH_PLANE_PREFIX"), os.environ.get("TARVISH_PLANE_STAGE")
    if not prefix or not stage:
        pytest.skip("TARVISH_PLANE_PREFIX and TARVISH_PLANE_STAGE are not set: run through ctest")
    if os.geteuid() != 0:
        pytest.skip("ubusd lets only root publish objects without root-owned ACL files: run as root")
    taken = Prefix(Path(prefix))
    taken.lock()
    yield taken
    taken.unlock()


@pytest.fixture
def start_plane(openwrt: Prefix, tmp_path: Path) -> Iterator[Callable[..., Plane]]:
    planes: list[Plane] = []

    def start(sim_options: tuple[str, ...] = (), plugins: list[Path] | None = None,
              acls: list[Path] | None = None, objects: tuple[str, ...] = ()) -> Plane:
        plane = Plane(openwrt, Path(os.environ["TARVISH_PLANE_STAGE"]), tmp_path / f"plane{len(planes)}")
        planes.append(plane)
        plane.start(sim_options, _paths("TARVISH_PLANE_PLUGINS") if plugins is None else plugins,
                    _paths("TARVISH_PLANE_ACLS") if acls is None else acls, objects)
        return plane

    yield start
    for plane in planes:
        plane.stop()


@pytest.fixture
def plane(start_plane: Callable[..., Plane]) -> Plane:
    return start_plane()
