/*
 * Wraps each image from the plain image factory so that feature detection and tracking go to a
 * host front end, while bitmaps, camera, visualization and flow still come from the inner image.
 * The factory owns the front end inside a FrontendState, and every image it makes keeps a raw
 * pointer to that state. track also uses that pointer to tell whether two images share a factory,
 * so the factory must outlive its images. Pixels reach the front end as packed rows, copied when
 * padded. Coordinates are converted between orvandel::PixelCoordinates and tracker points in both
 * directions, and found flags are turned into statuses.
 */
#include "tracker/image/frontend_image.h"

#include <stdexcept>
#include <string>

#include "tracker/image/depth_frame.h"
#include "util/bitmap.h"
#include "util/logging.h"

namespace tracker {
namespace {

// What the images of one front-end factory share: the front end, and the
// found flags it fills, kept from call to call.
struct FrontendState {
  const odometry::Parameters *parameters;
  std::unique_ptr<orvandel::Frontend> frontend;
  // Reused by every track call of the factory's images; the front end fills it.
  std::vector<bool> found;
};

class FrontendBase final : public CpuImage {
 public:
  FrontendBase(std::shared_ptr<Image> inner, int cameraIndex, std::shared_ptr<const Camera> camera,
               FrontendState &state)
      : inner_(std::move(inner)),
        innerCpu_(dynamic_cast<CpuImage &>(*inner_)),
        camera_(std::move(camera)),
        state_(&state) {
    // The size mirrors the inner image and the camera index comes from the caller, so the wrapper
    // can stand in for the inner image.
    width = inner_->width;
    height = inner_->height;
    this->cameraIndex = cameraIndex;
  }

  void detect(const std::vector<Point> &, int, std::size_t limit, std::vector<Point> &points,
              odometry::FrameVisualization *) override {
    // Existing points, radius and visualization are not passed on: the front end alone chooses the
    // features.
    const cv::Mat &pixels = packed(innerCpu_.getOpenCvMat(), packed_);
    coordinates_.clear();
    state_->frontend->detectFeatures(pixels.cols, pixels.rows, pixels.data, coordinates_);
    points.clear();
    for (const orvandel::PixelCoordinates &c : coordinates_) {
      // Keeps the front end's order and cuts at limit; a limit of 0 returns nothing.
      if (points.size() == limit) break;
      points.push_back({c.x, c.y});
    }
  }

  void track(Image &source, const std::vector<Point> &sourcePoints, std::vector<Point> &points,
             std::vector<int> &statuses, bool useInitialFlow, int) override {
    auto *previous = dynamic_cast<FrontendBase *>(&source);
    // Only an image from the same factory shares the front end's state, so a foreign or plain
    // image is rejected.
    if (!previous || previous->state_ != state_) {
      throw std::invalid_argument("A front-end image is tracked from an image of its own factory");
    }
    const cv::Mat &before = packed(previous->innerCpu_.getOpenCvMat(), previous->packed_);
    const cv::Mat &after = packed(innerCpu_.getOpenCvMat(), packed_);
    // Aborts when both sides are the same pixel buffer, as happens when an image is tracked from
    // itself.
    if (before.data == after.data) util::fatalCheck(165);
    previousCoordinates_.clear();
    for (const Point &p : sourcePoints) previousCoordinates_.push_back({p.x, p.y});
    coordinates_.clear();
    // The current points go in as trackedPoints, the starting positions the front end receives
    // along with useInitialFlow.
    for (const Point &p : points) coordinates_.push_back({p.x, p.y});
    std::vector<bool> &found = state_->found;
    state_->frontend->trackFeatures(before.cols, before.rows, before.data, after.data,
                                    previousCoordinates_, coordinates_, found, useInitialFlow);
    // The tracker reads one status and one point per track.
    if (found.size() != sourcePoints.size() || coordinates_.size() != sourcePoints.size()) {
      throw std::invalid_argument(
          "The host front end's trackFeatures returned " + std::to_string(found.size()) +
          " found flags and " + std::to_string(coordinates_.size()) + " tracked points for " +
          std::to_string(sourcePoints.size()) + " tracks; it must return one of each per track.");
    }
    points.clear();
    for (const orvandel::PixelCoordinates &c : coordinates_) points.push_back({c.x, c.y});
    // Every entry is overwritten below; for example, flags {true, false, true} give TRACKED, FLOW,
    // TRACKED.
    statuses.resize(found.size(), static_cast<int>(TrackStatus::FLOW));
    for (std::size_t i = 0; i < found.size(); ++i) {
      statuses[i] = static_cast<int>(found[i] ? TrackStatus::TRACKED : TrackStatus::FLOW);
    }
  }

