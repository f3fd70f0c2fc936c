"""The ctypes layer: prototypes against the headers, where the library is
found, and the package's error texts."""

import ctypes
import os
import pathlib
import re
import shutil
import subprocess

import can
import pytest

import zirvo
from zirvo import _library

from conftest import PYTHON, open_bus

SOURCE = pathlib.Path(os.environ.get("ZIRVO_SOURCE_DIR", pathlib.Path(__file__).resolve().parents[2]))


def header_prototypes(name):
    return _library.parse_prototypes((SOURCE / "include" / name).read_text())


@pytest.mark.parametrize(
    "header, declared, count",
    [
        ("zirvo.h", _library.ZIRVO_PROTOTYPES, 151),
        ("zirvo_ext.h", _library.ZIRVOX_PROTOTYPES, None),
    ],
)
def test_every_prototype_is_declared_as_the_header_has_it(header, declared, count):
    in_header = header_prototypes(header)
    in_package = _library.parse_prototypes(declared)
    if header == "zirvo_ext.h":
        in_header = {name: p for name, p in in_header.items() if name.startswith("ZIRVOX_")}
    assert in_package == in_header
    if count is not None:
        assert len(in_package) == count
    lib = _library.library()
    for name, (result, arguments) in in_package.items():
        function = getattr(lib, name)
        assert function.restype is (ctypes.c_void_p if result == "void*" else _library.C_TYPES[result]), name
        assert function.argtypes == [_library.C_TYPES[a] for a in arguments], name


@pytest.mark.parametrize(
    "call",
    [
        lambda lib: lib.ZIRVO_CAN_Bus_setSpeed("bus", 500000),
        lambda lib: lib.ZIRVO_CAN_sendFrame(b"bus", None),
        lambda lib: lib.ZIRVO_CAN_Bus_setSpeed(1.5, 500000),
        lambda lib: lib.ZIRVO_CAN_Bus_setSpeed(None),
        lambda lib: lib.ZIRVO_getDeviceList(None, 5),
        lambda lib: lib.ZIRVOX_CAN_Queue_read(None, ctypes.byref(_library.QueueStats()), 1, 0),
        lambda lib: lib.ZIRVO_DOCAN_Channel_send(None, 3, [1, 2, 3]),
    ],
    ids=["string-for-handle", "bytes-for-handle", "float-for-handle", "missing-argument", "int-for-pointer", "wrong-record", "list-for-bytes"],
)
def test_a_wrong_call_is_a_python_error(call):
    with pytest.raises((ctypes.ArgumentError, TypeError)):
        call(_library.library())


def test_the_package_under_test_is_the_installed_one_with_the_built_library():
    site = os.environ.get("ZIRVO_TEST_SITE")
    if site:
        assert pathlib.Path(zirvo.__file__).resolve().is_relative_to(pathlib.Path(site).resolve())
    loaded = pathlib.Path(_library.library()._name).resolve()
    assert loaded.parent == pathlib.Path(os.environ["ZIRVO_LIBRARY_DIR"]).resolve()
    assert zirvo.library_version() == "1.6.11"


def _load_in_subprocess(package_parent, env_library_dir):
    env = {k: v for k, v in os.environ.items() if k not in ("ZIRVO_LIBRARY_DIR", "LD_LIBRARY_PATH")}
    if env_library_dir:
        env["ZIRVO_LIBRARY_DIR"] = env_library_dir
    env["PYTHONPATH"] = str(package_parent)
    return subprocess.run(
        [PYTHON, "-c", "import zirvo, zirvo._library as l; print(l.library()._name)"],
        capture_output=True, text=True, env=env, cwd=package_parent, timeout=60,
    )


def test_library_search_order(tmp_path):
    """ZIRVO_LIBRARY_DIR first, then the package's directory; a clear error
    naming ZIRVO_LIBRARY_DIR when neither has it (and the system has none)."""
    built = pathlib.Path(os.environ["ZIRVO_LIBRARY_DIR"]) / _library.LIBRARY_NAME
    package = tmp_path / "site" / "zirvo"
    shutil.copytree(pathlib.Path(zirvo.__file__).parent, package)

    missing = _load_in_subprocess(package.parent, None)
    system_has_one = missing.returncode == 0
    if not system_has_one:
        assert "ZIRVO_LIBRARY_DIR" in missing.stderr and "LibraryNotFound" in missing.stderr

    shutil.copy(built, package / _library.LIBRARY_NAME)
    beside = _load_in_subprocess(package.parent, None)
    assert beside.returncode == 0, beside.stderr
    assert beside.stdout.strip() == str(package / _library.LIBRARY_NAME)

    other = tmp_path / "other"
    other.mkdir()
    shutil.copy(built, other / _library.LIBRARY_NAME)
    from_env = _load_in_subprocess(package.parent, str(other))
    assert from_env.returncode == 0, from_env.stderr
    assert from_env.stdout.strip() == str(other / _library.LIBRARY_NAME)


