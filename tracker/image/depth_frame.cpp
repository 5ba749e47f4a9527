/*
 * Answers depth and 3D point queries for an image frame from a 16-bit depth bitmap, or through a
 * StereoDisparity when one is set. Per frame, initialize stores the sizes, cameras and the
 * transform between the two camera frames and drops the previous depth, then setDepth attaches the
 * bitmap. For an aligned frame a pixel is mapped to the bitmap by scaling between the two sizes;
 * otherwise the image pixel's ray is walked across the depth image until it crosses the measured
 * surface. From the bitmap the point queries return the point's squared distance and -1 when a
 * pixel has no depth. getPointCloud caches a subsampled cloud with optional normals until the next
 * initialize.
 */
#include "tracker/image/depth_frame.h"

#include <Eigen/Dense>
#include <cmath>
#include <cstdint>
#include <stdexcept>

#include "parameters/parameters.h"
#include "tracker/camera/camera.h"
#include "tracker/image/stereo_disparity.h"
#include "util/bitmap.h"
#include "util/point_cloud.h"

namespace tracker {
namespace {

// Upper bound on the pixels visited along one ray in depthPointAlongRay, whatever the ray's
// projected length.
constexpr int kMaxRaySamples = 10000;
// The largest raw 16-bit depth value, which bounds an unaligned search.
constexpr double kMaxRawDepth = 32768.0;

// Applies a 4x4 homogeneous transform and divides by the fourth component.
Eigen::Vector3d transformPoint(const Eigen::Matrix4d &transform, const Eigen::Vector3d &point) {
  const Eigen::Vector4d h = transform * point.homogeneous();
  return h.head<3>() / h[3];
}

class DepthFrameImpl : public DepthFrame {
 public:
  // Keeps a pointer, not a copy, so the parameters must outlive the frame.
  explicit DepthFrameImpl(const odometry::Parameters &parameters) : parameters_(&parameters) {}

  void initialize(int imageWidth, int imageHeight, double depthScale, bool aligned,
                  std::shared_ptr<const Camera> imageCamera,
                  std::shared_ptr<const Camera> depthCamera, const Eigen::Matrix4d *first,
                  const Eigen::Matrix4d *second) final {
    width_ = imageWidth;
    height_ = imageHeight;
    depthScale_ = depthScale;
    aligned_ = aligned;
    imageCamera_ = std::move(imageCamera);
    depthCamera_ = std::move(depthCamera);
    cloudComputed_ = false;
    // The cloud object is reused and emptied in place, so anyone still holding the previous
    // frame's cloud sees it emptied too.
    if (cloud_) {
      cloud_->points.clear();
      cloud_->normals.clear();
      cloud_->colors.clear();
    }
    // Depth and disparity are dropped: setDepth must follow initialize for the frame to have
    // depth.
    depth_.reset();
    disparity_ = nullptr;
    imageToDepth_ = Eigen::Matrix4d::Identity();
    // Without both matrices the two camera frames are taken to be the same.
    if (first && second) imageToDepth_ = *second * first->inverse();
    depthToImage_ = imageToDepth_.inverse();
  }

  void setDepth(std::shared_ptr<util::Bitmap> depth, const StereoDisparity *disparity) final {
    // Depth values are read as 16-bit samples; any other pixel size would be
    // read past the end of its rows.
    if (depth && (depth->getChannels() != 1 || depth->getMat().elemSize1() != 2)) {
      throw std::invalid_argument("A depth image must have one 16-bit channel");
    }
    depth_ = std::move(depth);
    disparity_ = disparity;
  }

  float getDepth(float x, float y) const final {
    if (disparity_) {
      if (!depth_) return -1;
      return disparity_->getDepth(*depth_, x, y);
    }
    double point[3];
    const float squared = getPoint(x, y, point);
    // getPoint gives the squared distance, so its root is the distance; a negative miss is passed
    // on as it is.
    return squared < 0 ? squared : std::sqrt(squared);
  }

  float getPoint(float x, float y, double point[3]) const final {
    if (!aligned_) return depthPointAlongRay(x, y, point);
    // Written so that NaN also fails; the bounds keep the int conversion in range, and values
    // between -1 and 0 truncate to pixel 0.
    if (!(x > -1.0f && x < 1e9f && y > -1.0f && y < 1e9f)) return -1;
    const int X = static_cast<int>(x), Y = static_cast<int>(y);
    float p[3];
    float result;
    if (disparity_) {
      if (!depth_) return -1;
      result = disparity_->getPoint(*depth_, static_cast<float>(X), static_cast<float>(Y), p);
    } else {
      int u, v;
      imageToDepthPixel(X, Y, u, v);
      result = depthPointFromBitmap(u, v, X, Y, p);
    }
    // Widened from the float point the helpers fill.
    for (int i = 0; i < 3; ++i) point[i] = p[i];
    return result;
  }

