#include "tracker/image/image_pyramid.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "parameters/parameters.h"
#include "util/allocator.h"
#include "util/logging.h"

namespace tracker {

cv::Mat pointsAsMat(std::vector<Feature::Point> &points) {
  if (points.empty()) return cv::Mat(0, 1, CV_32FC2);
  return cv::Mat(static_cast<int>(points.size()), 1, CV_32FC2, points.data());
}

namespace {

// Derivatives are computed in square tiles of this side, each once per
// pyramid: small enough that a flow window (plus its bilinear neighbours)
// pulls in little more than itself, large enough to keep the loops long.
constexpr int kTile = 8;

// Reflect-101 index of a column or row just outside [0, size): -1 -> 1 and
// size -> size - 2, as the library's gradient filter mirrors its rows.
inline int mirror(int index, int size) {
  if (index < 0) return size > 1 ? 1 : 0;
  if (index >= size) return size > 1 ? size - 2 : 0;
  return index;
}

#ifdef __SSE2__
// The scalar loop of scharrRegion() for eight pixels of one row: `above`,
// `row` and `below` point one pixel left of the first of them; `out` gets
// the eight (x, y) pairs.
inline void scharrEight(const std::uint8_t *above, const std::uint8_t *row,
                        const std::uint8_t *below, std::int16_t *out) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(above));
  const __m128i r = _mm_loadu_si128(reinterpret_cast<const __m128i *>(row));
  const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(below));
  const __m128i three = _mm_set1_epi16(3), ten = _mm_set1_epi16(10);
  // Columns -1..6 (low) and 7..14 (high) of the vertical sums.
  const __m128i aLow = _mm_unpacklo_epi8(a, zero), aHigh = _mm_unpackhi_epi8(a, zero);
  const __m128i rLow = _mm_unpacklo_epi8(r, zero), rHigh = _mm_unpackhi_epi8(r, zero);
  const __m128i bLow = _mm_unpacklo_epi8(b, zero), bHigh = _mm_unpackhi_epi8(b, zero);
  const __m128i smoothLow =
      _mm_add_epi16(_mm_mullo_epi16(_mm_add_epi16(aLow, bLow), three), _mm_mullo_epi16(rLow, ten));
  const __m128i smoothHigh = _mm_add_epi16(_mm_mullo_epi16(_mm_add_epi16(aHigh, bHigh), three),
                                           _mm_mullo_epi16(rHigh, ten));
  const __m128i differenceLow = _mm_sub_epi16(bLow, aLow);
  const __m128i differenceHigh = _mm_sub_epi16(bHigh, aHigh);
  // Columns 1..8 and 0..7 of each, from the two halves.
  const __m128i smoothRight =
      _mm_or_si128(_mm_srli_si128(smoothLow, 4), _mm_slli_si128(smoothHigh, 12));
  const __m128i differenceRight =
      _mm_or_si128(_mm_srli_si128(differenceLow, 4), _mm_slli_si128(differenceHigh, 12));
  const __m128i differenceMiddle =
      _mm_or_si128(_mm_srli_si128(differenceLow, 2), _mm_slli_si128(differenceHigh, 14));
  const __m128i dx = _mm_sub_epi16(smoothRight, smoothLow);
  const __m128i dy =
      _mm_add_epi16(_mm_mullo_epi16(_mm_add_epi16(differenceRight, differenceLow), three),
                    _mm_mullo_epi16(differenceMiddle, ten));
  _mm_storeu_si128(reinterpret_cast<__m128i *>(out), _mm_unpacklo_epi16(dx, dy));
  _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 8), _mm_unpackhi_epi16(dx, dy));
}
#endif

