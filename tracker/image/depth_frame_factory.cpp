/*
 * Gives the first frame of a rectified stereo pair a depth frame built from the pair's disparity.
 * computeStereoDepth checks the pair, builds one StereoDisparity on first use, computes
 * disparities from both images, and takes a DepthFrame from a pool. It attaches that frame to the
 * first frame, then initializes it as aligned, with scale 1 and the first camera as both cameras.
 */
#include "parameters/parameters.h"
#include "tracker/camera/frame.h"
#include "tracker/image/depth_frame.h"
#include "tracker/image/stereo_disparity.h"
#include "util/allocator.h"
#include "util/bitmap.h"

namespace tracker {
namespace {

class DepthFrameFactoryImpl : public DepthFrameFactory {
 public:
  explicit DepthFrameFactoryImpl(const odometry::Parameters &parameters)
      : pool_([&parameters] { return DepthFrame::create(parameters); }, "depth frame", 0) {}

  void computeStereoDepth(std::vector<Frame *> frames) final {
    if (frames.size() < 2) return;
    Frame &first = *frames[0];
    const Frame &second = *frames[1];
    // An all-zero disparityToPoint matrix counts as an unrectified pair, and existing derived data
    // is never replaced.
    if (first.derivedData || !first.image || !second.image ||
        matrixIsConstant(first.disparityToPoint, 0.0)) {
      return;
    }
    // Built from the first pair seen, so later pairs reuse its size and matrix.
    if (!disparity_) {
      disparity_ = StereoDisparity::build(first.image->getWidth(), first.image->getHeight(),
                                          first.disparityToPoint);
    }
    std::shared_ptr<util::Bitmap> disparities =
        disparity_->computeDisparity(*first.image, *second.image);
    std::shared_ptr<DepthFrame> depthFrame = pool_.acquire();
    first.derivedData = depthFrame;
    const Eigen::Matrix4d firstImuToCamera = first.getImuToCamera();
    const Eigen::Matrix4d secondImuToCamera = second.getImuToCamera();
    depthFrame->initialize(first.image->getWidth(), first.image->getHeight(), 1.0, true,
                           first.camera, first.camera, &firstImuToCamera, &secondImuToCamera);
    depthFrame->setDepth(disparities, disparity_.get());
  }

 private:
  std::unique_ptr<StereoDisparity> disparity_;
  util::Allocator<DepthFrame> pool_;
};

}  // namespace

std::unique_ptr<DepthFrameFactory> DepthFrameFactory::build(
    const odometry::Parameters &parameters) {
  return std::make_unique<DepthFrameFactoryImpl>(parameters);
}

}  // namespace tracker