  float getPointAtImagePixel(int x, int y, float point[3]) const final {
    if (disparity_) return depth_ ? disparity_->getPoint(*depth_, x, y, point) : -1;
    int u = x, v = y;
    // This and getPointAtDepthPixel read the bitmap at the pixel itself, without the ray walk,
    // even when the frame is not aligned; then both pixel pairs are the same.
    if (aligned_) imageToDepthPixel(x, y, u, v);
    return depthPointFromBitmap(u, v, x, y, point);
  }

  float getPointAtDepthPixel(int u, int v, float point[3]) const final {
    if (disparity_) return depth_ ? disparity_->getPoint(*depth_, u, v, point) : -1;
    int x = u, y = v;
    if (aligned_) depthToImagePixel(u, v, x, y);
    return depthPointFromBitmap(u, v, x, y, point);
  }

  std::shared_ptr<util::PointCloud> getPointCloud() final {
    // Built once per frame; initialize clears the flag.
    if (cloudComputed_) return cloud_;
    if (!cloud_) cloud_ = std::make_shared<util::PointCloud>();
    const odometry::TrackerParameters &tracker = parameters_->tracker;
    if (depth_) {
      // Any unsigned stride is a valid step: counted in 64 bits, one of 2^31
      // or more samples the first pixel and leaves the image.
      const std::int64_t step = tracker.stereoPointCloudStride;
      // Bounds are squared because getPointAtDepthPixel returns squared distances, e.g. a minimum
      // range of 0.2 gives 0.04; a negative miss fails near2 < e.
      const float near2 = tracker.pointCloudMinRange * tracker.pointCloudMinRange;
      const float far2 = tracker.stereoPointCloudMaxDepth * tracker.stereoPointCloudMaxDepth;
      const int depthWidth = depth_->getWidth(), depthHeight = depth_->getHeight();
      for (std::int64_t v = 0; v < depthHeight; v += step) {
        for (std::int64_t u = 0; u < depthWidth; u += step) {
          float p[3];
          const float e = getPointAtDepthPixel(static_cast<int>(u), static_cast<int>(v), p);
          // The negated form also drops NaN.
          if (!(near2 < e && e < far2)) continue;
          const Eigen::Vector3f point(p[0], p[1], p[2]);
          if (tracker.pointCloudNormalsEnabled) {
            Eigen::Vector3f normal;
            // A point without a normal is dropped as well, so with normals enabled normals[k]
            // belongs to points[k].
            if (!normalAt(u, v, point, normal)) continue;
            cloud_->normals.push_back(normal);
          }
          cloud_->points.push_back(point);
        }
      }
    }
    // Summed in double so that many float points add up with less rounding; an empty cloud gets a
    // zero centroid instead of a division by zero.
    Eigen::Vector3d sum = Eigen::Vector3d::Zero();
    for (const Eigen::Vector3f &point : cloud_->points) sum += point.cast<double>();
    cloud_->centroid =
        cloud_->points.empty()
            ? Eigen::Vector3f::Zero()
            : Eigen::Vector3f(sum.cast<float>() / static_cast<float>(cloud_->points.size()));
    cloudComputed_ = true;
    return cloud_;
  }

  bool hasDepth() const final { return depth_ != nullptr; }
  std::shared_ptr<const Camera> getCamera() const final { return imageCamera_; }
  std::shared_ptr<util::Bitmap> getSharedDepthBitmap() const final { return depth_; }
  double getDepthScale() const final { return depthScale_; }
  std::shared_ptr<const Camera> getDepthCamera() const final { return depthCamera_; }

 private:
  // Example: an image of 640x480 and a bitmap of 320x240 map x = 101 to 101 / 640 · 320 = 50.5,
  // truncated to 50. Equal sizes, or no bitmap, keep the pixel.
  void imageToDepthPixel(int x, int y, int &u, int &v) const {
    u = x;
    v = y;
    if (!depth_) return;
    const int depthWidth = depth_->getWidth(), depthHeight = depth_->getHeight();
    if (depthWidth == width_ && depthHeight == height_) return;
    u = static_cast<int>(static_cast<float>(x) / width_ * depthWidth);
    v = static_cast<int>(static_cast<float>(y) / height_ * depthHeight);
  }

