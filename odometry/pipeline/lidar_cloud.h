#ifndef ORVANDEL_ODOMETRY_PIPELINE_LIDAR_CLOUD_H_
#define ORVANDEL_ODOMETRY_PIPELINE_LIDAR_CLOUD_H_

// Turns one lidar sweep into a point cloud in the camera frame of a key frame.
//
// A sweep takes tens of milliseconds while the device moves, and each point is
// measured in the lidar's own frame. The preparation thins the sweep (every
// `lidarColumnStride`-th column), drops points nearer than
// `pointCloudMinRange`, farther than `stereoPointCloudMaxDepth` or inside the
// optional near sector `lidarMaskSector`, optionally estimates a surface
// normal per point from its neighbours in the scan grid, and removes the
// motion distortion: every point is moved with the device pose at its own
// measurement time, interpolated along the odometry's pose trail.
//
// Points are grouped: all points within 0.5 ms of a group's first point share
// one transform, taken at that first time plus 0.25 ms, so the cost is one
// pose interpolation and one 4x4 product per group, and per point only
// single-precision arithmetic.

#include <Eigen/Core>
#include <vector>

#include "util/lidar_sample.h"
#include "util/point_cloud.h"

namespace odometry {

class VioAdapter;
struct LidarMount;
struct Parameters;

// The Hesai PandarXT-32, the one organised sweep: 32 lasers per column, the
// laser index running fastest, with invalid filler points for missing
// returns. Every other model is a plain list of points.
constexpr int kHesaiLidarModel = 2;
constexpr int kHesaiRows = 32;
constexpr int kHesaiColumns = 2000;

// A point that survived the selection, in the lidar frame.
struct SelectedLidarPoint {
  Eigen::Vector3f position = Eigen::Vector3f::Zero();
  double time = 0.0;
  float intensity = 0.0f;
  Eigen::Vector3f normal = Eigen::Vector3f::Zero();  // zero when normals are off
};

// Fills `out` (positions, normals when `pointCloudNormalsEnabled`, intensity
// colours when `lidarIntensityColors`, centroid) with the sweep's points in
// the frame that `worldToCamera` maps world coordinates into. `mount` places
// the lidar on the IMU. The adapter must hold at least one trail pose.
// Points measured before the oldest trail pose are dropped; a point measured
// after the current pose (plus 0.25 ms) ends the conversion with the warning
// "Lidar times past current pose time", keeping the points before it. Points with a coordinate or
// time that is not finite are dropped, and so are points that overflow as
// they are moved into the camera frame. `scratch` is reused from call to call.
//
// Stops with a fatal error when normals are asked for a model other than the
// Hesai. Throws std::invalid_argument for a zero `lidarColumnStride`.
void prepareLidarCloud(const util::LidarSample &sample, const Eigen::Matrix4d &worldToCamera,
                       util::PointCloud &out, const LidarMount &mount, const VioAdapter &adapter,
                       const Parameters &parameters, std::vector<SelectedLidarPoint> &scratch);

// The normal of the surface through `point`: the direction of least spread
// of the neighbours (the point included), turned to face the sensor origin
// and of unit length. False with fewer than five points, and when their
// spread overflows single precision (no direction comes out of it).
bool estimateLidarNormal(const Eigen::Vector3f &point,
                         const std::vector<Eigen::Vector3f> &neighbours, Eigen::Vector3f &normal);

// The raw view of a sweep, for drawing: every point as stored, valid or not,
// moved with the one trail pose nearest to t (trail pose 0 when t <= 0),
// with intensity colours when `lidarIntensityColors`.
void rawLidarView(const util::LidarSample &sample, double t, const Eigen::Matrix4d &worldToCamera,
                  const LidarMount &mount, const VioAdapter &adapter, const Parameters &parameters,
                  util::PointCloud &out);

}  // namespace odometry

#endif  // ORVANDEL_ODOMETRY_PIPELINE_LIDAR_CLOUD_H_
