#ifndef ORVANDEL_TRACKER_CAMERA_CAMERA_OVERLAP_H_
#define ORVANDEL_TRACKER_CAMERA_CAMERA_OVERLAP_H_

// Which cameras of a rig see the same scene, and where: for every camera the
// list of other cameras whose images overlap it, each with the rectangle of
// the overlap in the other camera's pixels. Either a fixed rule (none, all
// pairs, consecutive pairs sharing a fraction of the width) or geometric: the
// midpoints of one image's borders are projected into the other camera at a
// probe depth.

#include <Eigen/Core>
#include <memory>
#include <vector>

#include "tracker/camera/frame.h"
#include "tracker/camera/frame_set_config.h"

namespace tracker {

// Appends overlap entries to the set-ups from `start` on (and to earlier
// set-ups they pair with). `frames` are attached to `setups` already. Modes:
// 1 none, 2 all pairs fully, 3 consecutive pairs share `fraction`, other
// values by the fraction (negative: geometric probing at `probeDepth`).
void computeCameraOverlaps(const std::vector<std::unique_ptr<Frame>> &frames,
                           std::vector<CameraSetup> &setups, std::size_t start, int mode,
                           float fraction, float probeDepth);

// The geometric overlap entry of camera j in camera k; false when none of the
// four border-midpoint probes lands in camera k's image.
bool probeCameraOverlap(std::size_t j, std::size_t k, const Frame &frameJ, const Frame &frameK,
                        OverlapRect &entry, float probeDepth);

// Maps a pixel of the source frame into the target frame through the point at
// `probeDepth` on its ray (a negative depth: the direction only). True when it
// lands inside the target image.
bool projectBetweenCameras(const Eigen::Vector2d &pixel, Eigen::Vector2d &out, const Frame &source,
                           const Frame &target, float probeDepth);

}  // namespace tracker

#endif  // ORVANDEL_TRACKER_CAMERA_CAMERA_OVERLAP_H_
