#include "tracker/image/feature_detector.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <opencv2/features2d.hpp>

#include "parameters/parameters.h"
#include "tracker/camera/frame_visualization.h"
#include "tracker/image/feature_detector_spacing.h"
#include "tracker/image/image.h"
#include "tracker/image/masked_fast.h"
#include "util/bitmap.h"
#include "util/logging.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tracker {
namespace {

// Zeroes the n bytes from p. The blocks around the tracks are a few dozen
// bytes wide and there are thousands of block rows per frame: a library call
// per row costs more than its stores. Overlapping stores cover the tail.
inline void zeroSpan(unsigned char *p, std::size_t n) {
#if defined(__SSE2__)
  if (n >= 16) {
    const __m128i zero = _mm_setzero_si128();
    for (std::size_t i = 0; i + 16 < n; i += 16) {
      _mm_storeu_si128(reinterpret_cast<__m128i *>(p + i), zero);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i *>(p + n - 16), zero);
    return;
  }
#endif
  const std::uint64_t zero = 0;
  if (n >= 8) {
    std::memcpy(p, &zero, 8);
    std::memcpy(p + n - 8, &zero, 8);
    return;
  }
  if (n >= 4) {
    std::memcpy(p, &zero, 4);
    std::memcpy(p + n - 4, &zero, 4);
    return;
  }
  for (std::size_t i = 0; i < n; ++i) p[i] = 0;
}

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
    baseMask_.copyTo(workingMask_);
    const int width = workingMask_.cols, height = workingMask_.rows;
    for (const Feature::Point &point : existing) {
      // Points on or beyond the border (and non-finite ones) clear nothing.
      if (!(point.x > 0 && point.x < width && point.y > 0 && point.y < height)) continue;
      const int x = static_cast<int>(point.x), y = static_cast<int>(point.y);
      const int row0 = std::max(y - radius, 0), row1 = std::min(y + radius, height - 1);
      const int column0 = std::max(x - radius, 0), column1 = std::min(x + radius, width - 1);
      if (row1 <= row0 || column1 <= column0) continue;
      // Rows [row0, row1), columns [column0, column1) closed; plain row
      // writes, as hundreds of small blocks cost more through Mat views.
      unsigned char *start = workingMask_.ptr<unsigned char>(row0) + column0;
      const std::size_t columns = static_cast<std::size_t>(column1 - column0);
      for (int row = row0; row < row1; ++row, start += workingMask_.step) {
        zeroSpan(start, columns);
      }
    }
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
