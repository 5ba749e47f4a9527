/*
 * Compares an expected and an actual map field by field, as far as the binary map file holds them,
 * and reports the first difference as a short text saying where it is. MapDifference walks map
 * points, cameras and key frames in that order, pairing records by their position in each map's
 * iteration. Each key frame also brings in its constraint, observations, links, cloud and pose
 * prior. Poses are compared with a relative tolerance and most other values bit for bit. Every
 * mismatch goes through fail, which keeps only the first message, so later checks still run but
 * leave no trace.
 */
#ifndef ORVANDEL_SLAM_FILES_MAP_COMPARISON_TEST_HELPERS_H_
#define ORVANDEL_SLAM_FILES_MAP_COMPARISON_TEST_HELPERS_H_

// Field-by-field comparison of two maps as far as the binary map file holds
// them, for tests: the first difference as text, or "" when none.

#include <cmath>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "slam/map/map.h"

namespace slam {
namespace file_test {

// Equal, both NaN, or within `tolerance` relative to the larger magnitude.
inline bool close(double a, double b, double tolerance) {
  if (a == b || (std::isnan(a) && std::isnan(b))) return true;
  // The magnitude never counts below 1, so for values up to 1 the bound is the tolerance itself;
  // for a = 1e6 and tolerance 1e-12, a difference of up to 1e-6 passes.
  return std::abs(a - b) <= tolerance * std::max({1.0, std::abs(a), std::abs(b)});
}

// Poses are stored as matrices: compared as matrices, so q and -q agree.
inline bool posesClose(const util::SE3 &a, const util::SE3 &b, double tolerance) {
  const Eigen::Matrix4d ma = a.toMatrix();
  const Eigen::Matrix4d mb = b.toMatrix();
  // Walks the 16 coefficients in storage order; both matrices share that order, so the entries
  // pair up correctly.
  for (int i = 0; i < 16; ++i) {
    if (!close(ma.data()[i], mb.data()[i], tolerance)) return false;
  }
  return true;
}

// Bit-wise, so NaN payloads compare equal to themselves.
template <class T>
bool sameBits(const T &a, const T &b) {
  // Compares the object's bytes, so +0.0 and -0.0 differ, and a type with padding would have its
  // padding bytes compared too.
  return std::memcmp(&a, &b, sizeof(T)) == 0;
}

inline bool sameVectors(const std::vector<Eigen::Vector3f> &a,
                        const std::vector<Eigen::Vector3f> &b) {
  // The empty check keeps memcmp away from the data pointers of empty vectors.
  return a.size() == b.size() &&
         (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(a[0])) == 0);
}

// Holds references to both maps, so they must outlive the comparison. One instance serves one find
// call, since the message stream is never cleared.
class MapDifference {
 public:
  MapDifference(const Map &expected, const Map &actual, double tolerance)
      : a_(expected), b_(actual), tolerance_(tolerance) {}

  // The order of the three passes decides which difference is reported when there are several.
  std::string find() {
    compareMapPoints();
    compareCameras();
    compareKeyFrames();
    return message_.str();
  }

 private:
  bool fail(const std::string &what) {
    // Only the first message is kept; later ones are dropped.
    if (message_.tellp() == 0) message_ << what;
    return false;
  }

  void compareMapPoints() {
    // A count mismatch is recorded, but the walk keeps pairing records until the shorter sequence
    // ends.
    if (a_.mapPointCount() != b_.mapPointCount()) fail("map point count");
    auto it = b_.mapPoints().begin();
    for (const MapPoint &p : a_.mapPoints()) {
      if (it == b_.mapPoints().end()) return;
      const MapPoint &q = *it++;
      const std::string where = "map point " + std::to_string(p.id) + ": ";
      if (p.id != q.id) fail(where + "id");
      if (!sameBits(p.position, q.position)) fail(where + "position");
      const auto da = a_.descriptors(p.id);
      // Looked up by each side's own id, so with mismatched ids the descriptors of two different
      // points get paired.
      const auto db = b_.descriptors(q.id);
      if (da.size() != db.size()) {
        fail(where + "descriptor count");
        continue;
      }
      auto dit = db.begin();
      for (const DescriptorObservation &x : da) {
        const DescriptorObservation &y = *dit++;
        // The first 32 bytes of each descriptor must match exactly.
        if (std::memcmp(x.descriptor(), y.descriptor(), 32) != 0) fail(where + "descriptor bytes");
        if (!sameBits(x.direction, y.direction)) fail(where + "descriptor direction");
        if (!sameBits(x.logDistance, y.logDistance)) fail(where + "descriptor logDistance");
        if (!sameBits(x.scale, y.scale)) fail(where + "descriptor scale");
      }
    }
  }

