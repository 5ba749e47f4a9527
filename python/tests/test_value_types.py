"""Vectors, the quaternion, poses, WGS84 coordinates and the GNSS-VIO output."""

import gc
import math
import weakref

import numpy as np
import pytest

import orvandel
import orvandel_fixtures as fixtures

IDENTITY = [[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 1, 0], [0, 0, 0, 1]]


def single(value):
    return float(np.float32(value))


@pytest.mark.parametrize("cls, arguments, expected", [
    (orvandel.Vector3d, (), (0.0, 0.0, 0.0)),
    (orvandel.Vector3d, (1, 2, 3), (1.0, 2.0, 3.0)),
    (orvandel.Vector3d, (0.1, -2.5, 1e300), (0.1, -2.5, 1e300)),
    (orvandel.Vector3f, (), (0.0, 0.0, 0.0)),
    (orvandel.Vector3f, (1, 2, 3), (1.0, 2.0, 3.0)),
    (orvandel.Vector3f, (0.1, 0.2, 1.0 / 3.0), (single(0.1), single(0.2), single(1.0 / 3.0))),
])
def test_vector_constructors(cls, arguments, expected):
    vector = cls(*arguments)
    values = (vector.x, vector.y, vector.z)
    assert values == expected and all(type(value) is float for value in values)


@pytest.mark.parametrize("call", [
    lambda: orvandel.Vector3d(1, 2),
    lambda: orvandel.Vector3d(1, 2, 3, 4),
    lambda: orvandel.Vector3d("1", 2, 3),
    lambda: orvandel.Vector3d(x=1, y=2, z=3),  # the arguments have no names
    lambda: orvandel.Vector3f(None, 0, 0),
    lambda: orvandel.WgsCoordinates(1, 2, 3),
])
def test_constructor_arguments_that_fit_no_form(call):
    with pytest.raises(TypeError):
        call()


@pytest.mark.parametrize("cls", [orvandel.Quaternion, orvandel.Pose, orvandel.GnssVioOutput])
def test_classes_without_constructor(cls):
    with pytest.raises(TypeError, match=rf"^orvandel\.{cls.__name__}: No constructor defined!$"):
        cls()


def test_single_precision_rounding_on_write():
    vector = orvandel.Vector3f()
    vector.x = 0.1
    assert vector.x == 0.10000000149011612 != 0.1
    double = orvandel.Vector3d()
    double.x = 0.1
    assert double.x == 0.1


def test_pose_from_identity_and_back():
    pose = orvandel.Pose.fromMatrix(2.5, IDENTITY)
    assert pose.time == 2.5
    position, orientation = pose.position, pose.orientation
    assert (position.x, position.y, position.z) == (0.0, 0.0, 0.0)
    assert (orientation.x, orientation.y, orientation.z, orientation.w) == (0.0, 0.0, 0.0, 1.0)
    matrix = pose.asMatrix()
    assert matrix.dtype == np.float64 and matrix.shape == (4, 4)
    assert np.array_equal(matrix, np.eye(4))


def test_from_matrix_round_trip_and_numpy_argument():
    # 90 degrees about z, then a translation.
    matrix = np.array([[0.0, -1.0, 0.0, 1.0], [1.0, 0.0, 0.0, 2.0], [0.0, 0.0, 1.0, 3.0],
                       [0.0, 0.0, 0.0, 1.0]])
    pose = orvandel.Pose.fromMatrix(1.0, matrix)
    half = math.sqrt(0.5)
    q = pose.orientation
    assert (q.x, q.y) == (0.0, 0.0) and q.z == pytest.approx(half) and q.w == pytest.approx(half)
    assert np.allclose(pose.asMatrix(), matrix)
    assert pose.asMatrix() is not pose.asMatrix()


@pytest.mark.parametrize("call", [
    lambda: orvandel.Pose.fromMatrix(0.0, [[1, 0, 0], [0, 1, 0], [0, 0, 1]]),
    lambda: orvandel.Pose.fromMatrix(0.0, [[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 1, 0]]),
    lambda: orvandel.Pose.fromMatrix(0.0, [row[:3] for row in IDENTITY]),
    lambda: orvandel.Pose.fromMatrix(0.0, [[1, 0, 0, "0"]] + IDENTITY[1:]),
    lambda: orvandel.Pose.fromMatrix(0.0, np.eye(3)),
    lambda: orvandel.Pose.fromMatrix(0.0, "abcd"),
    lambda: orvandel.Pose.fromMatrix(IDENTITY),
    # A plain function of the class: through an instance, the instance takes
    # the place of the time.
    lambda: orvandel.Pose.fromMatrix(0.0, IDENTITY).fromMatrix(0.0, IDENTITY),
    lambda: orvandel.Pose.fromMatrix(0.0, IDENTITY).fromMatrix(IDENTITY),
])
def test_from_matrix_refuses_wrong_shapes_and_kinds(call):
    with pytest.raises(TypeError):
        call()


