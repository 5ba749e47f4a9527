/*
 * Answers the back end's pose and point queries from a stored copy of the engine's latest output.
 * setOutput replaces that copy and rebuilds an id-to-point map that trackPoint reads.
 * setPredictedPose then edits the copy's current pose and points its trail at an adapter-owned
 * one-pose vector, so every later query sees the prediction until the next setOutput. Camera
 * matrices and poseCount depend on the status check; the indexed accessors read the copy directly.
 */
#include "odometry/pipeline/next_gen_vio_adapter.h"

#include <Eigen/LU>
#include <cmath>
#include <map>
#include <vector>

#include "util/filter_pose.h"

namespace odometry {
namespace {

class NextGenVioAdapterImpl final : public NextGenVioAdapter {
 public:
  NextGenVioAdapterImpl() : poseTrail_(std::make_shared<std::vector<Output::PoseTrailPose>>()) {}

  // Status label 2 is the tracking state. The camera matrices and poseCount depend on it;
  // trackPoint and the indexed pose accessors do not.
  bool hasPoses() const override { return output_.statusLabel == 2; }

  Eigen::Matrix4d cameraToWorld(const Eigen::Matrix4d &X) const override {
    return worldToCamera(X).inverse();
  }
  Eigen::Matrix4d previousCameraToWorld(const Eigen::Matrix4d &X) const override {
    return previousWorldToCamera(X).inverse();
  }
  Eigen::Matrix4d worldToCamera(const Eigen::Matrix4d &X) const override {
    if (!hasPoses()) return Eigen::Matrix4d::Identity();
    return util::worldToCameraMatrix(output_.currentPose.position, output_.currentPose.orientation,
                                     X);
  }
  Eigen::Matrix4d previousWorldToCamera(const Eigen::Matrix4d &X) const override {
    // With tracking but an empty trail, the previous matrix equals the current one instead of
    // reading index 0 of an empty trail.
    if (!hasPoses() || output_.poseTrailSize() == 0) return worldToCamera(X);
    return util::worldToCameraMatrix(output_.poseTrailPosition(0), output_.poseTrailOrientation(0),
                                     X);
  }

  bool trackPoint(int trackId, bool, double, double, double,
                  Eigen::Vector3d &worldPoint) const override {
    const auto it = trackPoints_.find(trackId);
    if (it == trackPoints_.end()) return false;
    worldPoint = it->second.position;
    return true;
  }

  int poseCount() const override { return hasPoses() ? output_.poseTrailSize() : 0; }
  Eigen::Vector3d posePosition(int i) const override {
    // Index -1 selects the current pose and any other index goes to the trail, with no status
    // check.
    return i == -1 ? output_.currentPose.position : output_.poseTrailPosition(i);
  }
  Eigen::Vector4d poseOrientation(int i) const override {
    return i == -1 ? output_.currentPose.orientation : output_.poseTrailOrientation(i);
  }
  double poseTime(int i) const override {
    return i == -1 ? output_.time : output_.poseTrailTime(i);
  }
  int poseFrameId(int i) const override {
    return i == -1 ? output_.currentPose.frameNumber : output_.poseTrailFrameNumber(i);
  }
  // This is a linear scan with a strict comparison, so the first of equally near poses wins, and
  // an empty trail returns 0. Example: trail times 2, 1, 0 and t = 1.5 give distances 0.5, 0.5,
  // 1.5 and index 0.
  int nearestPose(double t) const override {
    int best = 0;
    double bestDistance = INFINITY;
    for (int i = 0; i < output_.poseTrailSize(); ++i) {
      const double d = std::abs(output_.poseTrailTime(i) - t);
      if (d < bestDistance) {
        bestDistance = d;
        best = i;
      }
    }
    return best;
  }

  void setPredictedPose(double t, const Eigen::Vector3d &position,
                        const Eigen::Vector4d &orientation) override {
    // Refilling the adapter's own vector leaves the engine's shared trail untouched, and the trail
    // keeps exactly one pose.
    poseTrail_->clear();
    poseTrail_->push_back(output_.currentPose);
    output_.currentPose.position = position;
    output_.currentPose.orientation = orientation;
    output_.poseTrail = poseTrail_;
    output_.time = t;
  }

  void setOutput(const Output &output) override {
    output_ = output;
    // The map is cleared before the null check, so an output without points leaves no stale track
    // points.
    trackPoints_.clear();
    if (!output.pointFeatures) return;
    for (const PointFeature &point : *output.pointFeatures) {
      if (point.id >= 0) trackPoints_[point.id] = point;
    }
  }

 private:
  Output output_;
  // The one-pose trail of the predicted pose (setPredictedPose).
  std::shared_ptr<std::vector<Output::PoseTrailPose>> poseTrail_;
  std::map<int, PointFeature> trackPoints_;
};

}  // namespace

std::unique_ptr<NextGenVioAdapter> NextGenVioAdapter::create() {
  return std::make_unique<NextGenVioAdapterImpl>();
}

}  // namespace odometry
