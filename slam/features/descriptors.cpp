/*
 * Implements Descriptors for ORB features. Detection goes to the ORB detector with the stored SLAM
 * parameters; key-point matching compares every query descriptor with every train descriptor;
 * map-point matching loads all candidates' descriptors into one DescriptorBlocks store per call
 * and scans it once per descriptor of each observed map point. The working vectors are members,
 * cleared and refilled on each call, and owner lists map each found descriptor back to its key
 * point or candidate.
 */
#include "slam/features/descriptors.h"

#include <cstring>
#include <limits>

#include "parameters/parameters.h"
#include "slam/features/descriptor_blocks.h"
#include "slam/features/hamming.h"
#include "slam/features/orb_detector.h"
#include "slam/map/map.h"

namespace slam {
namespace {

// matchKeyPoints compares this many words for every pair.
constexpr int kOrbWords = 4;  // 32-byte descriptors

// Appends the descriptor's bytes as 64-bit words.
void appendWords(const std::uint8_t *descriptor, std::size_t size,
                 std::vector<std::uint64_t> &words) {
  // Only whole words are copied: a size of 36 bytes adds 4 words and drops the last 4 bytes.
  const std::size_t start = words.size();
  words.resize(start + size / 8);
  std::memcpy(words.data() + start, descriptor, size / 8 * 8);
}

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
    // Past this check both sides are non-empty, so bestIndex below always names an existing train
    // descriptor.
    if (trainDescriptors_.empty() || queryDescriptors_.empty()) return;
    for (std::size_t j = 0; j < queryDescriptors_.size(); ++j) {
      int best = std::numeric_limits<int>::max();
      std::size_t bestIndex = 0;
      for (std::size_t i = 0; i < trainDescriptors_.size(); ++i) {
        const int d = hammingDistance(queryDescriptors_[j], trainDescriptors_[i], kOrbWords);
        // Strictly smaller only, so the first of equal distances stays; the first comparison
        // always replaces INT_MAX, since a distance is bounded by the bit count.
        if (d < best) {
          best = d;
          bestIndex = i;
        }
      }
      // Query and train indices are key-point indices taken through the owner lists, not
      // descriptor indices; the image index is -1.
      matches.emplace_back(queryOwners_[j], trainOwners_[bestIndex], -1, static_cast<float>(best));
    }
  }

  void matchMapPoints(const Map &map, std::int32_t keyFrameId,
                      const std::vector<std::int32_t> &candidates, std::vector<cv::DMatch> &matches,
                      float maxDistanceRatio) override {
    matches.clear();
    if (candidates.empty()) return;
    const std::size_t size = map.descriptorSize();
    const int words = static_cast<int>(size / 8);
    // Bytes times 8 is the descriptor's bit count: 32 bytes and a ratio of 0.25 give a limit of 64
    // bits.
    const float limit = static_cast<float>(size) * maxDistanceRatio * 8.0f;
    // All candidate descriptors copied into one block store (in candidate
    // order), each with the index of its candidate: the search below scans
    // it once per own descriptor.
    candidateBlocks_.reset(words);
    // reset throws std::invalid_argument when the map's descriptor size gives more than 8 words;
    // candidateOwners_[k] is the position in candidates of stored descriptor k.
    candidateOwners_.clear();
    for (std::size_t c = 0; c < candidates.size(); ++c) {
      for (const DescriptorObservation &observation : map.descriptors(candidates[c])) {
        candidateBlocks_.append(observation.descriptor());
        candidateOwners_.push_back(c);
      }
    }
    const std::size_t count = candidateOwners_.size();

    for (std::int32_t mapPoint : map.keyFrameMapPoints(keyFrameId)) {
      if (!map.hasDescriptors(mapPoint)) continue;
      // The bound carries over all of this map point's descriptors, so nearest reports a candidate
      // only when it beats the best of the earlier descriptors; an empty store returns count and
      // leaves bestCandidate at -1.
      int best = std::numeric_limits<int>::max();
      std::int32_t bestCandidate = -1;
      for (const DescriptorObservation &observation : map.descriptors(mapPoint)) {
        queryWords_.clear();
        appendWords(observation.descriptor(), size, queryWords_);
        // The first of the smallest distances, as a scan in candidate order
        // finds it; only a strictly smaller one replaces the best so far.
        const std::size_t nearest = candidateBlocks_.nearest(queryWords_.data(), best);
        if (nearest < count) bestCandidate = candidates[candidateOwners_[nearest]];
      }
      // A map point that found nothing, or whose best stays above the limit, gets no match.
      if (bestCandidate >= 0 && static_cast<float>(best) <= limit) {
        matches.emplace_back(mapPoint, bestCandidate, -1, static_cast<float>(best));
      }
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
  // A pyramid scale of 1.2 gives 2.4.
  float maxScaleRatio() const override { return 2.0f * parameters_.orbPyramidScale; }

 private:
  // Every descriptor of the key points, with the index of its key point.
  static void flatten(const std::vector<MultiLevelKeyPoint> &keyPoints,
                      std::vector<const std::uint8_t *> &descriptors, std::vector<int> &owners) {
    descriptors.clear();
    owners.clear();
    for (std::size_t i = 0; i < keyPoints.size(); ++i) {
      // The pointers reach into the key points' own descriptor storage and are read only by the
      // matchKeyPoints call that filled them.
      for (const MultiLevelKeyPoint::LevelDescriptor &entry : keyPoints[i].descriptors) {
        descriptors.push_back(entry.descriptor.data());
        owners.push_back(static_cast<int>(i));
      }
    }
  }

  const odometry::SlamParameters &parameters_;
  std::vector<const std::uint8_t *> trainDescriptors_, queryDescriptors_;
  std::vector<int> trainOwners_, queryOwners_;
  DescriptorBlocks candidateBlocks_;
  std::vector<std::uint64_t> queryWords_;
  std::vector<std::size_t> candidateOwners_;
};

}  // namespace

std::unique_ptr<Descriptors> Descriptors::create(const odometry::SlamParameters &parameters) {
  return std::make_unique<DescriptorsImpl>(parameters);
}

}  // namespace slam
