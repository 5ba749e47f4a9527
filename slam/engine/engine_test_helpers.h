#ifndef ORVANDEL_SLAM_ENGINE_ENGINE_TEST_HELPERS_H_
#define ORVANDEL_SLAM_ENGINE_ENGINE_TEST_HELPERS_H_

// Frame sets as the odometry hands key frames to mapping, made from given
// images: stereo pairs of tracker images (the first optionally with a colour
// bitmap) and RGB-D images with their depth frame, aligned or from a depth
// camera of their own.

#include <Eigen/Core>
#include <list>
#include <memory>
#include <opencv2/core.hpp>
#include <vector>

#include "parameters/parameters.h"
#include "tracker/camera/camera.h"
#include "tracker/camera/frame.h"
#include "tracker/camera/frame_set.h"
#include "tracker/image/image.h"
#include "tracker/image/rgbd_image.h"
#include "util/bitmap.h"

namespace slam {
namespace engine_testing {

inline std::shared_ptr<const tracker::Camera> pinhole(double fx, double fy, double cx, double cy,
                                                      int width, int height) {
  tracker::CameraModelDefinition definition;
  definition.focalLengthX = fx;
  definition.focalLengthY = fy;
  definition.principalPointX = cx;
  definition.principalPointY = cy;
  return tracker::Camera::build(definition, width, height);
}

inline Eigen::Matrix4d translation(double x, double y, double z) {
  Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
  m.block<3, 1>(0, 3) = Eigen::Vector3d(x, y, z);
  return m;
}

inline cv::Mat filled(int width, int height, int type, double value) {
  return cv::Mat(height, width, type, cv::Scalar::all(value));
}

class FrameSetMaker {
 public:
  // Camera i sits where imuToCameras[i] says; camera 1 is the second stereo
  // camera or the separate depth camera.
  FrameSetMaker(std::vector<std::shared_ptr<const tracker::Camera>> cameras,
                std::vector<Eigen::Matrix4d> imuToCameras)
      : cameras(std::move(cameras)), imuToCameras(std::move(imuToCameras)) {}

  // Two grey tracker images; a non-empty colour image (CV_8UC3) becomes the
  // first image's colour bitmap.
  std::shared_ptr<tracker::FrameSet> stereo(const cv::Mat &left, const cv::Mat &right,
                                            const cv::Mat &colour = cv::Mat()) {
    std::shared_ptr<tracker::FrameSet> frameSet = frames({left, right});
    if (!factory) factory = tracker::Image::Factory::build(parameters);
    std::shared_ptr<tracker::Image> first =
        factory->makeImage(*frameSet->frames[0]->image, cameras[0], 0, imuToCameras);
    std::shared_ptr<tracker::Image> second =
        factory->makeImage(*frameSet->frames[1]->image, cameras[1], 1, imuToCameras);
    if (!colour.empty()) first->setColorBitmap(bitmapOf(colour));
    frameSet->images = {first, second};
    return frameSet;
  }

  // An RGB-D frame set: the grey image with a 16-bit depth image, aligned to
  // the image camera or, with `separateDepthCamera`, from camera 1.
  std::shared_ptr<tracker::FrameSet> rgbd(const cv::Mat &image, const cv::Mat &depth,
                                          double depthScale, bool separateDepthCamera) {
    std::shared_ptr<tracker::FrameSet> frameSet = frames({image, image});
    if (!rgbdFactory) rgbdFactory = tracker::Image::RGBDFactory::build(parameters, imuToCameras);
    cv::Mat depthCopy = depth.clone();
    std::shared_ptr<util::Bitmap> depthBitmap = util::Bitmap::createReference(depthCopy);
    auto images = rgbdFactory->makeImages(cameras[0], *frameSet->frames[0]->image,
                                          separateDepthCamera ? cameras[1] : nullptr, *depthBitmap,
                                          depthScale, imuToCameras);
    frameSet->images = {std::move(images.first), std::move(images.second)};
    return frameSet;
  }

  odometry::Parameters parameters;

 private:
  static std::shared_ptr<util::Bitmap> bitmapOf(const cv::Mat &mat) {
    cv::Mat copy = mat.clone();
    return util::Bitmap::createReference(copy);
  }

  std::shared_ptr<tracker::FrameSet> frames(const std::vector<cv::Mat> &images) {
    std::vector<orvandel::InputFrame> inputs;
    for (const cv::Mat &image : images) {
      pixels.push_back(image.clone());
      orvandel::InputFrame frame;
      frame.data = pixels.back().data;
      frame.width = image.cols;
      frame.height = image.rows;
      frame.colorFormat = orvandel::ColorFormat::GRAY;
      inputs.push_back(frame);
    }
    orvandel::InputFrameSet input;
    input.frames = inputs.data();
    input.frameCount = inputs.size();
    input.time = 1.0;
    auto frameSet = std::make_shared<tracker::FrameSet>();
    frameSet->setFromInputFrames(input, nullptr, -1);
    for (std::size_t i = 0; i < images.size(); ++i) frameSet->frames[i]->camera = cameras[i];
    auto config = tracker::FrameSetConfig::create();
    config->build(*frameSet, imuToCameras, {}, parameters);
    frameSet->config = std::move(config);
    return frameSet;
  }

  std::vector<std::shared_ptr<const tracker::Camera>> cameras;
  std::vector<Eigen::Matrix4d> imuToCameras;
  std::list<cv::Mat> pixels;  // the frames wrap these
  std::unique_ptr<tracker::Image::Factory> factory;
  std::unique_ptr<tracker::Image::RGBDFactory> rgbdFactory;
};

}  // namespace engine_testing
}  // namespace slam

#endif  // ORVANDEL_SLAM_ENGINE_ENGINE_TEST_HELPERS_H_