  void compareCameras() {
    if (a_.cameraCount() != b_.cameraCount()) fail("camera count");
    auto it = b_.cameras().begin();
    for (const Camera &c : a_.cameras()) {
      if (it == b_.cameras().end()) return;
      const Camera &d = *it++;
      const std::string where = "camera " + std::to_string(c.id) + ": ";
      if (c.id != d.id) fail(where + "id");
      if (!posesClose(c.pose, d.pose, tolerance_)) fail(where + "pose");
      // A missing model on either side ends this camera's checks, since comparing type and
      // parameters needs both models.
      if (!c.model || !d.model) {
        fail(where + "model missing");
        continue;
      }
      if (c.model->type() != d.model->type()) fail(where + "model type");
      if (c.model->parameterCount() != d.model->parameterCount()) {
        fail(where + "parameter count");
        continue;
      }
      for (int i = 0; i < c.model->parameterCount(); ++i) {
        if (!sameBits(c.model->parameters()[i], d.model->parameters()[i])) {
          fail(where + "parameter " + std::to_string(i));
        }
      }
    }
  }

  void compareKeyFrames() {
    if (a_.keyFrameCount() != b_.keyFrameCount()) fail("key frame count");
    auto it = b_.keyFrames().begin();
    for (const KeyFrame &k : a_.keyFrames()) {
      if (it == b_.keyFrames().end()) return;
      const KeyFrame &l = *it++;
      const std::string where = "key frame " + std::to_string(k.id) + ": ";
      // Returns rather than continuing, because the checks below look key frames up by k.id in
      // both maps and would compare unrelated records once the ids disagree.
      if (k.id != l.id) {
        fail(where + "id");
        return;
      }
      if (!sameBits(k.time, l.time)) fail(where + "time");
      if (!posesClose(k.mapPose, l.mapPose, tolerance_)) fail(where + "mapPose");
      if (!posesClose(k.odometryPose, l.odometryPose, tolerance_)) fail(where + "odometryPose");
      if (k.vioPrior != l.vioPrior) fail(where + "vioPrior");
      // A missing previous key frame counts as id 0.
      const int pa = k.previous ? k.previous->id : 0;
      const int pb = l.previous ? l.previous->id : 0;
      if (pa != pb) fail(where + "previous");
      // Checks that the actual key frame's previous pointer is the very record that findKeyFrame
      // returns from the actual map for that id.
      if (pb != 0 && l.previous != b_.findKeyFrame(pb, false)) fail(where + "previous record");
      compareConstraint(k, where);
      compareObservations(k.id, where);
      compareLinks(k.id, where);
      compareCloud(k, l, where);
      comparePrior(k.id, where);
    }
  }

  void compareConstraint(const KeyFrame &k, const std::string &where) {
    if (!k.previous) return;
    // Both lookups use the expected map's ids, so a constraint must exist in both maps or in
    // neither.
    const VioConstraint *x = a_.findVioConstraint(k.previous->id, k.id);
    const VioConstraint *y = b_.findVioConstraint(k.previous->id, k.id);
    if (!x || !y) {
      if (x || y) fail(where + "constraint presence");
      return;
    }
    if (x->valid != y->valid) fail(where + "constraint valid");
    if (!posesClose(x->relativePose(), y->relativePose(), tolerance_)) {
      fail(where + "constraint pose");
    }
    if (!sameBits(x->uncertainty(), y->uncertainty())) fail(where + "constraint uncertainty");
  }