  // The inverse scaling: u = 50 gives 640 · (50 / 320) = 100, so a round trip can land on a
  // neighbouring pixel.
  void depthToImagePixel(int u, int v, int &x, int &y) const {
    x = u;
    y = v;
    if (!depth_) return;
    const int depthWidth = depth_->getWidth(), depthHeight = depth_->getHeight();
    if (depthWidth == width_ && depthHeight == height_) return;
    x = static_cast<int>(width_ * (static_cast<float>(u) / depthWidth));
    y = static_cast<int>(height_ * (static_cast<float>(v) / depthHeight));
  }

  // The point seen at depth pixel (u, v), unprojected through camera pixel
  // (x, y) of the depth camera, in the image camera's frame.
  float depthPointFromBitmap(int u, int v, int x, int y, float point[3]) const {
    if (!depth_ || !depthCamera_) return -1;
    const float raw = depth_->getPixelU16(u, v, 1);
    // A raw value of zero means no measurement.
    if (raw <= 0) return -1;
    // Raw units times the scale, e.g. 1500 · 0.001 = 1.5.
    const float z = static_cast<float>(raw * depthScale_);
    Eigen::Vector3d ray;
    if (!depthCamera_->pixelToRay(Eigen::Vector2d(x, y), ray) || !(ray.z() > 0)) return -1;
    // The bitmap holds depth along the optical axis, so the ray is scaled until its z equals that
    // depth, not to a length of z.
    Eigen::Vector3d p = ray * (z / ray.z());
    // Only an unaligned frame is moved into the image camera's frame.
    if (!aligned_) p = transformPoint(depthToImage_, p);
    for (int i = 0; i < 3; ++i) point[i] = static_cast<float>(p[i]);
    return point[0] * point[0] + point[1] * point[1] + point[2] * point[2];
  }

  // For a depth camera apart from the image camera: walks the image pixel's
  // ray as the depth camera sees it, from the nearest to the farthest possible
  // depth, until the ray passes the depth surface.
  float depthPointAlongRay(float x, float y, double output[3]) const {
    if (!depth_ || !imageCamera_ || !depthCamera_) return -1;
    Eigen::Vector3d r;
    if (!imageCamera_->pixelToRay(Eigen::Vector2d(x, y), r)) return -1;
    // The nearest depth worth searching: the larger of the triangulation and point-cloud minimums.
    const double near = std::max(
        static_cast<double>(static_cast<float>(parameters_->odometry.triangulationMinDistance)),
        static_cast<double>(parameters_->tracker.pointCloudMinRange));
    // The farthest: what the largest raw value can express at this scale (32.768 at a scale of
    // 0.001), or the triangulation maximum if that is smaller.
    const double far = static_cast<float>(
        std::min(kMaxRawDepth * depthScale_, parameters_->odometry.triangulationMaxDistance));
    Eigen::Vector2d nearPixel, farPixel;
    // The ray's near and far points, moved into the depth camera's frame, are projected into its
    // image; the walk follows the segment between them.
    if (!depthCamera_->rayToPixel(transformPoint(imageToDepth_, r * near), nearPixel) ||
        !depthCamera_->rayToPixel(transformPoint(imageToDepth_, r * far), farPixel)) {
      return 0;
    }
    // Floored so that a ray seen end-on, with both ends on one pixel, does not divide by zero.
    const double length = std::max((farPixel - nearPixel).norm(), 1e-6);
    const Eigen::Vector2d direction = (farPixel - nearPixel) / length;
    bool sampled = false, haveFirst = false;
    int previousX = 0, previousY = 0;
    Eigen::Vector3d c0 = Eigen::Vector3d::Zero();
    // About one sample per pixel of the segment, and at most kMaxRaySamples.
    for (int t = 0; t < length && t < kMaxRaySamples; ++t) {
      const Eigen::Vector2d position = nearPixel + t * direction;
      if (!depthCamera_->isValidPixel(position)) {
        // Samples before the segment enters the depth image are skipped; once it has entered,
        // leaving it ends the search with no point.
        if (sampled) return -1;
        continue;
      }
      const int X = static_cast<int>(position.x()), Y = static_cast<int>(position.y());
      // Several samples can truncate to the same pixel; each pixel is read once in a row.
      if (sampled && X == previousX && Y == previousY) continue;
      sampled = true;
      previousX = X;
      previousY = Y;
      const float raw = depth_->getPixelU16(X, Y, 1);
      if (raw <= 0) continue;
      const float z = static_cast<float>(raw * depthScale_);
      Eigen::Vector3d ray;
      if (!depthCamera_->pixelToRay(position, ray) || !(ray.z() > 0)) continue;
      const Eigen::Vector3d q = transformPoint(depthToImage_, ray * (z / ray.z()));
      // q × r keeps its direction while the measured points stay on one side of the image ray and
      // reverses once they cross it; the first valid sample fixes the reference direction.
      const Eigen::Vector3d c = q.cross(r);
      if (!haveFirst) {
        c0 = c;
        haveFirst = true;
        continue;
      }
      if (c.dot(c0) < 0) {
        // The answer is taken on the ray itself: r times q's component along r, the foot of the
        // perpendicular from q when r has unit length.
        const Eigen::Vector3d p = r * q.dot(r);
        for (int i = 0; i < 3; ++i) output[i] = p[i];
        return static_cast<float>(p.squaredNorm());
      }
    }
    return -1;
  }