// The Scharr gradients (x, y) of `image` at rows [y0, y1) and columns
// [x0, x1), written to the same pixels of `derivative`. The same sums, in the
// same 16-bit integers, as the image library's pyramid builder: vertical
// [3 10 3] smoothing and [-1 0 1] difference first, then the horizontal
// difference of the smoothed rows and [3 10 3] smoothing of the differences,
// with one mirrored row or column beyond each edge. Integer arithmetic, so
// any region gives exactly the values of the whole-image filter.
void scharrRegion(const cv::Mat &image, cv::Mat &derivative, int x0, int y0, int x1, int y1) {
  const int rows = image.rows, cols = image.cols;
  std::int16_t smooth[kTile + 2], difference[kTile + 2];
  const int width = x1 - x0;
  ORVANDEL_CHECK(width >= 1 && width <= kTile);
  const bool inside = x0 >= 1 && x1 + 1 <= cols;
  for (int y = y0; y < y1; ++y) {
    const std::uint8_t *above = image.ptr<std::uint8_t>(mirror(y - 1, rows));
    const std::uint8_t *row = image.ptr<std::uint8_t>(y);
    const std::uint8_t *below = image.ptr<std::uint8_t>(mirror(y + 1, rows));
#ifdef __SSE2__
    // A whole tile away from the left and right edges, eight pixels at once.
    // The 16-byte loads reach at most 7 pixels past the tile's right
    // neighbour, inside the level's border (at least a flow window wide).
    if (inside && width == kTile) {
      std::int16_t *out = derivative.ptr<std::int16_t>(y) + 2 * x0;
      scharrEight(above + x0 - 1, row + x0 - 1, below + x0 - 1, out);
      continue;
    }
#endif
    if (inside) {
      for (int i = 0; i < width + 2; ++i) {
        const int c = x0 - 1 + i;
        smooth[i] = static_cast<std::int16_t>((above[c] + below[c]) * 3 + row[c] * 10);
        difference[i] = static_cast<std::int16_t>(below[c] - above[c]);
      }
    } else {
      for (int i = 0; i < width + 2; ++i) {
        const int c = mirror(x0 - 1 + i, cols);
        smooth[i] = static_cast<std::int16_t>((above[c] + below[c]) * 3 + row[c] * 10);
        difference[i] = static_cast<std::int16_t>(below[c] - above[c]);
      }
    }
    std::int16_t *out = derivative.ptr<std::int16_t>(y) + 2 * x0;
    for (int i = 0; i < width; ++i) {
      out[2 * i] = static_cast<std::int16_t>(smooth[i + 2] - smooth[i]);
      out[2 * i + 1] = static_cast<std::int16_t>((difference[i + 2] + difference[i]) * 3 +
                                                 difference[i + 1] * 10);
    }
  }
}

class CpuImagePyramid : public ImagePyramid {
 public:
  void uploadToAccelerator() final { util::fatal("TODO"); }
  void downloadFromAccelerator() final { util::fatal("TODO"); }

  std::vector<cv::Mat> &levels() final {
    for (std::size_t level = 0; level < images_.size(); ++level) {
      const cv::Mat &image = images_[level];
      fillTiles(level, 0, 0, image.cols - 1, image.rows - 1);
    }
    return levels_;
  }

  std::vector<cv::Mat> &partialLevels() final { return levels_; }

  void prepareFlowWindows(const std::vector<Feature::Point> &points, int window,
                          int maxLevel) final {
    const float half = static_cast<float>(window - 1) * 0.5f;
    const std::size_t levelCount =
        std::min(images_.size(), static_cast<std::size_t>(std::max(maxLevel, 0)) + 1);
    for (std::size_t level = 0; level < levelCount; ++level) {
      const cv::Mat &image = images_[level];
      // The flow scales the points and takes the window's corner like this;
      // it reads the window and one more row and column for interpolation.
      // One pixel more on each side costs little and leaves no doubt.
      const float scale = static_cast<float>(1.0 / (1 << level));
      for (const Feature::Point &p : points) {
        const float x = std::floor(p.x * scale - half), y = std::floor(p.y * scale - half);
        // Also false for non-finite points, which the flow does not track.
        const bool near = x > -window - 2.0f && x < image.cols + 1.0f && y > -window - 2.0f &&
                          y < image.rows + 1.0f;
        if (!near) continue;
        const int left = std::max(static_cast<int>(x) - 1, 0);
        const int top = std::max(static_cast<int>(y) - 1, 0);
        const int right = std::min(static_cast<int>(x) + window + 1, image.cols - 1);
        const int bottom = std::min(static_cast<int>(y) + window + 1, image.rows - 1);
        if (left > right || top > bottom) continue;
        fillTiles(level, left, top, right, bottom);
      }
    }
  }