  void compareObservations(std::int32_t id, const std::string &where) {
    // Once the lists of observed map point ids match, each observation can be looked up in both
    // maps.
    if (a_.keyFrameMapPoints(id) != b_.keyFrameMapPoints(id)) {
      fail(where + "observed map points");
      return;
    }
    for (const std::int32_t p : a_.keyFrameMapPoints(id)) {
      const MapPointObservation &x = a_.observation(id, p);
      const MapPointObservation &y = b_.observation(id, p);
      const std::string at = where + "observation of " + std::to_string(p) + ": ";
      if (x.mapPoint != y.mapPoint) fail(at + "mapPoint");
      if (!sameBits(x.depth, y.depth)) fail(at + "depth");
      if (x.useDepth != y.useDepth) fail(at + "useDepth");
      if (x.keyPoints.size() != y.keyPoints.size()) {
        fail(at + "key point count");
        continue;
      }
      for (std::size_t i = 0; i < x.keyPoints.size(); ++i) {
        if (x.keyPoints[i].camera != y.keyPoints[i].camera ||
            !sameBits(x.keyPoints[i].x, y.keyPoints[i].x) ||
            !sameBits(x.keyPoints[i].y, y.keyPoints[i].y)) {
          fail(at + "key point " + std::to_string(i));
        }
      }
    }
  }

  void compareLinks(std::int32_t id, const std::string &where) {
    const auto la = a_.loopClosureLinks(id);
    const auto lb = b_.loopClosureLinks(id);
    if (la.size() != lb.size()) {
      fail(where + "link count");
      return;
    }
    auto it = lb.begin();
    // Links are paired in range order, so the same links in a different order count as a
    // difference.
    for (const LoopClosureLink &x : la) {
      const LoopClosureLink &y = *it++;
      if (x.from != y.from || x.to != y.to) fail(where + "link ids");
      if (!posesClose(x.relativePose, y.relativePose, tolerance_)) fail(where + "link pose");
      if (!sameBits(x.uncertainty, y.uncertainty)) fail(where + "link uncertainty");
      if (x.weight != y.weight) fail(where + "link weight");
    }
  }

  void compareCloud(const KeyFrame &k, const KeyFrame &l, const std::string &where) {
    // Both clouds missing counts as equal; exactly one missing is a difference.
    if (!k.pointCloud || !l.pointCloud) {
      if (k.pointCloud || l.pointCloud) fail(where + "point cloud presence");
      return;
    }
    const util::PointCloud &x = *k.pointCloud;
    const util::PointCloud &y = *l.pointCloud;
    if (!sameVectors(x.points, y.points)) fail(where + "cloud points");
    if (!sameVectors(x.normals, y.normals)) fail(where + "cloud normals");
    if (!sameBits(x.centroid, y.centroid)) fail(where + "cloud centroid");
    if (x.colors.channels != y.colors.channels || x.colors.data != y.colors.data) {
      fail(where + "cloud colours");
    }
  }

  void comparePrior(std::int32_t id, const std::string &where) {
    const KeyFrameAttachment *x = a_.findAttachment(id, KeyFrameAttachment::kPosePrior);
    const KeyFrameAttachment *y = b_.findAttachment(id, KeyFrameAttachment::kPosePrior);
    if (!x || !y) {
      if (x || y) fail(where + "pose prior presence");
      return;
    }
    const odometry::PosePrior &p = x->posePrior;
    const odometry::PosePrior &q = y->posePrior;
    // Every pose prior field is compared bit for bit, the orientation through its coefficient
    // vector.
    if (!sameBits(p.time, q.time) || !sameBits(p.position, q.position) ||
        !sameBits(p.positionCovariance, q.positionCovariance) ||
        p.hasOrientation != q.hasOrientation ||
        !sameBits(p.orientation.coeffs(), q.orientation.coeffs()) ||
        !sameBits(p.orientationCovariance, q.orientationCovariance) ||
        !sameBits(p.transform, q.transform)) {
      fail(where + "pose prior");
    }
  }

  const Map &a_;
  const Map &b_;
  double tolerance_;
  std::ostringstream message_;
};

// "" when the two maps hold the same content as far as the file stores it.
inline std::string mapDifference(const Map &expected, const Map &actual, double tolerance = 1e-12) {
  // Builds a fresh MapDifference per call, so no message from an earlier comparison carries over.
  return MapDifference(expected, actual, tolerance).find();
}

}  // namespace file_test
}  // namespace slam

#endif  // ORVANDEL_SLAM_FILES_MAP_COMPARISON_TEST_HELPERS_H_
