/*
 * Works out where each block of the filter state starts from the parameters, and answers index
 * lookups. The constructor places the optional blocks after the 16 fixed inertial entries in a
 * fixed order. BAT sits at 16 when present, and SFT follows whatever came before it. cam marks the
 * end of the inertial part, and every trail pose and point block is counted from there.
 */
#include "odometry/filter/ekf_state_layout.h"

#include <cstdio>

#include "parameters/parameters.h"

namespace odometry {

EkfStateLayout::EkfStateLayout(const Parameters &parameters) {
  const auto &p = parameters.odometry;
  int next = 16;
  if (p.accScaleStd > 0.0) {
    bat = next;
    next += 3;
  }
  if (p.estimateTimeShift) {
    sft = next;
    next += 1;
  }
  cam = next;
  cameraPoseCount = p.cameraTrailLength;
  pointBlockCount = p.pointStateCount;
}

int EkfStateLayout::index(EkfVariable variable) const {
  switch (variable) {
    case POS:
      return pos;
    case VEL:
      return vel;
    case ORI:
      return ori;
    case BGA:
      return bga;
    case BAA:
      return baa;
    case BAT:
      return bat;
    case SFT:
      return sft;
    case CAM:
      return cam;
  }
  std::fprintf(stderr, "Orvandel ERROR: Invalid EkfVariable for index()\n");
  return -1;
}

// Trail poses come before points. With N 17, 20 poses and no points this gives 17 + 140 = 157.
int64_t EkfStateLayout::size() const { return 7 * cameraPoseCount + 3 * pointBlockCount + cam; }

int EkfStateLayout::posePositionIndex(int i) const { return i == -1 ? pos : cam + 7 * i; }

int EkfStateLayout::poseOrientationIndex(int i) const { return i == -1 ? ori : cam + 7 * i + 3; }

const char *ekfVariableName(EkfVariable variable) {
  static const char *const names[] = {"POS", "VEL", "ORI", "BGA", "BAA", "BAT", "SFT", "CAM"};
  const int v = static_cast<int>(variable);
  return v >= 0 && v < 8 ? names[v] : "";
}

}  // namespace odometry
