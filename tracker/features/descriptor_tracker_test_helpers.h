#ifndef ORVANDEL_TRACKER_FEATURES_DESCRIPTOR_TRACKER_TEST_HELPERS_H_
#define ORVANDEL_TRACKER_FEATURES_DESCRIPTOR_TRACKER_TEST_HELPERS_H_

// Key points with binary descriptors for the descriptor tracker's tests, as a
// host or a replay would attach them to frames.
//
// ORB: the image library's detector and descriptor. FREAK: the library's
// implementation is not packaged here, so a descriptor of the same form
// stands in: 512 intensity comparisons between 43 smoothed samples on
// concentric rings around the key point (a retina-like pattern whose rings
// and smoothing grow with the key point's size), and the key point's size.
// The tracker reads only the bits and the size, so this exercises the same
// code as the real descriptor.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <opencv2/features2d.hpp>
#include <opencv2/imgproc.hpp>
#include <random>
#include <vector>

#include "tracker/camera/descriptor_features.h"
#include "tracker/camera/shuffle.h"

namespace tracker {
namespace test {

inline std::vector<OrbDescriptorFeature> orbKeyPoints(const cv::Mat &grey, int count) {
  auto orb = cv::ORB::create(count, 1.2f, 3);
  std::vector<cv::KeyPoint> keyPoints;
  cv::Mat descriptors;
  orb->detectAndCompute(grey, cv::noArray(), keyPoints, descriptors);
  std::vector<OrbDescriptorFeature> features(keyPoints.size());
  for (std::size_t k = 0; k < keyPoints.size(); ++k) {
    features[k].x = keyPoints[k].pt.x;
    features[k].y = keyPoints[k].pt.y;
    std::copy_n(descriptors.ptr<std::uint8_t>(static_cast<int>(k)), 32,
                features[k].descriptor.begin());
  }
  return features;
}

class RetinaDescriptor {
 public:
  RetinaDescriptor() {
    // Centre plus six rings of seven points, each ring turned half a step
    // against the one inside it.
    points_.push_back({0.0, 0.0, 0.0});
    for (int ring = 0; ring < 6; ++ring) {
      const double radius = (ring + 1) / 6.0;
      for (int m = 0; m < 7; ++m) {
        const double angle = 2.0 * M_PI * (m + 0.5 * ring) / 7.0;
        points_.push_back({radius * std::cos(angle), radius * std::sin(angle), radius});
      }
    }
    std::vector<std::pair<int, int>> pairs;
    for (int i = 0; i < static_cast<int>(points_.size()); ++i) {
      for (int j = i + 1; j < static_cast<int>(points_.size()); ++j) pairs.push_back({i, j});
    }
    std::mt19937 random(0);
    shuffleInPlace(pairs, random);
    pairs.resize(512);
    pairs_ = pairs;
  }

  // FAST corners with their descriptors, the strongest first, at most
  // `count`; corners whose pattern leaves the image are dropped.
  std::vector<odometry::FreakDescriptorFeature> keyPoints(const cv::Mat &grey, int count,
                                                          float size = 28.0f) const {
    std::vector<cv::KeyPoint> corners;
    cv::FAST(grey, corners, 20, true);
    std::stable_sort(
        corners.begin(), corners.end(),
        [](const cv::KeyPoint &a, const cv::KeyPoint &b) { return a.response > b.response; });
    cv::Mat integral;
    cv::integral(grey, integral, CV_32S);
    std::vector<odometry::FreakDescriptorFeature> features;
    const double outer = 0.5 * size + 0.15 * size + 1.0;
    for (const cv::KeyPoint &corner : corners) {
      if (static_cast<int>(features.size()) >= count) break;
      const double x = corner.pt.x, y = corner.pt.y;
      if (x < outer || y < outer || x >= grey.cols - outer || y >= grey.rows - outer) continue;
      odometry::FreakDescriptorFeature f;
      f.x = static_cast<float>(x);
      f.y = static_cast<float>(y);
      f.size = size;
      double samples[43];
      for (std::size_t k = 0; k < points_.size(); ++k) {
        const Sample &p = points_[k];
        const int half = static_cast<int>(std::lround(0.15 * size * p.radius));
        samples[k] = boxMean(integral, static_cast<int>(std::lround(x + 0.5 * size * p.u)),
                             static_cast<int>(std::lround(y + 0.5 * size * p.v)), half);
      }
      for (std::size_t b = 0; b < pairs_.size(); ++b) {
        if (samples[pairs_[b].first] > samples[pairs_[b].second]) {
          f.descriptor[b / 8] |= static_cast<std::uint8_t>(1u << (b % 8));
        }
      }
      features.push_back(f);
    }
    return features;
  }

 private:
  struct Sample {
    double u, v, radius;
  };

  static double boxMean(const cv::Mat &integral, int x, int y, int half) {
    const int x0 = x - half, y0 = y - half, x1 = x + half + 1, y1 = y + half + 1;
    const double sum = integral.at<int>(y1, x1) - integral.at<int>(y0, x1) -
                       integral.at<int>(y1, x0) + integral.at<int>(y0, x0);
    return sum / ((x1 - x0) * (y1 - y0));
  }

  std::vector<Sample> points_;
  std::vector<std::pair<int, int>> pairs_;
};

}  // namespace test
}  // namespace tracker

#endif  // ORVANDEL_TRACKER_FEATURES_DESCRIPTOR_TRACKER_TEST_HELPERS_H_
