#ifndef ORVANDEL_TRACKER_IMAGE_CORNER_REFINEMENT_H_
#define ORVANDEL_TRACKER_IMAGE_CORNER_REFINEMENT_H_

// Sub-pixel refinement of corner positions: each step solves for the point
// towards which the image gradients of a Gaussian-weighted window around the
// current estimate are orthogonal, and moves there, until a step is shorter
// than the tolerance or the step count is reached. The same computation, in
// the same order, as the image library's corner refinement (no dead zone),
// so the positions are equal to the last bit; its weights and window buffer
// are kept, not made anew on every call.

#include <cstddef>
#include <opencv2/core.hpp>
#include <vector>

#include "tracker/camera/track.h"
#include "tracker/image/corner_refinement_avx.h"

namespace tracker {

class CornerRefinement {
 public:
  static constexpr int kMaxHalfWindow = 1000;

  enum class Kernel {
    kPortable,  // one point after the other, any architecture
    kFastest,   // four points at a time where the processor has AVX, else kPortable
  };

  // A window of 2 `halfWindow` + 1 pixels; at most `maxIterations` steps
  // (clamped to 1..100); stops after a step shorter than `epsilon` pixels.
  // Throws std::invalid_argument unless 1 <= halfWindow <= kMaxHalfWindow.
  // Both kernels give equal positions.
  CornerRefinement(int halfWindow, int maxIterations, double epsilon,
                   Kernel kernel = Kernel::kFastest);

  // Refines the points in place on the 8-bit grey image, which must be at
  // least 2 halfWindow + 5 pixels in each direction (else it throws
  // std::invalid_argument). A point whose estimate
  // leaves the image stops there; one that would move further than the half
  // window keeps its position. Points outside the image are left as they are.
  void refine(const cv::Mat &image, std::vector<Feature::Point> &points);

 private:
  // One point's way from its start, a step at a time.
  struct Walk {
    Feature::Point start, estimate;
    int iteration = 0;
    std::size_t index = 0;  // in the refined list
  };

  Feature::Point refineOne(const cv::Mat &image, Feature::Point start);
  void refineInLanes(const cv::Mat &image, std::vector<Feature::Point> &points);
  // The sums of the window sampled into patch_.
  CornerSums sumsOfPatch();
  // Takes the step the sums give; false once the walk has ended.
  bool advance(Walk &walk, const CornerSums &sums, const cv::Mat &image) const;
  // Where the walk ended, or its start if it ran off.
  Feature::Point result(const Walk &walk) const;

  int half_;
  int maxIterations_;
  double squaredEpsilon_;
  bool lanes_;                  // refine four points at a time
  std::vector<float> weights_;  // the Gaussian window, row by row
  cv::Mat patch_;               // the window plus one pixel around, interpolated
  // One window row's terms per pixel: gradient products and their moments.
  std::vector<double> xx_, xy_, yy_, towardsX_, towardsY_;
  // Four points' patches, then interleaved as cornerSumsAvx takes them.
  cv::Mat lanePatch_[kCornerLanes];
  std::vector<float> lanePatches_;
  std::vector<double> laneWeights_;  // weights_ widened, as cornerSumsAvx takes them
};

}  // namespace tracker

#endif  // ORVANDEL_TRACKER_IMAGE_CORNER_REFINEMENT_H_
