#include "tracker/image/feature_detector.h"

#include <algorithm>
#include <array>
#include <opencv2/features2d.hpp>

#include "parameters/parameters.h"
#include "tracker/camera/frame_visualization.h"
#include "tracker/image/feature_detector_mask.h"
#include "tracker/image/feature_detector_spacing.h"
#include "tracker/image/image.h"
#include "tracker/image/masked_fast.h"
#include "util/bitmap.h"
#include "util/logging.h"

namespace tracker {
namespace {

class MaskedFeatureDetector : public FeatureDetector {
 public:
  MaskedFeatureDetector(int width, int height, const odometry::TrackerParameters &parameters,
                        const cv::Mat *mask, std::size_t cameraIndex)
      : parameters_(parameters), cameraIndex_(cameraIndex) {
    if (mask) {
      mask->copyTo(baseMask_);
    } else {
      baseMask_ = cv::Mat(height, width, CV_8UC1, cv::Scalar(1));
    }
    baseMask_.copyTo(workingMask_);
  }

  void detect(const util::Bitmap &image, std::vector<Feature::Point> &output,
              const std::vector<Feature::Point> &existing, int radius,
              odometry::FrameVisualization *visualization) final {
    detectOn(image.getMat(), output, existing, radius, visualization);
  }

  void detect(const Image &image, std::vector<Feature::Point> &output,
              const std::vector<Feature::Point> &existing, int radius,
              odometry::FrameVisualization *visualization) final {
    detectOn(dynamic_cast<const CpuImage &>(image).getOpenCvMat(), output, existing, radius,
             visualization);
  }

  void visualize(cv::Mat &) final { util::fatal("not supported"); }

 protected:
  virtual void detectMasked(const cv::Mat &image, std::vector<Feature::Point> &output,
                            odometry::FrameVisualization *visualization) = 0;

  const odometry::TrackerParameters &parameters_;
  int radius_ = 0;
  cv::Mat workingMask_;
  cv::Mat baseMask_;
  std::size_t cameraIndex_;
  std::vector<cv::KeyPoint> keyPoints_;
  DetectionMask blocks_;

  // Replaces output by the positions of keyPoints_, in their order.
  void toPoints(std::vector<Feature::Point> &output) const {
    output.clear();
    output.reserve(keyPoints_.size());
    for (const cv::KeyPoint &keyPoint : keyPoints_)
      output.push_back({keyPoint.pt.x, keyPoint.pt.y});
  }

 private:
  void detectOn(const cv::Mat &image, std::vector<Feature::Point> &output,
                const std::vector<Feature::Point> &existing, int radius,
                odometry::FrameVisualization *visualization) {
    radius_ = radius;
    blocks_.build(baseMask_, existing, radius, workingMask_);
    // The frame set's per-camera masks (`frameMasks`) would replace the
    // working mask here, but only behind a use-frame-masks switch that the
    // configuration does not offer, so they are never read.
    if (visualization && parameters_.detectionMaskVisualization) {
      auto &masks = visualization->detectionMasks;
      if (masks.size() <= cameraIndex_) masks.resize(cameraIndex_ + 1);
      workingMask_.copyTo(masks[cameraIndex_]);
    }
    detectMasked(image, output, visualization);
  }
};

// Orders corners by descending score; equal scores (common) keep their row
// order, then column order. FAST scores are whole numbers below 256 and the
// detector emits corners in row order with unique positions, so a counting
// sort over the scores gives that order in linear time; corners that break
// either premise take the comparison sort, with the same result.
void sortByScore(std::vector<cv::KeyPoint> &keyPoints, std::vector<cv::KeyPoint> &scratch) {
  const auto before = [](const cv::KeyPoint &a, const cv::KeyPoint &b) {
    return a.pt.y < b.pt.y || (a.pt.y == b.pt.y && a.pt.x < b.pt.x);
  };
  constexpr int kScores = 256;
  std::array<std::size_t, kScores + 1> start{};
  bool countable = true;
  for (std::size_t i = 0; i < keyPoints.size() && countable; ++i) {
    const float response = keyPoints[i].response;
    countable = response >= 0.0f && response < kScores &&
                response == static_cast<float>(static_cast<int>(response)) &&
                (i == 0 || before(keyPoints[i - 1], keyPoints[i]));
    if (countable) ++start[kScores - 1 - static_cast<int>(response) + 1];
  }
  if (!countable) {
    std::sort(keyPoints.begin(), keyPoints.end(),
              [&before](const cv::KeyPoint &a, const cv::KeyPoint &b) {
                if (a.response != b.response) return a.response > b.response;
                return before(a, b);
              });
    return;
  }
  for (int k = 1; k <= kScores; ++k) start[k] += start[k - 1];
  scratch.resize(keyPoints.size());
  for (const cv::KeyPoint &keyPoint : keyPoints) {
    scratch[start[kScores - 1 - static_cast<int>(keyPoint.response)]++] = keyPoint;
  }
  keyPoints.swap(scratch);
}

// FAST with non-maximum suppression at the configured threshold, run only
// where the working mask is open (see MaskedFast): the corners of the whole
// image under the mask, in the same order, in a fraction of the time once the
// tracks close most of the mask.
class CustomFastFeatureDetector : public MaskedFeatureDetector {
 public:
  CustomFastFeatureDetector(int width, int height, const odometry::TrackerParameters &parameters,
                            const cv::Mat *mask, std::size_t cameraIndex)
      : MaskedFeatureDetector(width, height, parameters, mask, cameraIndex),
        fast_(parameters.fastThreshold) {}