  // Makes the levels of `image` with borders of `border` pixels (reflected
  // for the images, zero for the derivatives) and no derivative computed but
  // the coarsest level's. Buffers are kept unless the image size changes.
  void build(const cv::Mat &image, int border, int maxLevel) {
    cv::buildOpticalFlowPyramid(image, images_, cv::Size(border, border), maxLevel, false,
                                cv::BORDER_REFLECT_101, cv::BORDER_CONSTANT, true);
    const std::size_t count = images_.size();
    derivativeBuffers_.resize(count);
    done_.resize(count);
    tilesPerRow_.resize(count);
    levels_.resize(2 * count);
    for (std::size_t level = 0; level < count; ++level) {
      const cv::Mat &levelImage = images_[level];
      cv::Mat &buffer = derivativeBuffers_[level];
      const cv::Size whole(levelImage.cols + 2 * border, levelImage.rows + 2 * border);
      if (buffer.size() != whole || buffer.type() != CV_16SC2) {
        buffer.create(whole, CV_16SC2);
        // The border stays zero for good: tiles only ever write inside.
        buffer.setTo(cv::Scalar::all(0));
      }
      levels_[2 * level] = levelImage;
      levels_[2 * level + 1] = buffer(cv::Rect(border, border, levelImage.cols, levelImage.rows));
      tilesPerRow_[level] = (levelImage.cols + kTile - 1) / kTile;
      const int tileRows = (levelImage.rows + kTile - 1) / kTile;
      done_[level].assign(static_cast<std::size_t>(tilesPerRow_[level]) * tileRows, 0);
    }
    // Whole, for comparisons of pyramids (duplicate frames) that read it.
    const cv::Mat &coarsest = images_.back();
    fillTiles(count - 1, 0, 0, coarsest.cols - 1, coarsest.rows - 1);
  }

  // Level images converted to colour over the top-left corner (each smaller
  // level overwrites the corner of the ones before), the level-1 derivative
  // at the bottom-left with blue fixed at 127.
  static void toColorImage(std::vector<cv::Mat> levels, cv::Mat &output) {
    if (levels.empty()) return;
    ORVANDEL_CHECK(output.depth() == CV_8U && (output.channels() == 3 || output.channels() == 4));
    ORVANDEL_CHECK(output.cols >= levels[0].cols && output.rows >= levels[0].rows);
    output.setTo(cv::Scalar::all(0));
    const int outputChannels = output.channels();
    int derivativeCount = 0;
    for (const cv::Mat &level : levels) {
      const cv::Rect topLeft(0, 0, level.cols, level.rows);
      switch (level.channels()) {
        case 1: {
          cv::Mat region = output(topLeft);
          cv::cvtColor(level, region,
                       outputChannels == 4 ? cv::COLOR_GRAY2BGRA : cv::COLOR_GRAY2BGR);
          break;
        }
        case 2: {
          if (derivativeCount == 1) {
            std::vector<cv::Mat> derivatives;
            cv::split(level, derivatives);
            cv::Mat green, red;
            derivatives[0].convertTo(green, CV_8U, 0.09375, 127);
            derivatives[1].convertTo(red, CV_8U, 0.09375, 127);
            cv::Mat blue(level.size(), CV_8U, cv::Scalar(127));
            std::vector<cv::Mat> planes = {blue, green, red};
            if (outputChannels == 4) planes.emplace_back(level.size(), CV_8U, cv::Scalar(255));
            cv::Mat region =
                output(cv::Rect(0, levels[0].rows - level.rows, level.cols, level.rows));
            cv::merge(planes, region);
          }
          ++derivativeCount;
          break;
        }
        case 4:
          level.copyTo(output(topLeft));
          break;
        default:
          break;
      }
    }
  }

