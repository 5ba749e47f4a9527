"""Mapping through a replay: a Replay with a mapper callback gets MapperOutput
objects on the engine's delivery thread, with maps, key frames, point clouds
and the dense mesh as the submodule describes them."""

import threading

import numpy as np
import pytest

import orvandel
from orvandel import mapping


def replay_with_mapping(folder, tmp_path):
    outputs = []
    threads = set()
    lock = threading.Lock()

    def on_mapper_output(output):
        with lock:
            outputs.append(output)
            threads.add(threading.get_ident())

    # Key frames get stereo point clouds from rectified image pairs.
    configuration = {"useReconstruction": True, "meshSavePath": str(tmp_path / "mesh.obj"),
                     "computeStereoPointCloud": True, "useRectification": True}
    replay = orvandel.Replay(str(folder), mapperCallback=on_mapper_output,
                             configuration=configuration)
    replay.setPlaybackSpeed(-1.0)
    try:
        replay.runReplay()
    finally:
        replay.close()
    return outputs, threads


@pytest.fixture(scope="module")
def mapped(recording, tmp_path_factory):
    folder = tmp_path_factory.mktemp("mapping")
    outputs, threads = replay_with_mapping(recording, folder)
    return outputs, threads, folder


def test_outputs_arrive_on_the_delivery_thread_and_end_with_the_final_map(mapped):
    outputs, threads, _ = mapped
    assert len(outputs) >= 2
    assert all(isinstance(output, mapping.MapperOutput) for output in outputs)
    assert threading.get_ident() not in threads
    assert [output.finalMap for output in outputs].count(True) == 1
    assert outputs[-1].finalMap is True


def test_maps_and_key_frames(mapped):
    outputs, _, _ = mapped
    final = outputs[-1]
    assert isinstance(final.map, mapping.Map)
    key_frames = final.map.keyFrames
    assert len(key_frames) >= 2
    assert list(key_frames) == sorted(key_frames)
    seen = set()
    for output in outputs:
        updated = output.updatedKeyFrames
        assert isinstance(updated, list) and all(type(i) is int for i in updated)
        ids = set(output.map.keyFrames)
        # A key frame appears first in an output that lists it.
        assert ids - seen <= set(updated)
        seen |= ids
    for key_frame_id, key_frame in key_frames.items():
        assert isinstance(key_frame, mapping.KeyFrame) and key_frame.id == key_frame_id
        frame_set = key_frame.frameSet
        assert isinstance(frame_set, mapping.FrameSet)
        primary = frame_set.primaryFrame
        assert isinstance(primary, mapping.Frame)
        assert isinstance(primary.cameraPose, orvandel.CameraPose)
        matrix = primary.cameraPose.getCameraToWorldMatrix()
        assert matrix.shape == (4, 4) and matrix.dtype == np.float64
        assert primary.depthScale == -1.0


def test_images_travel_once(mapped):
    outputs, _, _ = mapped
    first_seen = {}
    for index, output in enumerate(outputs):
        for key_frame_id, key_frame in output.map.keyFrames.items():
            image = key_frame.frameSet.primaryFrame.image
            if key_frame_id not in first_seen:
                first_seen[key_frame_id] = index
                assert image is not None
                pixels = image.toArray()
                assert pixels.dtype == np.uint8 and pixels.ndim == 2
            else:
                assert image is None


def test_frame_set_operations_on_delivered_frames(mapped):
    outputs, _, _ = mapped
    key_frame = next(iter(outputs[0].map.keyFrames.values()))
    frame_set = key_frame.frameSet
    primary = frame_set.primaryFrame
    undistorted = frame_set.getUndistortedFrame(primary)
    assert isinstance(undistorted, mapping.Frame)
    assert undistorted.image.toArray().shape == primary.image.toArray().shape
    # Stereo key frames carry no depth image to align.
    assert frame_set.depthFrame is None
    with pytest.raises(ValueError, match="getAlignedDepthFrame called with null depth frame"):
        frame_set.getAlignedDepthFrame(primary)
    # Once delivered, a key frame's images are gone from later outputs.
    later = outputs[-1].map.keyFrames.get(key_frame.id)
    if later is not None:
        with pytest.raises(ValueError,
                           match="getUndistortedFrame called with null distortedFrame"):
            later.frameSet.getUndistortedFrame(later.frameSet.primaryFrame)


