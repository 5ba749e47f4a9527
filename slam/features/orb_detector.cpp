#include "slam/features/orb_detector.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "parameters/parameters.h"
#include "slam/features/image_pyramid.h"
#include "slam/features/orb_features.h"
#include "tracker/image/feature_detector.h"
#include "util/bitmap.h"

namespace slam {
namespace {

// A level pixel in full-resolution pixels. Each level is its predecessor
// resized bilinearly, which maps pixel centres to pixel centres (centres at
// integer coordinates): level pixel x covers the full-resolution span whose
// centre is (x + 0.5) * ratio - 0.5, with the ratio of the two image widths
// (heights for y). The nominal scale factor alone would misplace a level's
// corners up and to the left by half a level pixel less half a pixel (over a
// pixel on the coarsest level) and by the rounding of the level size; the
// map triangulates and observes key points of all levels, so such a level-
// dependent offset would tie the same point to different rays.
struct FullResolution {
  FullResolution(const cv::Size &full, const cv::Size &level)
      : identity(full == level),
        ratioX(static_cast<float>(full.width) / static_cast<float>(level.width)),
        ratioY(static_cast<float>(full.height) / static_cast<float>(level.height)) {}
  Eigen::Vector2f operator()(float x, float y) const {
    if (identity) return Eigen::Vector2f(x, y);
    return Eigen::Vector2f((x + 0.5f) * ratioX - 0.5f, (y + 0.5f) * ratioY - 0.5f);
  }
  bool identity;
  float ratioX, ratioY;
};

// One detection of a level, in full-resolution pixels.
struct LevelRecord {
  Eigen::Vector2f position;
  MultiLevelKeyPoint::LevelDescriptor entry;
};

class OrbDetector : public Descriptors::Detector {
 public:
  OrbDetector(int width, int height, const odometry::SlamParameters &parameters,
              const odometry::TrackerParameters &trackerParameters)
      : parameters_(parameters),
        pyramid_(ImagePyramid::create(width, height, parameters)),
        circle_(orbCircleHalfWidths()) {
    const int count = pyramid_->levelCount();
    std::vector<cv::Size> sizes;
    for (int level = 0; level < count; ++level) sizes.push_back(pyramid_->level(level).size());
    const std::vector<int> budgets = orbLevelBudgets(parameters.orbFeatureCount, sizes);
    // Each level detector keeps a reference to its parameter copy: the copies
    // are all made before the first detector, so they never move.
    levelParameters_.assign(count, trackerParameters);
    for (int level = 0; level < count; ++level) {
      levelParameters_[level].maxTracks = budgets[level];
      levelParameters_[level].featureSpacing = parameters.orbFeatureSpacing;
      detectors_.push_back(tracker::FeatureDetector::buildFast(
          sizes[level].width, sizes[level].height, levelParameters_[level], nullptr, 0));
    }
  }

  int detect(const cv::Mat &image, std::vector<MultiLevelKeyPoint> &keyPoints) override {
    pyramid_->compute(image);
    keyPoints.clear();
    const int count = pyramid_->levelCount();
    for (int level = 0; level < count; ++level) detectLevel(level, keyPoints);
    return count;
  }

  cv::Mat visualizePyramid() const override { return pyramid_->composite(); }

 private:
  void detectLevel(int level, std::vector<MultiLevelKeyPoint> &keyPoints) {
    const cv::Mat &image = pyramid_->level(level);
    if (image.empty()) return;
    // Least distance between two kept corners, from the level's own copy of
    // the spacing, at least 2 pixels.
    const int spacing = std::max(
        2, static_cast<int>(std::floor(image.rows * levelParameters_[level].featureSpacing + 0.5)));
    // The level detector only reads the pixels; the reference bitmap shares them.
    cv::Mat shared = image;
    const std::unique_ptr<util::Bitmap> bitmap = util::Bitmap::createReference(shared);
    detectors_[level]->detect(*bitmap, corners_, avoid_, spacing, nullptr);

    levelCorners_.clear();
    for (const tracker::Feature::Point &corner : corners_) {
      if (!orbCornerInside(corner.x, corner.y, image.cols, image.rows)) continue;
      levelCorners_.push_back({corner.x, corner.y, orbAngle(image, corner.x, corner.y, circle_)});
    }
    if (levelCorners_.empty()) return;

    const cv::Mat blurred = orbBlur(image, blurBuffer_);
    const FullResolution toFull(pyramid_->level(0).size(), image.size());
    records_.resize(levelCorners_.size());
    for (std::size_t i = 0; i < levelCorners_.size(); ++i) {
      const Corner &corner = levelCorners_[i];
      LevelRecord &record = records_[i];
      orbDescriptor(blurred, corner.x, corner.y, corner.angle, record.entry.descriptor.data());
      record.entry.level = level;
      record.entry.angle = corner.angle;
      record.position = toFull(corner.x, corner.y);
    }
    gather(keyPoints);
  }

  // Adds the level's records to the key points: a record within the gathering
  // radius of the nearest key point so far joins it, any other starts its own.
  void gather(std::vector<MultiLevelKeyPoint> &keyPoints) const {
    const float radius =
        parameters_.orbMultiLevelRadius > 0.0f ? parameters_.orbMultiLevelRadius : 0.0f;
    const float radiusSquared = radius * radius;
    for (const LevelRecord &record : records_) {
      if (radiusSquared > 0.0f) {
        float best = 1e10f;
        MultiLevelKeyPoint *nearest = nullptr;
        for (MultiLevelKeyPoint &keyPoint : keyPoints) {
          const float squared = (keyPoint.position - record.position).squaredNorm();
          if (squared < best) {
            best = squared;
            nearest = &keyPoint;
          }
        }
        if (nearest && radiusSquared > best) {
          nearest->descriptors.push_back(record.entry);
          continue;
        }
      }
      MultiLevelKeyPoint keyPoint;
      keyPoint.position = record.position;
      keyPoint.descriptors.push_back(record.entry);
      keyPoints.push_back(std::move(keyPoint));
    }
  }

  struct Corner {
    float x, y, angle;
  };

  const odometry::SlamParameters &parameters_;
  std::unique_ptr<ImagePyramid> pyramid_;
  std::vector<std::shared_ptr<tracker::FeatureDetector>> detectors_;
  std::vector<odometry::TrackerParameters> levelParameters_;
  OrbCircle circle_;
  cv::Mat blurBuffer_;
  std::vector<Corner> levelCorners_;
  std::vector<tracker::Feature::Point> corners_;
  const std::vector<tracker::Feature::Point> avoid_;
  std::vector<LevelRecord> records_;
};

}  // namespace

std::unique_ptr<Descriptors::Detector> createOrbDetector(
    int width, int height, const odometry::SlamParameters &parameters,
    const odometry::TrackerParameters &trackerParameters) {
  checkOrbPyramidParameters(parameters);
  return std::make_unique<OrbDetector>(width, height, parameters, trackerParameters);
}

}  // namespace slam