 private:
  // Computes the derivatives of the tiles of `level` that meet the pixel
  // rectangle [left, right] x [top, bottom] and are not computed yet.
  void fillTiles(std::size_t level, int left, int top, int right, int bottom) {
    const cv::Mat &image = images_[level];
    cv::Mat &derivative = levels_[2 * level + 1];
    std::vector<std::uint8_t> &done = done_[level];
    const int perRow = tilesPerRow_[level];
    for (int ty = top / kTile; ty <= bottom / kTile; ++ty) {
      for (int tx = left / kTile; tx <= right / kTile; ++tx) {
        std::uint8_t &flag = done[static_cast<std::size_t>(ty) * perRow + tx];
        if (flag) continue;
        const int x0 = tx * kTile, y0 = ty * kTile;
        scharrRegion(image, derivative, x0, y0, std::min(x0 + kTile, image.cols),
                     std::min(y0 + kTile, image.rows));
        flag = 1;
      }
    }
  }

  std::vector<cv::Mat> images_;                  // level images, bordered
  std::vector<cv::Mat> derivativeBuffers_;       // whole bordered derivative buffers
  std::vector<std::vector<std::uint8_t>> done_;  // per level and tile: computed
  std::vector<int> tilesPerRow_;
  std::vector<cv::Mat> levels_;  // images_ and derivative regions, interleaved
};

class CpuImagePyramidFactory : public ImagePyramid::Factory {
 public:
  explicit CpuImagePyramidFactory(const odometry::TrackerParameters &parameters)
      : parameters_(parameters),
        pool_([] { return std::make_unique<CpuImagePyramid>(); }, "CPU image pyramid", 0) {}

  std::shared_ptr<ImagePyramid> fromMat(const cv::Mat &image) final {
    std::shared_ptr<CpuImagePyramid> pyramid = pool_.acquire();
    // Rebuilt in place: the level matrices keep their buffers unless the
    // image size changes.
    pyramid->build(image, parameters_.opticalFlowWindow, parameters_.pyramidLevels);
    return pyramid;
  }

  void toColorImage(ImagePyramid &pyramid, cv::Mat &output) final {
    CpuImagePyramid::toColorImage(pyramid.levels(), output);
  }

 private:
  const odometry::TrackerParameters &parameters_;
  util::Allocator<CpuImagePyramid> pool_;
};

class SubPixelAdjusterImplementation : public SubPixelAdjuster {
 public:
  explicit SubPixelAdjusterImplementation(const odometry::TrackerParameters &parameters)
      : parameters_(parameters) {}

  void adjust(const cv::Mat &image, std::vector<Feature::Point> &points) final {
    if (points.empty()) return;
    before_ = points;
    const int half = parameters_.subPixelWindow;
    cv::Mat corners = pointsAsMat(points);
    cv::cornerSubPix(image, corners, cv::Size(half, half), cv::Size(-1, -1),
                     cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS,
                                      parameters_.subPixelIterations, parameters_.subPixelEpsilon));
    for (size_t i = 0; i < points.size(); ++i) {
      const Feature::Point &p = points[i];
      // Written so that a non-finite result also counts as outside.
      const bool inside = p.x >= 0 && p.x < image.cols && p.y >= 0 && p.y < image.rows;
      if (!inside) points[i] = before_[i];
    }
  }

 private:
  const odometry::TrackerParameters &parameters_;
  std::vector<Feature::Point> before_;
};

}  // namespace

std::unique_ptr<ImagePyramid::Factory> ImagePyramid::Factory::build(
    const odometry::TrackerParameters &parameters) {
  return std::make_unique<CpuImagePyramidFactory>(parameters);
}

std::unique_ptr<SubPixelAdjuster> SubPixelAdjuster::build(
    const odometry::TrackerParameters &parameters) {
  return std::make_unique<SubPixelAdjusterImplementation>(parameters);
}

}  // namespace tracker
