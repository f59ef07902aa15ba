"""The plane's fixtures (tests/plane/conftest.py) for the tarvish object's tests."""

import importlib.util
import sys
from pathlib import Path

_plane = Path(__file__).resolve().parent.parent / "plane"
sys.path.insert(0, str(_plane))  # its `plane` module
_spec = importlib.util.spec_from_file_location("plane_fixtures", _plane / "conftest.py")
assert _spec and _spec.loader
_fixtures = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(_fixtures)
openwrt, start_plane, plane = _fixtures.openwrt, _fixtures.start_plane, _fixtures.plane