 private:
  void detectMasked(const cv::Mat &image, std::vector<Feature::Point> &output,
                    odometry::FrameVisualization *) final {
    fast_.detect(image, workingMask_, keyPoints_);
    sortByScore(keyPoints_, sorted_);
    toPoints(output);
    // Greedy thinning in response order: a point closer than r to one kept
    // before it is dropped; at most the track budget is kept.
    spacing_.thin(output, radius_, static_cast<std::size_t>(std::max(parameters_.maxTracks, 0)));
  }

  MaskedFast fast_;
  FeatureSpacing spacing_;
  std::vector<cv::KeyPoint> sorted_;
};

class GFTTFeatureDetectorImpl : public MaskedFeatureDetector {
 public:
  GFTTFeatureDetectorImpl(int width, int height, const odometry::TrackerParameters &parameters,
                          const cv::Mat *mask, std::size_t cameraIndex)
      : MaskedFeatureDetector(width, height, parameters, mask, cameraIndex) {
    auto gftt = cv::GFTTDetector::create();
    gftt->setMaxFeatures(parameters.maxTracks);
    gftt->setQualityLevel(parameters.gfttQualityLevel);
    gftt->setMinDistance(std::min(width, height) / 720.0 * parameters.gfttMinDistance);
    gftt->setBlockSize(parameters.gfttBlockSize);
    gftt->setHarrisDetector(false);
    gftt->setK(parameters.gfttHarrisK);
    gftt_ = gftt;
  }

 private:
  void detectMasked(const cv::Mat &image, std::vector<Feature::Point> &output,
                    odometry::FrameVisualization *) final {
    keyPoints_.clear();
    gftt_->detect(image, keyPoints_, workingMask_);
    toPoints(output);
  }

  cv::Ptr<cv::GFTTDetector> gftt_;
};

}  // namespace

std::unique_ptr<FeatureDetector> FeatureDetector::build(
    int width, int height, const odometry::TrackerParameters &parameters, const cv::Mat *mask,
    std::size_t cameraIndex) {
  if (parameters.featureDetector == "FAST") {
    return buildFast(width, height, parameters, mask, cameraIndex);
  }
  if (parameters.featureDetector == "GFTT") {
    return GFTTFeatureDetector::build(width, height, parameters, mask, cameraIndex);
  }
  util::fatal("invalid feature detector %s", parameters.featureDetector.c_str());
}

std::unique_ptr<FeatureDetector> FeatureDetector::buildFast(
    int width, int height, const odometry::TrackerParameters &parameters, const cv::Mat *mask,
    std::size_t cameraIndex) {
  return std::make_unique<CustomFastFeatureDetector>(width, height, parameters, mask, cameraIndex);
}

std::unique_ptr<FeatureDetector> GFTTFeatureDetector::build(
    int width, int height, const odometry::TrackerParameters &parameters, const cv::Mat *mask,
    std::size_t cameraIndex) {
  return std::make_unique<GFTTFeatureDetectorImpl>(width, height, parameters, mask, cameraIndex);
}

}  // namespace tracker