def test_pose_properties_are_views_and_writes_copy():
    pose = orvandel.Pose.fromMatrix(0.0, IDENTITY)
    position = pose.position
    position.x = 4.0
    assert pose.position.x == 4.0
    pose.orientation.w = 0.5
    assert pose.orientation.w == 0.5

    replacement = orvandel.Vector3d(7, 8, 9)
    pose.position = replacement
    replacement.x = -1.0
    assert (pose.position.x, pose.position.y, pose.position.z) == (7.0, 8.0, 9.0)
    # The view taken before the write reads the pose's new value in place.
    assert position.x == 7.0

    with pytest.raises(TypeError):
        pose.position = orvandel.Vector3f(1, 2, 3)
    with pytest.raises(TypeError):
        pose.orientation = replacement
    assert pose.position.x == 7.0


def test_a_view_keeps_its_owner_alive():
    pose = orvandel.Pose.fromMatrix(0.0, [[1, 0, 0, 5], [0, 1, 0, 6], [0, 0, 1, 7],
                                          [0, 0, 0, 1]])
    owner = weakref.ref(pose)
    position = pose.position
    del pose
    gc.collect()
    assert owner() is not None
    assert (position.x, position.y, position.z) == (5.0, 6.0, 7.0)
    del position
    gc.collect()
    assert owner() is None


def test_wgs_coordinates():
    coordinates = orvandel.WgsCoordinates()
    assert (coordinates.latitude, coordinates.longitude, coordinates.altitude) == (0.0, 0.0, 0.0)
    coordinates.latitude, coordinates.longitude, coordinates.altitude = 60.2, 24.9, 12
    assert (coordinates.latitude, coordinates.longitude, coordinates.altitude) == (60.2, 24.9,
                                                                                  12.0)
    with pytest.raises(TypeError):
        coordinates.latitude = "north"
    assert orvandel.WgsCoordinates.__doc__


def test_gnss_vio_output_reads_in_place():
    output = fixtures.makeOutput(gnss=True)
    gnss = output.globalPose
    coordinates = gnss.coordinates
    assert (coordinates.latitude, coordinates.longitude, coordinates.altitude) == (60.1, 24.9,
                                                                                  15.0)
    coordinates.latitude = 61.0
    assert output.globalPose.coordinates.latitude == 61.0
    assert gnss.orientation.w == 1.0 and gnss.velocity.y == 2.0
    with pytest.raises(AttributeError):
        gnss.coordinates = orvandel.WgsCoordinates()


def test_gnss_covariances_are_new_nested_lists():
    gnss = fixtures.makeOutput(gnss=True).globalPose
    covariance = gnss.enuPositionCovariance
    assert covariance == [[1.0, 0.0, 0.0], [0.0, 1.0, 0.0], [0.0, 0.0, 2.0]]
    assert type(covariance) is list and all(type(row) is list for row in covariance)
    covariance[0][0] = 99.0
    assert gnss.enuPositionCovariance[0][0] == 1.0
    assert gnss.velocityCovariance[2][2] == 0.2


def test_enu_camera_pose():
    output = fixtures.makeOutput(gnss=True)
    origin = orvandel.WgsCoordinates()
    origin.latitude, origin.longitude, origin.altitude = 60.0, 24.9, 10.0
    camera_pose = output.globalPose.getEnuCameraPose(1, origin)
    assert isinstance(camera_pose, orvandel.CameraPose)
    expected = output.getCameraPose(1).getPosition()
    position = camera_pose.getPosition()
    assert position.y == pytest.approx(expected.y + 100.0)
    assert position.z == pytest.approx(expected.z + 5.0)
    for index in (2, -1):
        with pytest.raises(IndexError, match="^invalid vector subscript$"):
            output.globalPose.getEnuCameraPose(index, origin)
    with pytest.raises(TypeError):
        output.globalPose.getEnuCameraPose(0, (60.0, 24.9, 10.0))


def test_global_pose_stays_valid_while_python_holds_it():
    # The native global pose reaches the carrying output through a weak
    # reference only; the Python object keeps that output alive.
    gc.collect()
    before = fixtures.liveOutputs()
    gnss = fixtures.makeOutput(gnss=True).globalPose
    gc.collect()
    assert fixtures.liveOutputs() == before + 1
    origin = orvandel.WgsCoordinates()
    assert gnss.getEnuCameraPose(0, origin).pose.time == 1.5
    del gnss
    gc.collect()
    assert fixtures.liveOutputs() == before


def test_output_without_gnss_has_no_global_pose():
    assert fixtures.makeOutput().globalPose is None
