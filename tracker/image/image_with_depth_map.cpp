/*
 * Implements the depth-carrying image over a DepthFrame drawn from a pool in SharedDataBase. The
 * shared data also holds the imu-to-camera matrices, the first-to-second camera transform and a
 * lazily made pool for depth image copies. An image attaches a frame when constructed, handing it
 * the camera, the depth camera and pointers into the shared matrices. Its depth, point and camera
 * queries all forward to that frame. projectToSecondCamera carries points through the frame's 3D
 * points into the depth camera.
 */
#include <Eigen/Dense>
#include <stdexcept>
#include <utility>

#include "parameters/parameters.h"
#include "tracker/camera/camera.h"
#include "tracker/image/depth_frame.h"
#include "tracker/image/image.h"
#include "util/bitmap.h"
#include "util/point_cloud.h"

namespace tracker {

// Keeps the address of `parameters`, so the parameters must outlive the shared data. Depth frames
// are created from them on demand by the pool named "depth frame".
ImageWithDepthMap::SharedDataBase::SharedDataBase(const odometry::Parameters &parameters,
                                                  const std::vector<Eigen::Matrix4d> &imuToCameras)
    : parameters(&parameters),
      imuToCameras(imuToCameras),
      depthFramePool([&parameters] { return DepthFrame::create(parameters); }, "depth frame", 0) {
  secondCameraTransform = Eigen::Matrix4d::Identity();
  // imuToCameras[1] * imuToCameras[0]⁻¹ takes first-camera coordinates to the IMU frame, then into
  // the second camera. With fewer than two matrices the transform stays identity.
  if (imuToCameras.size() >= 2) secondCameraTransform = imuToCameras[1] * imuToCameras[0].inverse();
  secondCameraTransformInverse = secondCameraTransform.inverse();
}

ImageWithDepthMap::SharedDataBase::~SharedDataBase() = default;

std::shared_ptr<util::Bitmap> ImageWithDepthMap::SharedDataBase::copyDepthImage(
    const util::Bitmap &depth) {
  // The pool is sized from the first depth image copied. Later copies go into buffers of that
  // width, height, channel count and type.
  if (!depthImagePool) {
    const int width = depth.getWidth(), height = depth.getHeight();
    const int channels = depth.getChannels();
    const util::Bitmap::DataType type = depth.getDataType();
    depthImagePool = std::make_unique<util::Allocator<util::Bitmap>>(
        [=] { return util::Bitmap::createWithType(width, height, channels, type); }, "depth image",
        0);
  }
  std::shared_ptr<util::Bitmap> copy = depthImagePool->acquire();
  depth.getMat().copyTo(copy->getMat());
  return copy;
}

ImageWithDepthMap::ImageWithDepthMap(int width, int height, int cameraIndex,
                                     std::shared_ptr<const Camera> camera,
                                     std::shared_ptr<const Camera> depthCamera, double depthScale,
                                     bool aligned, SharedDataBase &shared)
    : shared_(&shared) {
  attachDepthFrame(width, height, cameraIndex, std::move(camera), std::move(depthCamera),
                   depthScale, aligned);
}

void ImageWithDepthMap::attachDepthFrame(int width, int height, int cameraIndex,
                                         std::shared_ptr<const Camera> camera,
                                         std::shared_ptr<const Camera> depthCamera,
                                         double depthScale, bool aligned) {
  this->width = width;
  this->height = height;
  this->cameraIndex = cameraIndex;
  const std::vector<Eigen::Matrix4d> &matrices = shared_->imuToCameras;
  // Refused before the pool is touched, because matrices[0] is read below.
  if (matrices.empty()) throw std::out_of_range("invalid vector subscript");
  depthFrame_ = shared_->depthFramePool.acquire();
  // Without a separate depth camera, depth is taken in the image's own camera.
  if (!depthCamera) depthCamera = camera;
  // The frame gets pointers into shared_->imuToCameras rather than copies; the second is null with
  // only one matrix.
  depthFrame_->initialize(width, height, depthScale, aligned, std::move(camera),
                          std::move(depthCamera), &matrices[0],
                          matrices.size() >= 2 ? &matrices[1] : nullptr);
}

void ImageWithDepthMap::detachDepthFrame() {
  depthFrame_.reset();
  colorBitmap_.reset();
  width = 0;
  height = 0;
  cameraIndex = 0;
}

bool ImageWithDepthMap::hasDepth() const { return depthFrame_->hasDepth(); }

std::shared_ptr<util::PointCloud> ImageWithDepthMap::getPointCloud() {
  return depthFrame_->getPointCloud();
}

float ImageWithDepthMap::getDepth(const Point &pixel) const {
  return depthFrame_->getDepth(pixel.x, pixel.y);
}

std::shared_ptr<util::Bitmap> ImageWithDepthMap::getSharedDepthBitmap() const {
  return depthFrame_->getSharedDepthBitmap();
}

double ImageWithDepthMap::getDepthScale() const { return depthFrame_->getDepthScale(); }

std::shared_ptr<const Camera> ImageWithDepthMap::getCamera() const {
  return depthFrame_->getCamera();
}

std::shared_ptr<const Camera> ImageWithDepthMap::getDepthCamera() const {
  return depthFrame_->getDepthCamera();
}

std::shared_ptr<DepthFrame> ImageWithDepthMap::getDepthFrame() const { return depthFrame_; }

void ImageWithDepthMap::getPointAtImagePixel(int x, int y, float point[3]) const {
  depthFrame_->getPointAtImagePixel(x, y, point);
}

float ImageWithDepthMap::getPointAtDepthPixel(int x, int y, float point[3]) const {
  return depthFrame_->getPointAtDepthPixel(x, y, point);
}

void ImageWithDepthMap::projectToSecondCamera(const std::vector<Point> &sourcePoints,
                                              std::vector<Point> &projected,
                                              std::vector<int> &statuses) const {
  projected.clear();
  statuses.clear();
  // The depth camera serves as the second camera in the projection.
  const std::shared_ptr<const Camera> secondCamera = depthFrame_->getDepthCamera();
  for (const Point &source : sourcePoints) {
    Point result = source;
    // Each point defaults to FLOW at its source position and becomes TRACKED only when the frame
    // has a 3D point for it and the second camera can project it.
    int status = static_cast<int>(TrackStatus::FLOW);
    double point[3];
    if (depthFrame_->getPoint(source.x, source.y, point) > 0) {
      const Eigen::Vector4d h =
          shared_->secondCameraTransform * Eigen::Vector4d(point[0], point[1], point[2], 1.0);
      Eigen::Vector2d pixel;
      // Divides by the homogeneous w before projecting the ray to a pixel.
      if (secondCamera && secondCamera->rayToPixel(h.head<3>() / h[3], pixel)) {
        result = {static_cast<float>(pixel.x()), static_cast<float>(pixel.y())};
        status = static_cast<int>(TrackStatus::TRACKED);
      }
    }
    projected.push_back(result);
    statuses.push_back(status);
  }
}

}  // namespace tracker
