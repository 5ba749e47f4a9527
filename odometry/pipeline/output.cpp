/*
 * Gives Output an unset current pose and a bounds-checked view of its shared pose trail, and turns
 * a back-end status label into the public tracking status. Trail reads all go through trailEntry,
 * which treats a missing list as empty. setPoseTrailPose grows the list when it needs to.
 */
#include "odometry/pipeline/output.h"

#include <stdexcept>

#include "util/logging.h"

namespace odometry {

Output::Output() {
  // The current pose is unset until the back end fills it.
  currentPose.time = -1.0;
  currentPose.frameNumber = -1;
}

int Output::poseTrailSize() const { return poseTrail ? static_cast<int>(poseTrail->size()) : 0; }

const Output::PoseTrailPose &Output::trailEntry(int i) const {
  // A missing list has size 0, so any index throws here instead of dereferencing a null pointer.
  if (i < 0 || i >= poseTrailSize()) throw std::out_of_range("invalid vector subscript");
  return (*poseTrail)[static_cast<std::size_t>(i)];
}

double Output::poseTrailTime(int i) const { return trailEntry(i).time; }

std::int32_t Output::poseTrailFrameNumber(int i) const { return trailEntry(i).frameNumber; }

Eigen::Vector3d Output::poseTrailPosition(int i) const { return trailEntry(i).position; }

Eigen::Vector4d Output::poseTrailOrientation(int i) const { return trailEntry(i).orientation; }

void Output::setPoseTrailPose(int index, double t, const Eigen::Vector3d &position,
                              const Eigen::Vector4d &orientation) {
  if (!poseTrail || index < 0) return;
  const std::size_t i = static_cast<std::size_t>(index);
  // New entries take PoseTrailPose's all-zero defaults: a trail of 1 written at index 3 becomes 4
  // long, with entries 1 and 2 zero.
  if (poseTrail->size() < i + 1) poseTrail->resize(i + 1);
  PoseTrailPose &entry = (*poseTrail)[i];
  entry.time = t;
  entry.position = position;
  entry.orientation = orientation;
}

orvandel::TrackingStatus trackingStatusFromLabel(int label) {
  switch (label) {
    case 0:
    case 1:
      return orvandel::TrackingStatus::INIT;
    case 2:
      return orvandel::TrackingStatus::TRACKING;
    case 3:
      return orvandel::TrackingStatus::LOST_TRACKING;
    default:
      util::fatal("invalid label");
  }
}

}  // namespace odometry