  // Normal from the point's neighbourhood in the depth bitmap: the direction
  // of least spread, turned towards the camera.
  bool normalAt(int u, int v, const Eigen::Vector3f &point, Eigen::Vector3f &normal) const {
    const odometry::TrackerParameters &tracker = parameters_->tracker;
    const int radius = tracker.normalNeighbourhoodRadius;
    const float maxDistance = tracker.normalMaxNeighbourDistance;
    std::vector<Eigen::Vector3f> collection = {point};
    const int depthWidth = depth_->getWidth(), depthHeight = depth_->getHeight();
    for (int j = -radius; j <= radius; ++j) {
      for (int i = -radius; i <= radius; ++i) {
        // A disc of the given radius: radius 2 takes the 12 offsets with i² + j² ≤ 4 around the
        // centre.
        if ((i == 0 && j == 0) || i * i + j * j > radius * radius) continue;
        const int x = u + i, y = v + j;
        if (x < 0 || y < 0 || x >= depthWidth || y >= depthHeight) continue;
        float q[3];
        // Greater than zero rejects misses and NaN.
        if (!(getPointAtDepthPixel(x, y, q) > 0)) continue;
        const Eigen::Vector3f neighbour(q[0], q[1], q[2]);
        // Neighbours farther than maxDistance, such as those across a depth edge, are left out.
        if ((neighbour - point).norm() < maxDistance) collection.push_back(neighbour);
      }
    }
    // Five points at least, the centre included, before a spread is trusted to give a direction.
    if (collection.size() < 5) return false;
    Eigen::Vector3f mean = Eigen::Vector3f::Zero();
    for (const auto &p : collection) mean += p;
    mean /= static_cast<float>(collection.size());
    Eigen::Matrix3f scatter = Eigen::Matrix3f::Zero();
    for (const auto &p : collection) scatter += (p - mean) * (p - mean).transpose();
    // JacobiSVD sorts singular values in decreasing order, so column 2 of U is the direction of
    // least spread.
    Eigen::JacobiSVD<Eigen::Matrix3f> svd(scatter, Eigen::ComputeFullU);
    normal = svd.matrixU().col(2);
    // -point points from the surface to the camera origin.
    if (normal.dot(-point) < 0) normal = -normal;
    // Neighbours whose spread overflows single precision (some 1e19 m
    // apart) give a zero or NaN column: no direction, so no normal.
    const float length = normal.norm();
    if (!(length > 0 && std::isfinite(length))) return false;
    normal /= length;
    return true;
  }

  int width_ = 0, height_ = 0;
  double depthScale_ = 1.0;
  bool aligned_ = true;
  std::shared_ptr<const Camera> imageCamera_, depthCamera_;
  // imageToDepth_ moves points from the image camera's frame into the depth camera's, as
  // depthPointAlongRay uses it; depthToImage_ is its inverse.
  Eigen::Matrix4d imageToDepth_ = Eigen::Matrix4d::Identity();
  Eigen::Matrix4d depthToImage_ = Eigen::Matrix4d::Identity();
  const odometry::Parameters *parameters_;
  bool cloudComputed_ = false;
  std::shared_ptr<util::PointCloud> cloud_;
  std::shared_ptr<util::Bitmap> depth_;
  // Not owned; set with each setDepth and cleared by initialize.
  const StereoDisparity *disparity_ = nullptr;
};

}  // namespace

// Exact comparison of every entry, e.g. true for a zero matrix with value 0.
bool matrixIsConstant(const Eigen::Matrix4d &matrix, double value) {
  return (matrix.array() == value).all();
}

// Refuses a cloud stride below 1 here, once, rather than on every cloud scan.
std::unique_ptr<DepthFrame> DepthFrame::create(const odometry::Parameters &parameters) {
  // A step of 0 would never leave the first pixel of the cloud scan.
  if (parameters.tracker.stereoPointCloudStride < 1) {
    throw std::invalid_argument("stereoPointCloudStride must be at least 1");
  }
  return std::make_unique<DepthFrameImpl>(parameters);
}

}  // namespace tracker
