#ifndef ORVANDEL_TRACKER_IMAGE_DEPTH_FRAME_H_
#define ORVANDEL_TRACKER_IMAGE_DEPTH_FRAME_H_

// Turns the depth that belongs to one camera image into 3-D points in that
// camera's frame: single points or distances at pixels, and a subsampled
// point cloud with optional normals. The depth comes from a 16-bit depth image
// (possibly of a separate depth camera) or from the disparity image of a
// rectified stereo pair.

#include <Eigen/Core>
#include <memory>
#include <vector>

namespace odometry {
struct Parameters;
}
namespace util {
class Bitmap;
struct PointCloud;
}  // namespace util

namespace tracker {

class Camera;
class Frame;
class StereoDisparity;

class DepthFrame {
 public:
  virtual ~DepthFrame() = default;
  // Called before any other operation. `aligned`: the depth bitmap is
  // registered to the image camera (possibly at another resolution); else it
  // belongs to `depthCamera`, placed by the two IMU-to-camera matrices.
  virtual void initialize(int imageWidth, int imageHeight, double depthScale, bool aligned,
                          std::shared_ptr<const Camera> imageCamera,
                          std::shared_ptr<const Camera> depthCamera,
                          const Eigen::Matrix4d *imuToImageCamera,
                          const Eigen::Matrix4d *imuToDepthCamera) = 0;
  virtual void setDepth(std::shared_ptr<util::Bitmap> depth, const StereoDisparity *disparity) = 0;
  // Distance from the camera centre, or a negative value when unknown.
  virtual float getDepth(float x, float y) const = 0;
  // Squared distance of the point behind the pixel; -1 when there is none,
  // 0 when an unaligned search range cannot be projected.
  virtual float getPoint(float x, float y, double point[3]) const = 0;
  virtual std::shared_ptr<util::PointCloud> getPointCloud() = 0;
  virtual bool hasDepth() const = 0;
  virtual std::shared_ptr<const Camera> getCamera() const = 0;
  virtual std::shared_ptr<util::Bitmap> getSharedDepthBitmap() const = 0;
  virtual double getDepthScale() const = 0;
  virtual std::shared_ptr<const Camera> getDepthCamera() const = 0;
  virtual float getPointAtImagePixel(int x, int y, float point[3]) const = 0;
  virtual float getPointAtDepthPixel(int u, int v, float point[3]) const = 0;

  // A frame for the pools; `initialize` it before use.
  static std::unique_ptr<DepthFrame> create(const odometry::Parameters &parameters);
};

class DepthFrameFactory {
 public:
  virtual ~DepthFrameFactory() = default;
  // Attaches a disparity-based depth frame to the first frame of a rectified
  // stereo pair, once.
  virtual void computeStereoDepth(std::vector<Frame *> frames) = 0;

  static std::unique_ptr<DepthFrameFactory> build(const odometry::Parameters &parameters);
};

// True when every element of the matrix equals `value`.
bool matrixIsConstant(const Eigen::Matrix4d &matrix, double value);

}  // namespace tracker

#endif  // ORVANDEL_TRACKER_IMAGE_DEPTH_FRAME_H_
