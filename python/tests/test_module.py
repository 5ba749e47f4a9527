"""The module entry: its attributes, enumerations, submodules, the
interpreter-version check and importing without numpy."""

import os
import pickle
import shutil
import subprocess
import sys
import textwrap

import pytest

import orvandel
import orvandel_fixtures as fixtures

CLASSES = [
    "Vector3d", "Vector3f", "Quaternion", "Pose", "WgsCoordinates", "GnssVioOutput",
    "Camera", "CameraPose", "VioOutput", "Bitmap", "Frame", "Replay",
]
MAPPING_CLASSES = ["MapperOutput", "Map", "KeyFrame", "Mesh", "FrameSet", "Frame", "PointCloud"]


def test_module_holds_enumerations_classes_and_submodules_only():
    public = {name for name in dir(orvandel) if not name.startswith("_")}
    assert public == set(CLASSES) | {"TrackingStatus", "ColorFormat", "mapping", "depthai"}
    assert orvandel.__doc__ is None
    assert orvandel.mapping.__doc__ is None
    # Members are reached through their enumeration only.
    assert not hasattr(orvandel, "INIT") and not hasattr(orvandel, "GRAY")


@pytest.mark.parametrize("enumeration, name, value", [
    (orvandel.TrackingStatus, "INIT", 0),
    (orvandel.TrackingStatus, "TRACKING", 1),
    (orvandel.TrackingStatus, "LOST_TRACKING", 2),
    (orvandel.ColorFormat, "NONE", 0),
    (orvandel.ColorFormat, "GRAY", 1),
    (orvandel.ColorFormat, "RGB", 2),
    (orvandel.ColorFormat, "RGBA", 3),
    (orvandel.ColorFormat, "GRAY16", 7),
])
def test_enumeration_members(enumeration, name, value):
    member = getattr(enumeration, name)
    assert int(member) == value and member.value == value and member.name == name
    assert enumeration(value) == member
    assert member != value  # never equal to a plain integer
    assert hash(member) == hash(enumeration(value))
    assert pickle.loads(pickle.dumps(member)) == member


def test_enumerations_are_strict():
    status = orvandel.TrackingStatus
    assert len(status.__members__) == 3 and len(orvandel.ColorFormat.__members__) == 5
    # Equality holds only within one enumeration.
    assert status.INIT != orvandel.ColorFormat.NONE
    with pytest.raises(TypeError):
        status.INIT < status.TRACKING
    with pytest.raises(TypeError):
        status.INIT | status.TRACKING
    # An unnamed native value can still be held.
    four = orvandel.ColorFormat(4)
    assert int(four) == 4
    assert all(four != member for member in orvandel.ColorFormat.__members__.values())


def test_submodules_are_registered_under_dotted_names():
    import orvandel.depthai  # noqa: F401
    import orvandel.mapping as mapping
    assert sys.modules["orvandel.mapping"] is orvandel.mapping is mapping
    assert sys.modules["orvandel.depthai"] is orvandel.depthai
    assert [name for name in MAPPING_CLASSES if hasattr(mapping, name)] == MAPPING_CLASSES
    assert orvandel.mapping.Frame is not orvandel.Frame
    assert orvandel.mapping.Mesh.__module__ == "orvandel.mapping"


@pytest.mark.parametrize("name", CLASSES + ["mapping." + name for name in MAPPING_CLASSES])
def test_classes_take_no_instance_attributes(name):
    cls = orvandel
    for part in name.split("."):
        cls = getattr(cls, part)
    assert "__dict__" not in dir(cls)


@pytest.mark.parametrize("compiled, running, accepted", [
    ("3.11", "3.11.2 (main, Mar 13 2023, 12:18:29) [GCC 12.2.0]", True),
    ("3.11", "3.11.7", True),
    ("3.11", "3.11", True),
    ("3.11", "3.110.1", False),
    ("3.11", "3.12.1 (main)", False),
    ("3.11", "3.1.4", False),
    ("3.9", "3.10.4", False),
    ("3.9", "3.9.13", True),
    ("3.11", "", False),
])
def test_interpreter_version_check(compiled, running, accepted):
    message = fixtures.interpreterMismatch(compiled, running)
    if accepted:
        assert message == ""
    else:
        assert message == ("Python version mismatch: module was compiled for Python "
                           f"{compiled}, but the interpreter version is incompatible: "
                           f"{running}.")


def other_interpreter():
    """A CPython of another minor version on this machine, or None."""
    for minor in range(6, 20):
        if minor == sys.version_info.minor:
            continue
        path = shutil.which(f"python3.{minor}")
        if path is None:
            continue
        try:
            result = subprocess.run([path, "-c", "import sys; print(sys.version_info[1])"],
                                    capture_output=True, text=True, timeout=30)
        except (OSError, subprocess.TimeoutExpired):
            continue
        if result.returncode == 0 and result.stdout.strip() == str(minor):
            return path
    return None


def test_another_interpreter_is_refused(tmp_path):
    interpreter = other_interpreter()
    if interpreter is None:
        pytest.skip("no CPython of another version on this machine")
    # The plain suffix lets any interpreter find the file.
    shutil.copy(orvandel.__file__, tmp_path / "orvandel.so")
    result = subprocess.run(
        [interpreter, "-c", textwrap.dedent("""
            import sys
            try:
                import orvandel
            except ImportError as error:
                print(error)
                print(sys.version)
            """)],
        cwd=tmp_path, capture_output=True, text=True, timeout=60,
        env={**os.environ, "PYTHONPATH": str(tmp_path)})
    message, version = result.stdout.rstrip("\n").split("\n", 1)
    compiled = f"{sys.version_info.major}.{sys.version_info.minor}"
    assert message == ("Python version mismatch: module was compiled for Python "
                       f"{compiled}, but the interpreter version is incompatible: "
                       f"{version}.")


def test_imports_without_numpy_and_the_first_array_call_raises(tmp_path):
    # A numpy package that cannot be imported, first on the path.
    (tmp_path / "numpy").mkdir()
    (tmp_path / "numpy" / "__init__.py").write_text(
        "raise ImportError('numpy is hidden for this test')\n")
    script = textwrap.dedent("""
        import orvandel, orvandel_fixtures as fixtures
        pose = orvandel.Pose.fromMatrix(1.0, [[1, 0, 0, 2], [0, 1, 0, 3], [0, 0, 1, 4],
                                              [0, 0, 0, 1]])
        output = fixtures.makeOutput()
        print(pose.position.y, output.tag, output.globalPose, output.asJson()[:7])
        for call in (pose.asMatrix, lambda: output.positionCovariance,
                     fixtures.makeBitmap(2, 2, 1).toArray):
            try:
                call()
                print("no error")
            except ImportError as error:
                print("ImportError:", error)
        """)
    python_path = os.pathsep.join([str(tmp_path), os.path.dirname(orvandel.__file__)])
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                            timeout=60, env={**os.environ, "PYTHONPATH": python_path})
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0] == '3.0 7 None {"name"'
    assert lines[1:] == ["ImportError: numpy is hidden for this test"] * 3
