#ifndef ORVANDEL_ODOMETRY_FILTER_EKF_STATE_LAYOUT_H_
#define ORVANDEL_ODOMETRY_FILTER_EKF_STATE_LAYOUT_H_

// Where each block of the Kalman filter's state vector lives.
//
// The state is [inertial blocks | trail poses | point blocks]:
//   POS 3, VEL 3, ORI 4 (quaternion w, x, y, z), BGA 3, BAA 3, optional BAT 3
//   (accelerometer scale), optional SFT 1 (camera-IMU time shift); then
//   cameraPoseCount trail poses of 7 entries (position, quaternion), trail
//   pose 0 being the newest clone; then pointBlockCount points of 3 entries.
// Pose index -1 always means the current IMU pose (POS, ORI).

#include <cstdint>

namespace odometry {

struct Parameters;

enum EkfVariable : int { POS = 0, VEL = 1, ORI = 2, BGA = 3, BAA = 4, BAT = 5, SFT = 6, CAM = 7 };

struct EkfStateLayout {
  explicit EkfStateLayout(const Parameters &parameters);

  // Start of the block; -1 for an absent BAT or SFT. A value outside the
  // enumeration prints an error line and gives -1 without stopping.
  int index(EkfVariable variable) const;
  // n = N + 7 * cameraPoseCount + 3 * pointBlockCount.
  int64_t size() const;
  int posePositionIndex(int i) const;
  int poseOrientationIndex(int i) const;

  int32_t pos = 0;
  int32_t vel = 3;
  int32_t ori = 6;
  int32_t bga = 10;
  int32_t baa = 13;
  int32_t bat = -1;
  int32_t sft = -1;
  int32_t cam = 16;  // N, the size of the inertial state
  int64_t cameraPoseCount = 0;
  int64_t pointBlockCount = 0;
};

// Printed names of the blocks, indexed by EkfVariable.
const char *ekfVariableName(EkfVariable variable);

}  // namespace odometry

#endif  // ORVANDEL_ODOMETRY_FILTER_EKF_STATE_LAYOUT_H_