@pytest.mark.parametrize(
    "code, name",
    [(0, "ZIRVO_OK"), (1, "ZIRVO_ERR_PARAM"), (8, "ZIRVO_ERR_BUS_NULL"), (16, "ZIRVO_ERR_BUS_STATUS_4"),
     (255, "ZIRVO_ERR_NO_ANSWER"), (14, "unknown")],
)
def test_error_carries_code_name_and_text(code, name):
    error = zirvo.ZirvoError(code, "doing something")
    assert (error.code, error.name) == (code, name)
    assert error.description and error.description == zirvo.error_text(code)
    assert str(error) == f"doing something: {error.description} ({name}, code {code})"


def test_error_carries_the_last_error_text_of_its_failure(device):
    lib = _library.library()
    # A value function with a null bus stores its text as the last error.
    assert lib.ZIRVO_CAN_getBusIndex(None) == -1
    with pytest.raises(zirvo.ZirvoError) as raised:
        zirvo.errors.check(1, "reading the bus index", uses_last_error=True)
    assert raised.value.last_error == "ZIRVO_CAN_getBusIndex : bus is null"
    assert "[ZIRVO_CAN_getBusIndex : bus is null]" in str(raised.value)
    # ... but not for a failure of another code.
    with pytest.raises(zirvo.ZirvoError) as raised:
        zirvo.errors.check(16, "sending", uses_last_error=True)
    assert raised.value.last_error is None


@pytest.mark.parametrize(
    "channel, words",
    [
        ("7:0", ["unknown device '7'", "0 = ZV-4100/000123"]),
        ("NOPE/1:0", ["unknown device 'NOPE/1'"]),
        ("0:9", ["bus index 9 out of range", "2 CAN buses (0-1)"]),
        ("0", ["names no bus", "DEVICE:BUS"]),
        ("0:x", ["bus 'x'", "not a bus index"]),
    ],
)
def test_python_can_initialisation_errors_name_the_problem(service, channel, words):
    with pytest.raises(can.CanInitializationError) as raised:
        open_bus(channel)
    for word in words:
        assert word in str(raised.value)


def test_devices_and_their_records(service):
    found = zirvo.devices()
    assert [(d.index, d.name) for d in found] == [(0, "ZV-4100/000123")]
    d = found[0]
    assert (d.text1, d.text4, d.text5) == ("ZV-4100 virtual CAN FD interface", "1.0.0", "10")
    assert (d.number1, d.number2, d.byte1) == (0x00010000, 0, 1)
    assert d.usb_info() == (0x7A56, 0x4100, 0x0100)
    assert d.can_bus_count == 2 and d.docan_channel_count == 8
    for reference in ("0", "000123", "ZV-4100/000123", d):
        assert zirvo.find_device(reference).name == "ZV-4100/000123"


def test_without_a_service_the_errors_say_where_it_was_looked_for(tmp_path):
    script = (
        "import can, zirvo\n"
        "try:\n"
        "    zirvo.devices()\n"
        "except zirvo.ZirvoError as e:\n"
        "    print(e.code, e.name)\n"
        "try:\n"
        "    can.Bus(interface='zirvo', channel='0:0')\n"
        "except can.CanInitializationError as e:\n"
        "    print(e)\n"
        "print(can.detect_available_configs('zirvo'))\n"
    )
    env = dict(os.environ, ZIRVO_PIPE_DIR=str(tmp_path))
    result = subprocess.run([PYTHON, "-c", script], capture_output=True, text=True, env=env, timeout=60)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0] == "7 ZIRVO_ERR_NO_SERVICE"
    assert f"velmorad does not answer in {tmp_path}" in lines[1] and "[Error Code 7]" in lines[1]
    assert lines[2] == "[]"


# The package's modules from the bottom up: each imports only modules
# before it.
LAYERS = ["_library", "errors", "queues", "buses", "devices", "isotp", "uds", "bususers", "pycan", "__init__",
          # signal databases, over python-can alone
          "signals", "decode", "plot"]


def test_imports_point_downward_only():
    package = pathlib.Path(zirvo.__file__).parent
    assert sorted(p.stem for p in package.glob("*.py")) == sorted(LAYERS)
    upward = []
    for level, name in enumerate(LAYERS):
        source = (package / f"{name}.py").read_text()
        for imported in re.findall(r"^\s*from \.(\w+) import|^\s*from \. import (\w+)", source, re.M):
            target = imported[0] or imported[1]
            if LAYERS.index(target) >= level:
                upward.append(f"{name} -> {target}")
    assert upward == []
