"""The submodule mapping, on mapper outputs built by the fixtures."""

import gc

import numpy as np
import pytest

import orvandel
import orvandel_fixtures as fixtures
from orvandel import mapping


def single(values):
    return np.array(values, dtype=np.float32)


@pytest.mark.parametrize("name", ["MapperOutput", "Map", "KeyFrame", "Mesh", "FrameSet", "Frame",
                                  "PointCloud"])
def test_classes_have_no_constructor(name):
    with pytest.raises(TypeError, match="No constructor defined!$"):
        getattr(mapping, name)()


def test_mapper_output_and_map():
    output = fixtures.makeMapperOutput(finalMap=True)
    assert isinstance(output, mapping.MapperOutput)
    assert output.finalMap is True and output.mesh is None
    assert fixtures.makeMapperOutput().finalMap is False
    assert isinstance(output.map, mapping.Map) and output.map is output.map
    key_frames = output.map.keyFrames
    assert type(key_frames) is dict and list(key_frames) == [1, 2, 3]  # ascending ids
    assert [key_frame.id for key_frame in key_frames.values()] == [1, 2, 3]
    # A new dict on every read, holding the same key frames.
    key_frames.clear()
    assert len(output.map.keyFrames) == 3
    assert output.map.keyFrames[2] is output.map.keyFrames[2]


def test_updated_key_frames_is_a_new_list():
    output = fixtures.makeMapperOutput()
    updated = output.updatedKeyFrames
    assert updated == [1, 3] and type(updated) is list
    updated.append(9)
    assert output.updatedKeyFrames == [1, 3]


@pytest.mark.parametrize("owner, name", [
    ("output", "map"), ("output", "updatedKeyFrames"), ("output", "mesh"),
    ("output", "finalMap"), ("map", "keyFrames"), ("keyFrame", "id"), ("keyFrame", "frameSet"),
    ("keyFrame", "pointCloud"), ("frameSet", "primaryFrame"), ("frameSet", "depthFrame"),
    ("frame", "cameraPose"), ("frame", "image"), ("frame", "depthScale"),
])
def test_properties_are_read_only(owner, name):
    output = fixtures.makeMapperOutput()
    key_frame = output.map.keyFrames[1]
    objects = {"output": output, "map": output.map, "keyFrame": key_frame,
               "frameSet": key_frame.frameSet, "frame": key_frame.frameSet.primaryFrame}
    with pytest.raises(AttributeError):
        setattr(objects[owner], name, getattr(objects[owner], name))


def test_key_frames_frame_sets_and_frames():
    key_frame = fixtures.makeMapperOutput().map.keyFrames[1]
    frame_set = key_frame.frameSet
    assert isinstance(frame_set, mapping.FrameSet)
    primary, rgb, depth = frame_set.primaryFrame, frame_set.rgbFrame, frame_set.depthFrame
    assert isinstance(primary, mapping.Frame) and not isinstance(primary, orvandel.Frame)
    assert primary.depthScale == -1.0 and depth.depthScale == 0.001
    assert primary.image.getColorFormat() == orvandel.ColorFormat.GRAY
    assert rgb.image.toArray().shape == (24, 32, 3)
    assert depth.image.toArray().dtype == np.uint16
    assert isinstance(primary.cameraPose, orvandel.CameraPose)
    assert primary.cameraPose.pose.time == 1.5
    assert primary.cameraPose.camera.getIntrinsicMatrix()[1, 1] == 410.0
    assert fixtures.makeMapperOutput().map.keyFrames[3].pointCloud is None


def test_records_outlive_the_callback_objects():
    frame = fixtures.makeMapperOutput().map.keyFrames[2].frameSet.secondaryFrame
    camera_pose = fixtures.makeMapperOutput().map.keyFrames[1].frameSet.primaryFrame.cameraPose
    gc.collect()
    fixtures.makeMapperOutput(mesh="normals")
    assert frame.image.toArray().shape == (24, 32)
    assert camera_pose.getPosition().y == pytest.approx(2.0)


def test_undistorted_frame():
    frame_set = fixtures.makeMapperOutput().map.keyFrames[1].frameSet
    # A frame without distortion comes back as itself.
    primary = frame_set.primaryFrame
    assert frame_set.getUndistortedFrame(primary) is primary
    distorted = frame_set.secondaryFrame
    undistorted = frame_set.getUndistortedFrame(distorted)
    assert isinstance(undistorted, mapping.Frame) and undistorted is not distorted
    assert undistorted.image.getWidth() == 32


def test_aligned_depth_frame():
    frame_set = fixtures.makeMapperOutput().map.keyFrames[1].frameSet
    assert frame_set.getAlignedDepthFrame(frame_set.rgbFrame) is frame_set.depthFrame
    aligned = frame_set.getAlignedDepthFrame(frame_set.secondaryFrame)
    assert aligned is not frame_set.depthFrame and aligned.depthScale == 0.001
    assert aligned.image.getColorFormat() == orvandel.ColorFormat.GRAY16


