#include "slam/features/descriptors.h"

#include <limits>

#include "parameters/parameters.h"
#include "slam/features/hamming.h"
#include "slam/features/orb_detector.h"

namespace slam {
namespace {

constexpr int kOrbWords = 4;  // 32-byte descriptors

class DescriptorsImpl : public Descriptors {
 public:
  explicit DescriptorsImpl(const odometry::SlamParameters &parameters) : parameters_(parameters) {}

  std::unique_ptr<Detector> createDetector(
      int width, int height, const odometry::TrackerParameters &trackerParameters) override {
    return createOrbDetector(width, height, parameters_, trackerParameters);
  }

  void matchKeyPoints(const std::vector<MultiLevelKeyPoint> &train,
                      const std::vector<MultiLevelKeyPoint> &query,
                      std::vector<cv::DMatch> &matches) override {
    matches.clear();
    flatten(train, trainDescriptors_, trainOwners_);
    flatten(query, queryDescriptors_, queryOwners_);
    if (trainDescriptors_.empty() || queryDescriptors_.empty()) return;
    for (std::size_t j = 0; j < queryDescriptors_.size(); ++j) {
      int best = std::numeric_limits<int>::max();
      std::size_t bestIndex = 0;
      for (std::size_t i = 0; i < trainDescriptors_.size(); ++i) {
        const int d = hammingDistance(queryDescriptors_[j], trainDescriptors_[i], kOrbWords);
        if (d < best) {
          best = d;
          bestIndex = i;
        }
      }
      matches.emplace_back(queryOwners_[j], trainOwners_[bestIndex], -1, static_cast<float>(best));
    }
  }

  cv::Mat visualizeKeyPoints(const cv::Mat &image,
                             const std::vector<MultiLevelKeyPoint> &) override {
    return image;
  }
  cv::Mat visualize(const cv::Mat &image) override { return image; }

  float distance(const std::uint8_t *a, const std::uint8_t *b, int words) const override {
    return static_cast<float>(hammingDistance(a, b, words));
  }
  float maxViewAngleDegrees() const override { return 60.0f; }
  float maxScaleRatio() const override { return 2.0f * parameters_.orbPyramidScale; }

 private:
  // Every descriptor of the key points, with the index of its key point.
  static void flatten(const std::vector<MultiLevelKeyPoint> &keyPoints,
                      std::vector<const std::uint8_t *> &descriptors, std::vector<int> &owners) {
    descriptors.clear();
    owners.clear();
    for (std::size_t i = 0; i < keyPoints.size(); ++i) {
      for (const MultiLevelKeyPoint::LevelDescriptor &entry : keyPoints[i].descriptors) {
        descriptors.push_back(entry.descriptor.data());
        owners.push_back(static_cast<int>(i));
      }
    }
  }

  const odometry::SlamParameters &parameters_;
  std::vector<const std::uint8_t *> trainDescriptors_, queryDescriptors_;
  std::vector<int> trainOwners_, queryOwners_;
};

}  // namespace

std::unique_ptr<Descriptors> Descriptors::create(const odometry::SlamParameters &parameters) {
  return std::make_unique<DescriptorsImpl>(parameters);
}

}  // namespace slam
