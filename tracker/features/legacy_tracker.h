#ifndef ORVANDEL_TRACKER_FEATURES_LEGACY_TRACKER_H_
#define ORVANDEL_TRACKER_FEATURES_LEGACY_TRACKER_H_

// Optical-flow tracking for frame sets with one camera, or a stereo pair whose
// images sit in the frame set's primary and secondary image slots: tracks
// follow the primary image by flow from the previous frame set, the secondary
// observation is found by stereo flow from the primary (or by temporal flow in
// the secondary image), and new corners are detected in the primary image.

#include <Eigen/Core>
#include <cstddef>
#include <memory>
#include <vector>

#include "tracker/features/tracker.h"

namespace odometry {
struct Parameters;
struct FrameVisualization;
}  // namespace odometry

namespace tracker {

class Camera;
class Frame;
class FrameSet;

class TrackerLegacy {
 public:
  // frameCount: the number of frames to track, 1 or 2.
  static std::unique_ptr<TrackerLegacy> build(int frameCount,
                                              const odometry::Parameters &parameters);
  virtual ~TrackerLegacy() = default;

  // Rewrites the observations of every entry of `current` (a copy of
  // `previous`, same order) from the flow results; adds or removes nothing.
  virtual void track(const TrackerInput &input, const FrameSet &previousFrameSet,
                     const std::vector<Feature> &previous, std::vector<Feature> &current,
                     odometry::FrameVisualization *visualization) = 0;

  // Empties `candidates` and fills it with one new feature per detected
  // corner, in detector order, with its stereo match where there is one.
  // `limit`: a caller that reads the candidates in order and stops once it
  // has read that many tracked in every image (Image::kNoLimit: it reads
  // them all). Without a second image every candidate is tracked, and
  // detection keeps the first `limit`; with one, candidates are refined and
  // matched in order until `limit` of them are matched in both images (or
  // all, with a visualisation record or a second image whose tracking of a
  // point depends on the others). `candidates` is then a prefix of the
  // unlimited list, equal to the bit.
  virtual void detect(const TrackerInput &input, const std::vector<Feature> &previous,
                      std::vector<Feature> &candidates, int spacing, std::size_t limit,
                      odometry::FrameVisualization *visualization) = 0;
};

// Pixels in camera b of the points at depths d, 2d, 4d, ... (at most 12, d =
// max(0.1, minDepth)) on the ray of `pixel` in camera a; aToB carries camera
// a's coordinates into camera b's. Stops at the first point that does not
// project and once consecutive pixels are less than one pixel apart. Empty
// when the pixel has no ray.
void epipolarCurve(const Camera &a, const Camera &b, const Eigen::Matrix4d &aToB,
                   const Feature::Point &pixel, double minDepth,
                   std::vector<Feature::Point> &curve);

// True when the point lies within r of a vertex of the polyline, or within r
// of a segment with its foot strictly inside the segment.
bool isNearPolyline(const Feature::Point &point, const std::vector<Feature::Point> &curve, float r);

// Rejects stereo matches (both statuses tracked) farther than the scaled
// epipolar tolerance from the epipolar curve of their first point: the second
// status becomes EPIPOLAR, and the first too unless single-camera tracks are
// kept. With a visualisation record and the epipolar visualisation mode for
// rejected matches, each rejected match is appended to the record's epipolar
// lists with its curve.
void checkEpipolar(const std::vector<Feature::Point> &first,
                   const std::vector<Feature::Point> &second, const Frame &frameA,
                   const Frame &frameB, std::vector<int> &firstStatuses,
                   std::vector<int> &secondStatuses, std::vector<Feature::Point> &curve,
                   const odometry::Parameters &parameters, bool keepSingleCameraTracks,
                   odometry::FrameVisualization *visualization = nullptr);

// For display: replaces the record's epipolar lists by the pairs (first[i],
// second[i]) whose status is tracked (every pair when `statuses` is empty),
// each with the epipolar curve of its first point in frame b.
void drawEpipolarCurves(const std::vector<Feature::Point> &first,
                        const std::vector<Feature::Point> &second, const Frame &frameA,
                        const Frame &frameB, const std::vector<int> &statuses,
                        std::vector<Feature::Point> &curve, const odometry::Parameters &parameters,
                        odometry::FrameVisualization &visualization);

}  // namespace tracker

#endif  // ORVANDEL_TRACKER_FEATURES_LEGACY_TRACKER_H_
