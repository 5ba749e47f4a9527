#include "tracker/image/optical_flow.h"

#include <cmath>
#include <cstdint>

#include "parameters/parameters.h"
#include "tracker/image/image_pyramid.h"
#include "tracker/image/lucas_kanade.h"
#include "util/logging.h"

namespace tracker {
namespace {

// Pyramidal Lucas-Kanade flow of our own tracker, which gives the image
// library's results exactly without its per-call copies of the level lists.
// The class keeps the name it has in the settings' documentation.
class OpenCvOpticalFlow : public OpticalFlow {
 public:
  explicit OpenCvOpticalFlow(const odometry::TrackerParameters &parameters)
      : parameters_(parameters) {}

  void track(ImagePyramid &previousPyramid, ImagePyramid &nextPyramid,
             const std::vector<Feature::Point> &previous, std::vector<Feature::Point> &next,
             std::vector<int> &statuses, bool useInitialFlow, int iterations) final {
    LucasKanadeSettings settings;
    settings.window = parameters_.opticalFlowWindow;
    settings.maxLevel = parameters_.pyramidLevels;
    settings.iterations = iterations >= 1 ? iterations : parameters_.opticalFlowIterations;
    settings.epsilon = parameters_.opticalFlowEpsilon;
    settings.minEigenvalue = static_cast<float>(parameters_.opticalFlowMinEigenvalue);
    settings.useInitialFlow = useInitialFlow;
    // The flow reads the derivatives of the previous pyramid only.
    const std::vector<cv::Mat> &previousLevels =
        previous.empty() ? previousPyramid.partialLevels()
                         : previousPyramid.flowLevels(settings.maxLevel);
    const std::vector<cv::Mat> &nextLevels = nextPyramid.partialLevels();
    ORVANDEL_CHECK(!nextLevels.empty() && !previousLevels.empty());
    const int width = nextLevels[0].cols;
    const int height = nextLevels[0].rows;

    statuses.assign(previous.size(), static_cast<int>(TrackStatus::FLOW));
    if (previous.empty()) {
      next.clear();
      return;
    }
    // With initial flow the guesses must match the previous points one to
    // one; a list of another length would be read past its end.
    if (!useInitialFlow || next.size() != previous.size()) next.resize(previous.size());
    found_.resize(previous.size());
    WindowReuse reuse;
    reuse.pyramid = previousPyramid.generation();
    reuse.keep = reuse.pyramid == kept_;
    tracker_.track(previousLevels, nextLevels, settings, previous.data(), next.data(),
                   found_.data(), previous.size(), reuse);

    for (size_t i = 0; i < previous.size(); ++i) {
      const Feature::Point &p = next[i];
      const bool inside = p.x >= 0 && p.x < width && p.y >= 0 && p.y < height;
      TrackStatus status = found_[i] ? TrackStatus::TRACKED : TrackStatus::FLOW;
      // A non-finite position (from a non-finite point or guess) is no
      // position at all: not found, rather than found outside the image.
      if (!(std::isfinite(p.x) && std::isfinite(p.y))) {
        status = TrackStatus::FLOW;
      } else if (!inside) {
        status = TrackStatus::FLOW_RANGE;
      }
      statuses[i] = static_cast<int>(status);
    }
  }

  void keepWindowsOf(const ImagePyramid &pyramid) final { kept_ = pyramid.generation(); }

 private:
  const odometry::TrackerParameters &parameters_;
  LucasKanadeTracker tracker_;
  std::uint64_t kept_ = 0;  // contents whose windows are kept
  std::vector<unsigned char> found_;
};

}  // namespace

std::unique_ptr<OpticalFlow> OpticalFlow::build(const odometry::TrackerParameters &parameters) {
  return std::make_unique<OpenCvOpticalFlow>(parameters);
}

}  // namespace tracker
