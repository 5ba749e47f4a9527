"""Cameras, camera poses and the main output record."""

import gc
import json
import math

import numpy as np
import pytest

import orvandel
import orvandel_fixtures as fixtures


@pytest.fixture
def output():
    return fixtures.makeOutput()


@pytest.mark.parametrize("name", ["Camera", "CameraPose", "VioOutput", "Bitmap", "Frame"])
def test_classes_have_no_constructor(name):
    with pytest.raises(TypeError, match=rf"^orvandel\.{name}: No constructor defined!$"):
        getattr(orvandel, name)()


def test_output_values(output):
    assert output.status == orvandel.TrackingStatus.TRACKING
    assert output.tag == 7
    assert output.pose.time == 1.5
    assert (output.pose.position.x, output.pose.position.y, output.pose.position.z) == (1, 2, 3)
    assert output.velocity.z == 0.3 and output.angularVelocity.x == 0.01
    assert [pose.time for pose in output.poseTrail] == [1.3, 1.4, 1.5]
    assert [pose.position.x for pose in output.poseTrail] == [0.3, 0.4, 0.5]


def test_output_properties_are_read_only(output):
    for name in ["status", "pose", "positionCovariance", "velocityCovariance", "velocity",
                 "angularVelocity", "poseTrail", "tag", "globalPose"]:
        with pytest.raises(AttributeError):
            setattr(output, name, getattr(output, name))


@pytest.mark.parametrize("name, expected", [
    ("positionCovariance", [[1.0, 0.1, 0.0], [0.1, 2.0, 0.0], [0.0, 0.0, 3.0]]),
    ("velocityCovariance", [[4.0, 0.0, 0.0], [0.0, 5.0, 0.0], [0.0, 0.0, 6.0]]),
])
def test_covariances_are_new_arrays(output, name, expected):
    first, second = getattr(output, name), getattr(output, name)
    assert first.dtype == np.float64 and first.shape == (3, 3)
    assert np.array_equal(first, expected) and first is not second
    first[0, 0] = -1.0
    assert second[0, 0] == expected[0][0] and getattr(output, name)[0, 0] == expected[0][0]
    assert first.flags.owndata and first.flags.writeable


def test_pose_trail_is_a_new_list_of_views(output):
    trail = output.poseTrail
    trail.append("something else")
    assert len(output.poseTrail) == 3
    trail[0].position.y = 9.0
    assert output.poseTrail[0].position.y == 9.0


def test_views_keep_the_output_alive():
    gc.collect()
    before = fixtures.liveOutputs()
    pose = fixtures.makeOutput().pose
    trail_entry = fixtures.makeOutput().poseTrail[1]
    velocity = fixtures.makeOutput().velocity
    gc.collect()
    assert fixtures.liveOutputs() == before + 3
    assert (pose.time, trail_entry.time, velocity.y) == (1.5, 1.4, 0.2)
    del pose, trail_entry, velocity
    gc.collect()
    assert fixtures.liveOutputs() == before


def test_status_reads_in_place(output):
    status = output.status
    assert status == orvandel.TrackingStatus.TRACKING and int(status) == 1
    assert status != 1


def test_camera_poses(output):
    primary, secondary = output.getCameraPose(0), output.getCameraPose(1)
    assert primary is not output.getCameraPose(0)
    # Camera 1 sits 0.1 m along the body's x axis, which points along world y.
    assert primary.getPosition().y == pytest.approx(2.0)
    assert secondary.getPosition().y == pytest.approx(2.1)
    assert secondary.pose.time == 1.5
    for index in (2, -1):
        with pytest.raises(IndexError, match="^invalid vector subscript$"):
            output.getCameraPose(index)
    for argument in (0.0, "0", None):
        with pytest.raises(TypeError):
            output.getCameraPose(argument)
    with pytest.raises(TypeError):
        output.getCameraPose(2 ** 40)  # not a 32-bit integer


def test_camera_pose_matrices(output):
    camera_pose = output.getCameraPose(1)
    to_world = camera_pose.getCameraToWorldMatrix()
    to_camera = camera_pose.getWorldToCameraMatrix()
    for matrix in (to_world, to_camera):
        assert matrix.dtype == np.float64 and matrix.shape == (4, 4)
    assert np.array_equal(to_world, camera_pose.pose.asMatrix())
    assert np.allclose(to_world @ to_camera, np.eye(4), atol=1e-12)
    position = camera_pose.getPosition()
    assert isinstance(position, orvandel.Vector3d)
    position.x = 100.0
    assert camera_pose.getPosition().x != 100.0
    # The pose of a camera pose is a view of it.
    pose = camera_pose.pose
    pose.time = 3.0
    assert camera_pose.pose.time == 3.0


def test_cameras(output):
    camera_pose = output.getCameraPose(0)
    camera = camera_pose.camera
    assert isinstance(camera, orvandel.Camera)
    intrinsics = camera.getIntrinsicMatrix()
    assert intrinsics.dtype == np.float64 and intrinsics.shape == (3, 3)
    assert np.array_equal(intrinsics, [[400, 0, 320], [0, 410, 200], [0, 0, 1]])
    projection = camera.getProjectionMatrixOpenGL(0.1, 100.0)
    assert projection.dtype == np.float64 and projection.shape == (4, 4)
    # The clip distances pass through single precision.
    assert np.array_equal(projection, camera.getProjectionMatrixOpenGL(0.10000000149011612, 100))
    assert not np.array_equal(projection, camera.getProjectionMatrixOpenGL(0.1000001, 100.0))
    with pytest.raises(TypeError):
        camera.getProjectionMatrixOpenGL(0.1)
    with pytest.raises(TypeError):
        camera.getProjectionMatrixOpenGL("near", "far")


def test_a_camera_outlives_its_output():
    camera = fixtures.makeOutput().getCameraPose(0).camera
    gc.collect()
    assert camera.getIntrinsicMatrix()[0, 0] == 400.0


def test_as_json_is_decoded_text(output):
    text = output.asJson()
    assert isinstance(text, str)
    assert json.loads(text) == {"name": "\u00f6rvandel", "time": 1.5}


def test_quaternion_of_the_output_pose(output):
    q = output.pose.orientation
    assert (q.x, q.y) == (0.0, 0.0)
    assert q.z == pytest.approx(math.sqrt(0.5)) and q.w == pytest.approx(math.sqrt(0.5))
