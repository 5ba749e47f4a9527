#include "odometry/pipeline/lidar_cloud.h"

#include <Eigen/LU>
#include <Eigen/SVD>
#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "odometry/pipeline/vio_adapter.h"
#include "parameters/parameters.h"
#include "util/filter_pose.h"
#include "util/logging.h"

namespace odometry {
namespace {

// Points within this time of a group's first point share its transform,
// taken this far after that first point.
constexpr double kGroupLength = 0.0005;
constexpr double kGroupMidpoint = 0.00025;
constexpr float kDegreesToRadians = 0.017453292f;

// The near sector to drop: bearings within `cosHalf` of the direction `mid`
// (in the lidar's x-y plane), up to a squared distance `rr`.
struct ExclusionSector {
  bool enabled = false;
  float cosMid = 1.0f, sinMid = 0.0f, cosHalf = 1.0f, rr = 0.0f;

  // [start angle, end angle (degrees), distance]; a sector through 0 degrees
  // has its start above its end. Without a distance the whole sector is
  // dropped at every range.
  explicit ExclusionSector(const std::vector<double> &values) {
    if (values.size() < 2) return;
    enabled = true;
    float a = static_cast<float>(values[0]);
    float b = static_cast<float>(values[1]);
    if (a > b) b += 360.0f;
    const float mid = std::fmod((a + b) * 0.5f, 360.0f) * kDegreesToRadians;
    cosMid = std::cos(mid);
    sinMid = std::sin(mid);
    cosHalf = std::cos((b - a) * 0.5f * kDegreesToRadians);
    if (values.size() >= 3) {
      const float r = static_cast<float>(values[2]);
      rr = r * r;
    } else {
      rr = std::numeric_limits<float>::infinity();
    }
  }

  bool contains(const Eigen::Vector3f &p, float d2) const {
    if (!enabled || d2 > rr) return false;
    float x = p.x(), y = p.y();
    const float horizontal = x * x + y * y;
    if (horizontal > 0.0f) {
      const float length = std::sqrt(horizontal);
      x /= length;
      y /= length;
    }
    return x * cosMid + y * sinMid > cosHalf;
  }
};

// The sweep as a grid of rows (lasers) by columns; index column * rows + row.
struct ScanGrid {
  const std::vector<util::LidarPoint> &points;
  int rows, columns;