  // The plain image under it follows points with the engine's flow (its
  // pyramid made on first use), from any image of the same plain factory.
  Image &flowImage() override { return *inner_; }

  // These images have no depth, so any depth query aborts.
  float getDepth(const Point &) const override { util::fatalCheck(116); }
  bool hasBitmap() const override { return true; }
  bool skipsFeaturePrediction() const override { return false; }
  bool supportsEpipolarCheck(float) const override { return true; }
  // Reports every pair of images as different.
  bool differsFrom(Image &) override { return true; }
  const util::Bitmap &getBitmap() const override { return inner_->getBitmap(); }
  std::shared_ptr<util::Bitmap> getSharedBitmap() const override {
    return inner_->getSharedBitmap();
  }
  std::shared_ptr<const Camera> getCamera() const override { return camera_; }
  std::shared_ptr<DepthFrame> getDepthFrame() const override { return nullptr; }
  void visualize(cv::Mat &output, int kind) override { inner_->visualize(output, kind); }
  const cv::Mat &getOpenCvMat() const override { return innerCpu_.getOpenCvMat(); }

 private:
  // The front end reads packed rows; a padded image is copied into `copy`.
  static const cv::Mat &packed(const cv::Mat &image, cv::Mat &copy) {
    // Continuous data is passed as is, with no copy. Otherwise the copy lives in this image's
    // buffer until its next packing.
    if (image.isContinuous()) return image;
    image.copyTo(copy);
    return copy;
  }

  std::shared_ptr<Image> inner_;
  CpuImage &innerCpu_;
  std::shared_ptr<const Camera> camera_;
  FrontendState *state_;
  cv::Mat packed_;
  std::vector<orvandel::PixelCoordinates> coordinates_;
  std::vector<orvandel::PixelCoordinates> previousCoordinates_;
};

class FrontendFactoryImplementation : public Image::FrontendFactory {
 public:
  FrontendFactoryImplementation(std::unique_ptr<orvandel::Frontend> frontend,
                                const odometry::Parameters &parameters)
      : factory_(Image::Factory::build(parameters)) {
    if (!frontend) throw std::invalid_argument("The front-end image factory needs a front end");
    // Only the address is kept, hence the rule that the parameters must outlive the factory.
    state_.parameters = &parameters;
    state_.frontend = std::move(frontend);
  }

  std::unique_ptr<Image> makeImage(util::Bitmap &bitmap, std::shared_ptr<const Camera> camera,
                                   int cameraIndex,
                                   const std::vector<Eigen::Matrix4d> &imuToCameras) override {
    std::shared_ptr<Image> inner = factory_->makeImage(bitmap, camera, cameraIndex, imuToCameras);
    // The camera that describes the pixels the front end sees: the
    // undistorted one when the plain factory undistorts.
    std::shared_ptr<const Camera> seen = inner->getCamera();
    // Every image gets the same state, which ties it to this factory's front end.
    return std::make_unique<FrontendBase>(std::move(inner), cameraIndex, std::move(seen), state_);
  }

 private:
  std::unique_ptr<Image::Factory> factory_;
  FrontendState state_;
};

}  // namespace

std::unique_ptr<Image::FrontendFactory> Image::FrontendFactory::build(
    std::unique_ptr<orvandel::Frontend> frontend, const odometry::Parameters &parameters) {
  return std::make_unique<FrontendFactoryImplementation>(std::move(frontend), parameters);
}

}  // namespace tracker
