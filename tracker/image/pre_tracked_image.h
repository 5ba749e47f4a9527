#ifndef ORVANDEL_TRACKER_IMAGE_PRE_TRACKED_IMAGE_H_
#define ORVANDEL_TRACKER_IMAGE_PRE_TRACKED_IMAGE_H_

// Tracker images of cameras that track features themselves and deliver, with
// each frame, their features with stable ids. Through the ordinary image
// interface the tracker then runs unchanged: detection hands out the features
// that are new in this frame (shuffled with a generator seeded by
// `randomSeed`), tracking matches features between frames by id (the source
// point must equal a point of the previous image exactly), and the second
// camera's position comes from the same input (stereo) or by projecting the
// point through the primary's depth image (depth).
//
// Pre-tracked images need no bitmap; without one they show the factory's
// blank image. They never count as duplicates, skip the tracker's feature
// prediction and support no epipolar check. Every image of a factory has the
// size of the factory's first call, and the factory must outlive its images.

#include <Eigen/Core>
#include <memory>
#include <utility>
#include <vector>

#include "tracker/image/image.h"

namespace tracker {

class Image::PreTrackedFactory {
 public:
  using ImagePair = std::pair<std::unique_ptr<Image>, std::unique_ptr<Image>>;

  // Only each feature's id and its two points (first and second camera) are
  // read. A later feature with the same id replaces the earlier one's points.
  virtual std::unique_ptr<Image> makeMono(int width, int height,
                                          const std::vector<Feature> &features,
                                          std::shared_ptr<const Camera> camera,
                                          const std::vector<Eigen::Matrix4d> &imuToCameras) = 0;
  // (primary, secondary); the bitmaps (may be null) are prepared as the
  // plain factory prepares camera images.
  virtual ImagePair makeStereo(int width, int height, const std::vector<Feature> &features,
                               std::shared_ptr<const Camera> firstCamera,
                               std::shared_ptr<const Camera> secondCamera,
                               util::Bitmap *firstBitmap, util::Bitmap *secondBitmap,
                               const std::vector<Eigen::Matrix4d> &imuToCameras) = 0;
  // The primary carries the depth image (copied); the secondary's points are
  // the primary's projected into the second camera through it.
  virtual ImagePair makeWithDepth(int width, int height, const std::vector<Feature> &features,
                                  std::shared_ptr<const Camera> firstCamera,
                                  std::shared_ptr<const Camera> secondCamera, util::Bitmap &depth,
                                  double depthScale, bool aligned,
                                  const std::vector<Eigen::Matrix4d> &imuToCameras) = 0;
  virtual ImagePair makeWithDepthAndBitmaps(
      int width, int height, const std::vector<Feature> &features,
      std::shared_ptr<const Camera> firstCamera, std::shared_ptr<const Camera> secondCamera,
      util::Bitmap &depth, util::Bitmap &firstBitmap, util::Bitmap *secondBitmap, double depthScale,
      bool aligned, const std::vector<Eigen::Matrix4d> &imuToCameras) = 0;
  virtual ~PreTrackedFactory() = default;

  // The parameters must outlive the factory.
  static std::unique_ptr<PreTrackedFactory> build(const odometry::Parameters &parameters);
  static std::unique_ptr<PreTrackedFactory> build(const odometry::Parameters &&) = delete;
};

// Hash of a point's two floats (64-bit FNV-1a of each float's bytes, +0 and
// -0 alike, combined); exposed for its tests.
struct FloatHash {
  std::size_t operator()(const std::array<float, 2> &key) const;
};

}  // namespace tracker

#endif  // ORVANDEL_TRACKER_IMAGE_PRE_TRACKED_IMAGE_H_