  const util::LidarPoint *at(int row, int column) const {
    const std::size_t index = static_cast<std::size_t>(column) * static_cast<std::size_t>(rows) +
                              static_cast<std::size_t>(row);
    return index < points.size() ? &points[index] : nullptr;
  }
};

Eigen::Vector3f positionOf(const util::LidarPoint &p) { return Eigen::Vector3f(p.x, p.y, p.z); }

bool usable(const util::LidarPoint *p) {
  return p && p->valid && std::isfinite(p->x) && std::isfinite(p->y) && std::isfinite(p->z) &&
         std::isfinite(p->time);
}

std::uint8_t intensityByte(float intensity) {
  if (!(intensity > 0.0f)) return 0;
  return static_cast<std::uint8_t>(std::min(intensity, 255.0f));
}

// Neighbours of the point at (row, column) within the circular radius R (in
// rows and thinned columns) and closer than `maxDistance` metres, the point
// itself first.
void gatherNeighbours(const ScanGrid &grid, int row, int column, int step, int radius,
                      float maxDistance, std::vector<Eigen::Vector3f> &neighbours) {
  const Eigen::Vector3f centre = positionOf(*grid.at(row, column));
  neighbours.assign(1, centre);
  for (int i = -radius; i <= radius; ++i) {
    for (int j = -radius; j <= radius; ++j) {
      if ((i == 0 && j == 0) || i * i + j * j > radius * radius) continue;
      const int r = row + i;
      const int c = column + j * step;
      if (r < 0 || r >= grid.rows || c < 0 || c >= grid.columns) continue;
      const util::LidarPoint *p = grid.at(r, c);
      if (!usable(p)) continue;
      const Eigen::Vector3f q = positionOf(*p);
      if ((q - centre).norm() < maxDistance) neighbours.push_back(q);
    }
  }
}

// Thinning, range and sector limits and normals, in grid order.
void selectPoints(const util::LidarSample &sample, const Parameters &parameters,
                  std::vector<SelectedLidarPoint> &scratch) {
  const OdometryParameters &o = parameters.odometry;
  const TrackerParameters &t = parameters.tracker;
  const ExclusionSector sector(o.lidarMaskSector);
  const bool hesai = sample.model == kHesaiLidarModel;
  const ScanGrid grid{sample.points, hesai ? kHesaiRows : 1,
                      hesai ? kHesaiColumns : static_cast<int>(sample.points.size())};
  const float minRange2 = t.pointCloudMinRange * t.pointCloudMinRange;
  const float maxRange2 = t.stereoPointCloudMaxDepth * t.stereoPointCloudMaxDepth;
  const int step = static_cast<int>(o.lidarColumnStride);
  std::vector<Eigen::Vector3f> neighbours;
  scratch.clear();
  for (int row = 0; row < grid.rows; ++row) {
    for (int column = 0; column < grid.columns; column += step) {
      const util::LidarPoint *p = grid.at(row, column);
      if (!usable(p)) continue;
      SelectedLidarPoint selected;
      selected.position = positionOf(*p);
      const float d2 = selected.position.squaredNorm();
      if (t.stereoPointCloudMaxDepth > 0.0f && d2 > maxRange2) continue;
      if (t.pointCloudMinRange > 0.0f && minRange2 > d2) continue;
      if (sector.contains(selected.position, d2)) continue;
      if (t.pointCloudNormalsEnabled) {
        gatherNeighbours(grid, row, column, step, t.normalNeighbourhoodRadius,
                         t.normalMaxNeighbourDistance, neighbours);
        if (!estimateLidarNormal(selected.position, neighbours, selected.normal)) continue;
      }
      selected.time = p->time;
      selected.intensity = p->intensity;
      scratch.push_back(selected);
    }
  }
}

// IMU-to-world pose at time tq between trail poses `older` and `older` - 1.
Eigen::Matrix4d interpolatedPose(const VioAdapter &adapter, int older, double tq) {
  const int newer = older - 1;
  const double t0 = adapter.poseTime(older);
  const double t1 = adapter.poseTime(newer);
  const double h = t1 > t0 ? (tq - t0) / (t1 - t0) : 0.0;
  const Eigen::Vector3d p0 = adapter.posePosition(older);
  const Eigen::Vector3d p = p0 + h * (adapter.posePosition(newer) - p0);
  const Eigen::Vector4d q =
      util::slerp(adapter.poseOrientation(older), adapter.poseOrientation(newer), h).normalized();
  return util::poseMatrix(p, q);
}

}  // namespace

bool estimateLidarNormal(const Eigen::Vector3f &point,
                         const std::vector<Eigen::Vector3f> &neighbours, Eigen::Vector3f &normal) {
  if (neighbours.size() < 5) return false;
  Eigen::Vector3f mean = Eigen::Vector3f::Zero();
  for (const Eigen::Vector3f &q : neighbours) mean += q;
  mean /= static_cast<float>(neighbours.size());
  Eigen::Matrix3f scatter = Eigen::Matrix3f::Zero();
  for (const Eigen::Vector3f &q : neighbours) scatter += (q - mean) * (q - mean).transpose();
  // The left singular vector of the smallest singular value: the direction
  // in which the neighbours spread least.
  const Eigen::JacobiSVD<Eigen::Matrix3f> svd(scatter, Eigen::ComputeFullU);
  normal = svd.matrixU().col(2);
  if (-point.dot(normal) < 0.0f) normal = -normal;
  // Neighbours whose spread overflows single precision (some 1e19 m apart)
  // give a zero or NaN column: no direction, so no normal.
  const float length2 = normal.squaredNorm();
  if (!(length2 > 0.0f && std::isfinite(length2))) return false;
  normal /= std::sqrt(length2);
  return true;
}

void prepareLidarCloud(const util::LidarSample &sample, const Eigen::Matrix4d &worldToCamera,
                       util::PointCloud &out, const LidarMount &mount, const VioAdapter &adapter,
                       const Parameters &parameters, std::vector<SelectedLidarPoint> &scratch) {
  const bool normals = parameters.tracker.pointCloudNormalsEnabled;
  if (normals && sample.model != kHesaiLidarModel) {
    util::fatal("Point cloud normal computation only supported for HESAI lidar.");
  }
  if (parameters.odometry.lidarColumnStride == 0) {
    throw std::invalid_argument("lidarColumnStride must be at least 1");
  }
  const bool colours = parameters.odometry.lidarIntensityColors;
  out.points.clear();
  out.normals.clear();
  out.colors.clear();
  selectPoints(sample, parameters, scratch);
  std::sort(
      scratch.begin(), scratch.end(),
      [](const SelectedLidarPoint &a, const SelectedLidarPoint &b) { return a.time < b.time; });

  // Motion compensation along the trail, from the oldest interval forward.
  const Eigen::Matrix4d lidarToImu = mount.imuToLidar.inverse();
  int older = adapter.poseCount() - 1;
  double olderTime = adapter.poseTime(older);
  double newerTime = adapter.poseTime(older - 1);
  double groupStart = -std::numeric_limits<double>::infinity();
  double tq = 0.0;
  Eigen::Matrix4f transform = Eigen::Matrix4f::Zero();
  for (const SelectedLidarPoint &point : scratch) {
    if (point.time > groupStart + kGroupLength) {
      groupStart = point.time;
      tq = point.time + kGroupMidpoint;
      if (olderTime > tq) continue;
      while (tq > newerTime) {
        if (--older == -1) break;
        olderTime = adapter.poseTime(older);
        newerTime = adapter.poseTime(older - 1);
      }
      if (older == -1) {
        // The rest of the sweep is newer than anything the odometry knows.
        util::warn("Lidar times past current pose time\n");
        break;
      }
      transform = (worldToCamera * interpolatedPose(adapter, older, tq) * lidarToImu).cast<float>();
    }
    if (olderTime > tq) continue;
    const Eigen::Vector3f moved =
        transform.topLeftCorner<3, 3>() * point.position + transform.topRightCorner<3, 1>();
    // A reading near the largest float, which no range limit stopped, can
    // overflow as it turns: the cloud (and a map saved with it) holds finite
    // points only.
    if (!moved.allFinite()) continue;
    out.points.push_back(moved);
    if (normals) out.normals.push_back(transform.topLeftCorner<3, 3>() * point.normal);
    if (colours) out.colors.addGray(intensityByte(point.intensity));
  }
  // The centroid always describes the points kept, also when the sweep was
  // cut short.
  out.centroid.setZero();
  for (const Eigen::Vector3f &p : out.points) out.centroid += p;
  if (!out.points.empty()) out.centroid /= static_cast<float>(out.points.size());
}

void rawLidarView(const util::LidarSample &sample, double t, const Eigen::Matrix4d &worldToCamera,
                  const LidarMount &mount, const VioAdapter &adapter, const Parameters &parameters,
                  util::PointCloud &out) {
  const int k = t > 0.0 ? adapter.nearestPose(t) : 0;
  const Eigen::Vector4d q = adapter.poseOrientation(k).normalized();
  const Eigen::Matrix4f transform =
      (worldToCamera * util::poseMatrix(adapter.posePosition(k), q) * mount.imuToLidar.inverse())
          .cast<float>();
  out.points.clear();
  out.normals.clear();
  out.colors.clear();
  const bool colours = parameters.odometry.lidarIntensityColors;
  for (const util::LidarPoint &p : sample.points) {
    out.points.push_back(transform.topLeftCorner<3, 3>() * positionOf(p) +
                         transform.topRightCorner<3, 1>());
    if (colours) out.colors.addGray(intensityByte(p.intensity));
  }
}

}  // namespace odometry