def test_point_clouds(mapped):
    outputs, _, _ = mapped
    clouds = [key_frame.pointCloud for key_frame in outputs[-1].map.keyFrames.values()
              if key_frame.pointCloud is not None]
    assert clouds
    for cloud in clouds:
        assert isinstance(cloud, mapping.PointCloud)
        positions = cloud.getPositionData()
        assert positions.dtype == np.float32 and positions.shape == (cloud.size(), 3)
        if cloud.size():
            # In the primary camera's coordinates: in front of it.
            assert np.median(positions[:, 2]) > 0
            point = cloud.getPosition(0)
            assert isinstance(point, orvandel.Vector3f)
            assert (point.x, point.y, point.z) == tuple(positions[0])
        if cloud.hasNormals():
            assert cloud.getNormalData().shape == (cloud.size(), 3)
        if cloud.hasColors():
            colours = cloud.getRGB24Data()
            assert colours.dtype == np.uint8 and colours.shape == (cloud.size(), 3)


def test_mesh_arrives_and_is_saved(mapped):
    outputs, _, folder = mapped
    meshes = [output.mesh for output in outputs if output.mesh is not None]
    assert meshes
    mesh = meshes[-1]
    assert isinstance(mesh, mapping.Mesh) and not mesh.empty()
    positions = mesh.getPositionData()
    assert positions.dtype == np.float32 and positions.shape == (mesh.vertexCount(), 3)
    faces = mesh.getFaceVertices()
    assert faces.dtype == np.uint32 and faces.shape == (mesh.faceCount(), 3)
    assert faces.max() < mesh.vertexCount()
    normals = mesh.getNormalData()
    assert normals.dtype == np.float32 and normals.shape == (mesh.normalCount(), 3)
    if mesh.hasNormals():
        face_normals = mesh.getFaceNormals()
        assert face_normals.dtype == np.uint32 and face_normals.shape == (mesh.faceCount(), 3)
        assert face_normals.max() < mesh.normalCount()
    assert (folder / "mesh.obj").is_file()


# Closing or dropping the replay inside the mapper callback, which runs on
# the engine's delivery thread while the replay's end waits for the final
# mapper output: run in a child process, so that a hang fails the test.
INSIDE_MAPPER_CALLBACK = """
import sys, threading, time, weakref, orvandel
folder = sys.argv[1]
for background in (True, False):
    holder = {}
    closed = threading.Event()
    def close_once(output):
        if not closed.is_set():
            closed.set()
            holder["replay"].close()  # returns at once: the replay ends by itself
    holder["replay"] = orvandel.Replay(folder, mapperCallback=close_once)
    holder["replay"].setPlaybackSpeed(-1)
    if background:
        holder["replay"].startReplay()
        assert closed.wait(60)
        holder["replay"].close()
    else:
        holder["replay"].runReplay()
        assert closed.is_set()
    holder.clear()
    print("closed", "startReplay" if background else "runReplay")

holder = {}
dropped = threading.Event()
class OnMapperOutput:
    def __call__(self, output):
        if holder.pop("replay", None) is not None:  # the last reference goes here
            dropped.set()
callback = OnMapperOutput()
released = weakref.ref(callback)
holder["replay"] = orvandel.Replay(folder, mapperCallback=callback)
holder["replay"].setPlaybackSpeed(-1)
holder["replay"].startReplay()
del callback
assert dropped.wait(60)
deadline = time.monotonic() + 60
while released() is not None and time.monotonic() < deadline:
    time.sleep(0.01)
print("released", released() is None)
"""


def test_close_or_drop_inside_the_mapper_callback(recording):
    import subprocess
    import sys
    result = subprocess.run([sys.executable, "-c", INSIDE_MAPPER_CALLBACK, str(recording)],
                            capture_output=True, text=True, timeout=240)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split("\n")[:3] == ["closed startReplay", "closed runReplay",
                                             "released True"]


def test_a_map_path_that_cannot_be_written_is_refused(recording, tmp_path):
    path = tmp_path / "missing" / "map.bin"
    with pytest.raises(RuntimeError, match=r"^mapSavePath: cannot write .*/missing/map\.bin: "
                                           r"the folder .*/missing does not exist$"):
        orvandel.Replay(str(recording), configuration={"useSlam": True, "mapSavePath": str(path)})


def test_a_mesh_without_point_clouds_is_not_saved_and_says_why(recording, tmp_path):
    path = tmp_path / "mesh.obj"
    replay = orvandel.Replay(str(recording), mapperCallback=lambda output: None,
                             configuration={"useReconstruction": True, "meshSavePath": str(path)})
    replay.setPlaybackSpeed(-1.0)
    try:
        with pytest.raises(RuntimeError, match=r"no mesh saved to .*mesh\.obj: none of the [0-9]+ "
                                               r"key frames? has a point cloud; .*"
                                               r"computeStereoPointCloud"):
            replay.runReplay()
    finally:
        replay.close()
    assert not path.exists()
