"""Accuracy of estimated camera positions against a recording's ground
truth (groundtruth.tum: the IMU pose in the world at each frame time, from
which the camera's position follows): the absolute trajectory error after the yaw and translation that fit best
(gravity fixes roll and pitch)."""

import bisect
import math


def read_tum(path):
    """[(time, (position, quaternion x y z w))] in time order."""
    poses = []
    with open(path, encoding="utf-8") as file:
        for line in file:
            if not line.strip() or line.startswith("#"):
                continue
            t, x, y, z, qx, qy, qz, qw = (float(v) for v in line.split())
            poses.append((t, ((x, y, z), (qx, qy, qz, qw))))
    return sorted(poses)


def rotate(q, v):
    """The vector v rotated by the unit quaternion q (x, y, z, w)."""
    x, y, z, w = q
    # v + 2 w (u x v) + 2 u x (u x v), u = (x, y, z)
    cx = y * v[2] - z * v[1]
    cy = z * v[0] - x * v[2]
    cz = x * v[1] - y * v[0]
    return (v[0] + 2 * (w * cx + y * cz - z * cy),
            v[1] + 2 * (w * cy + z * cx - x * cz),
            v[2] + 2 * (w * cz + x * cy - y * cx))


def camera_position(imu_pose, imu_to_camera):
    """Where the camera is in the world when the IMU has `imu_pose`."""
    position, orientation = imu_pose
    # The camera's centre in IMU coordinates: -R^T t of imuToCamera.
    r = [row[:3] for row in imu_to_camera[:3]]
    t = [row[3] for row in imu_to_camera[:3]]
    centre = [-sum(r[k][i] * t[k] for k in range(3)) for i in range(3)]
    offset = rotate(orientation, centre)
    return tuple(position[i] + offset[i] for i in range(3))


class CameraTruth:
    """True camera positions at any time between two poses of the truth,
    interpolated linearly; None outside the truth or across a gap."""

    def __init__(self, poses, imu_to_camera, max_gap=0.25):
        self.times = [t for t, _ in poses]
        self.positions = [camera_position(pose, imu_to_camera) for _, pose in poses]
        self.max_gap = max_gap

    def __len__(self):
        return len(self.times)

    def at(self, time):
        i = bisect.bisect_left(self.times, time)
        if i < len(self.times) and self.times[i] == time:
            return self.positions[i]
        if i == 0 or i == len(self.times) or self.times[i] - self.times[i - 1] > self.max_gap:
            return None
        w = (time - self.times[i - 1]) / (self.times[i] - self.times[i - 1])
        a, b = self.positions[i - 1], self.positions[i]
        return tuple(a[k] + w * (b[k] - a[k]) for k in range(3))


def ate(estimate, truth):
    """(RMSE in metres, RMSE in % of the true path) of the estimated points
    after aligning them to the true ones by a yaw and a translation."""
    n = len(estimate)
    me = [sum(p[i] for p in estimate) / n for i in range(3)]
    mt = [sum(p[i] for p in truth) / n for i in range(3)]
    e = [[p[i] - me[i] for i in range(3)] for p in estimate]
    t = [[p[i] - mt[i] for i in range(3)] for p in truth]
    yaw = math.atan2(sum(a[0] * b[1] - a[1] * b[0] for a, b in zip(e, t)),
                     sum(a[0] * b[0] + a[1] * b[1] for a, b in zip(e, t)))
    c, s = math.cos(yaw), math.sin(yaw)
    squared = 0.0
    for a, b in zip(e, t):
        aligned = (c * a[0] - s * a[1], s * a[0] + c * a[1], a[2])
        squared += sum((aligned[i] - b[i]) ** 2 for i in range(3))
    rmse = math.sqrt(squared / n)
    path = sum(math.dist(truth[i], truth[i + 1]) for i in range(n - 1))
    return rmse, 100.0 * rmse / path