@pytest.mark.parametrize("method", ["getUndistortedFrame", "getAlignedDepthFrame"])
def test_frame_set_operations_refuse_bad_frames(method):
    frame_set = fixtures.makeMapperOutput().map.keyFrames[1].frameSet
    call = getattr(frame_set, method)
    # Not a frame of this submodule.
    with pytest.raises(TypeError):
        call(fixtures.makeFrame(0))
    with pytest.raises(TypeError):
        call(frame=frame_set.primaryFrame)  # positional only
    # The native operations need a frame with an image.
    message = {"getUndistortedFrame": "^getUndistortedFrame called with null distortedFrame$",
               "getAlignedDepthFrame": "^getAlignedDepthFrame called with null target$"}[method]
    with pytest.raises(ValueError, match=message):
        call(None)


def test_point_cloud_with_normals_and_colours():
    cloud = fixtures.makeMapperOutput().map.keyFrames[1].pointCloud
    assert isinstance(cloud, mapping.PointCloud)
    assert cloud.size() == 3 and not cloud.empty()
    assert cloud.hasNormals() and cloud.hasColors()
    position = cloud.getPosition(0)
    assert isinstance(position, orvandel.Vector3f)
    assert (position.x, position.y, position.z) == (0.5, 1.0, 2.0)
    assert cloud.getNormal(1).y == 1.0
    assert cloud.getRGB24(2) == [10, 20, 30]
    positions = cloud.getPositionData()
    assert positions.dtype == np.float32 and positions.shape == (3, 3)
    assert np.array_equal(positions, single([[0.5, 1, 2], [0.1, 0.2, 0.3], [-1, 0, 4]]))
    normals = cloud.getNormalData()
    assert normals.dtype == np.float32 and np.array_equal(normals[2], [1, 0, 0])
    colours = cloud.getRGB24Data()
    assert colours.dtype == np.uint8 and colours.shape == (3, 3)
    assert np.array_equal(colours, [[255, 0, 0], [0, 128, 0], [10, 20, 30]])
    # Arrays are copies: changing one changes no later result.
    positions[0, 0] = 100.0
    colours[0, 0] = 1
    assert cloud.getPositionData()[0, 0] == 0.5 and cloud.getRGB24Data()[0, 0] == 255
    # A position is a new object.
    position.x = 9.0
    assert cloud.getPosition(0).x == 0.5


def test_gray_point_cloud_without_normals():
    cloud = fixtures.makeMapperOutput().map.keyFrames[2].pointCloud
    assert cloud.size() == 2 and not cloud.hasNormals() and cloud.hasColors()
    assert cloud.getRGB24(1) == [200, 200, 200]
    assert np.array_equal(cloud.getRGB24Data(), [[77, 77, 77], [200, 200, 200]])
    # No normals to copy: the shape follows the point count, and the
    # contents are zeros rather than whatever memory held.
    normals = cloud.getNormalData()
    assert normals.shape == (2, 3) and not normals.any()
    with pytest.raises(IndexError, match="^invalid vector subscript$"):
        cloud.getNormal(0)


@pytest.mark.parametrize("method", ["getPosition", "getNormal", "getRGB24"])
def test_point_index_errors(method):
    call = getattr(fixtures.makeMapperOutput().map.keyFrames[1].pointCloud, method)
    with pytest.raises(IndexError, match="^invalid vector subscript$"):
        call(3)  # == size
    with pytest.raises(IndexError, match="^invalid vector subscript$"):
        call(2 ** 64 - 1)
    for index in (-1, 1.0, "0", 2 ** 64):
        with pytest.raises(TypeError):
            call(index)


def test_mesh_with_normals():
    mesh = fixtures.makeMapperOutput(mesh="normals").mesh
    assert isinstance(mesh, mapping.Mesh)
    assert not mesh.empty() and mesh.hasNormals()
    assert (mesh.vertexCount(), mesh.normalCount(), mesh.faceCount()) == (4, 2, 2)
    positions = mesh.getPositionData()
    assert positions.dtype == np.float32 and positions.shape == (4, 3)
    assert np.array_equal(positions[3], single([1, 1, 0.5]))
    normals = mesh.getNormalData()
    assert normals.dtype == np.float32 and np.array_equal(normals[1], single([0, 0.6, 0.8]))
    faces = mesh.getFaceVertices()
    assert faces.dtype == np.uint32 and np.array_equal(faces, [[0, 1, 2], [1, 3, 2]])
    face_normals = mesh.getFaceNormals()
    assert face_normals.dtype == np.uint32 and np.array_equal(face_normals, [[0, 0, 0], [1, 1, 1]])
    faces[0, 0] = 7
    assert mesh.getFaceVertices()[0, 0] == 0


def test_mesh_without_normals():
    mesh = fixtures.makeMapperOutput(mesh="plain").mesh
    assert not mesh.hasNormals() and mesh.normalCount() == 0
    normals = mesh.getNormalData()
    assert normals.shape == (0, 3) and normals.dtype == np.float32
    face_normals = mesh.getFaceNormals()
    assert face_normals.shape == (2, 3) and not face_normals.any()


def test_empty_mesh():
    mesh = fixtures.makeMapperOutput(mesh="empty").mesh
    assert mesh.empty() and mesh.vertexCount() == 0
    for array in (mesh.getPositionData(), mesh.getFaceVertices()):
        assert array.shape == (0, 3)
