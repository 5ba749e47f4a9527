#include "tracker/image/optical_flow.h"

#include <opencv2/video/tracking.hpp>

#include "parameters/parameters.h"
#include "tracker/image/image_pyramid.h"
#include "util/logging.h"

namespace tracker {
namespace {

class OpenCvOpticalFlow : public OpticalFlow {
 public:
  explicit OpenCvOpticalFlow(const odometry::TrackerParameters &parameters)
      : parameters_(&parameters) {
    ownParameters_ = parameters;
  }

  void track(ImagePyramid &previousPyramid, ImagePyramid &nextPyramid,
             const std::vector<Feature::Point> &previous, std::vector<Feature::Point> &next,
             std::vector<int> &statuses, bool useInitialFlow, int iterations) final {
    const odometry::TrackerParameters *chosen = parameters_;
    if (iterations >= 1) {
      ownParameters_.opticalFlowIterations = iterations;
      chosen = &ownParameters_;
    }
    // The flow reads the derivatives of the previous pyramid only.
    if (!previous.empty()) previousPyramid.completeDerivatives(chosen->pyramidLevels);
    const std::vector<cv::Mat> &previousLevels = previousPyramid.partialLevels();
    const std::vector<cv::Mat> &nextLevels = nextPyramid.partialLevels();
    ORVANDEL_CHECK(!nextLevels.empty() && !previousLevels.empty());
    const int width = nextLevels[0].cols;
    const int height = nextLevels[0].rows;

    statuses.assign(previous.size(), static_cast<int>(TrackStatus::FLOW));
    found_.assign(previous.size(), 0);
    if (previous.empty()) {
      next.clear();
      return;
    }
    // With initial flow the guesses must match the previous points one to
    // one; a list of another length would be read past its end.
    if (!useInitialFlow || next.size() != previous.size()) next.resize(previous.size());

    auto &previousMutable = const_cast<std::vector<Feature::Point> &>(previous);
    const cv::Mat previousMat = pointsAsMat(previousMutable);
    cv::Mat nextMat = pointsAsMat(next);
    const int window = chosen->opticalFlowWindow;
    // What cv::calcOpticalFlowPyrLK does, with the tracker object kept
    // instead of made anew on every call.
    if (!flow_) flow_ = cv::SparsePyrLKOpticalFlow::create();
    flow_->setWinSize(cv::Size(window, window));
    flow_->setMaxLevel(chosen->pyramidLevels);
    cv::TermCriteria criteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS,
                              chosen->opticalFlowIterations, chosen->opticalFlowEpsilon);
    // Set on every call, never only once: the library squares the stored
    // epsilon in place on each calc(), so criteria set once would tighten
    // from call to call (0.03 becomes 0 after a few calls).
    flow_->setTermCriteria(criteria);
    flow_->setFlags(useInitialFlow ? cv::OPTFLOW_USE_INITIAL_FLOW : 0);
    flow_->setMinEigThreshold(chosen->opticalFlowMinEigenvalue);
    // No error output: the library then skips a pass over every window that
    // only computes it, and positions and statuses stay the same.
    flow_->calc(previousLevels, nextLevels, previousMat, nextMat, found_, cv::noArray());

    for (size_t i = 0; i < previous.size(); ++i) {
      statuses[i] = static_cast<int>(found_[i] ? TrackStatus::TRACKED : TrackStatus::FLOW);
      const Feature::Point &p = next[i];
      // Written so that a non-finite position also counts as outside.
      const bool inside = p.x >= 0 && p.x < width && p.y >= 0 && p.y < height;
      if (!inside) statuses[i] = static_cast<int>(TrackStatus::FLOW_RANGE);
    }
  }

 private:
  cv::Ptr<cv::SparsePyrLKOpticalFlow> flow_;
  std::vector<unsigned char> found_;
  const odometry::TrackerParameters *parameters_;
  odometry::TrackerParameters ownParameters_;
};

}  // namespace

std::unique_ptr<OpticalFlow> OpticalFlow::build(const odometry::TrackerParameters &parameters) {
  return std::make_unique<OpenCvOpticalFlow>(parameters);
}

}  // namespace tracker
