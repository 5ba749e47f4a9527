#ifndef ORVANDEL_TRACKER_IMAGE_IMAGE_H_
#define ORVANDEL_TRACKER_IMAGE_IMAGE_H_

// The per-camera image object the feature trackers work on. Every kind of
// camera input is wrapped into this one interface, through which the trackers
// detect new features, track features into the image (from an earlier image
// or from the other camera of a stereo pair), read depth, compare images for
// duplicates and reach the pixels.

#include <Eigen/Core>
#include <cstddef>
#include <limits>
#include <memory>
#include <opencv2/core.hpp>
#include <utility>
#include <vector>

#include "tracker/camera/track.h"
#include "util/allocator.h"

namespace odometry {
struct Parameters;
struct FrameVisualization;
}  // namespace odometry
namespace util {
class Bitmap;
struct PointCloud;
}  // namespace util

namespace tracker {

class Camera;
class DepthFrame;

class Image {
 public:
  using Point = Feature::Point;
  // A detection limit that keeps every point.
  static constexpr std::size_t kNoLimit = std::numeric_limits<std::size_t>::max();

  // New feature positions away from `tracked`, at most `limit` of them: the
  // first `limit` points of the unlimited detection, equal to the last bit.
  // A caller that reads only a prefix of the points passes its length, so
  // that no work (sub-pixel refinement) is spent on the rest.
  virtual void detect(const std::vector<Point> &tracked, int radius, std::size_t limit,
                      std::vector<Point> &points, odometry::FrameVisualization *visualization) = 0;
  // Detection in two steps, for a caller that learns only while it goes on
  // how many of the points it reads: every point detect() gives, before
  // sub-pixel refinement, in the same order; refine() then refines any run of
  // them in place to the bits detect() gives them (each point is refined on
  // its own). Images that refine nothing after detecting keep both defaults.
  virtual void detectUnrefined(const std::vector<Point> &tracked, int radius,
                               std::vector<Point> &points,
                               odometry::FrameVisualization *visualization);
  virtual void refine(std::vector<Point> &points);
  // Tracks `sourcePoints` of `source` into this image; see OpticalFlow::track.
  virtual void track(Image &source, const std::vector<Point> &sourcePoints,
                     std::vector<Point> &points, std::vector<int> &statuses, bool useInitialFlow,
                     int iterations) = 0;
  // Tracking from this image will follow some of the points it was just
  // tracked from again (a stereo pair's first image: its points go into the
  // second image now and into the next first image later): what tracking
  // from it samples is kept for that. Saves work only; results are the same.
  // Image kinds whose tracking samples nothing of the source keep nothing.
  virtual void keepFlowWindows();
  // True when track() follows each point on its own: a point's result
  // depends on nothing else in the list, nor on which earlier calls tracked
  // which points, so a list tracked in consecutive parts gives the same bits.
  virtual bool tracksPointsApart() const;
  // The image whose track() follows points with the engine's own optical
  // flow on this image's pixels: this one, unless tracking into it goes
  // elsewhere (to a host front end, which tracks only from the previous
  // image into the current one). The flow images of two images of one
  // factory track between each other in any order and either way.
  virtual Image &flowImage();

  // Stereo depth from this image (first camera) and `secondary`; computed once.
  virtual void computeStereoDepth(Image &secondary);
  virtual bool hasDepth() const;
  virtual std::shared_ptr<util::PointCloud> getPointCloud();
  // Distance of the point seen at the pixel; -1 when there is no depth.
  virtual float getDepth(const Point &pixel) const = 0;
  virtual ~Image() = default;
  virtual bool hasBitmap() const = 0;
  virtual bool skipsFeaturePrediction() const = 0;
  virtual bool supportsEpipolarCheck(float threshold) const = 0;
  // False when the two images show the same picture.
  virtual bool differsFrom(Image &other) = 0;
  virtual const util::Bitmap &getBitmap() const = 0;
  virtual std::shared_ptr<util::Bitmap> getSharedBitmap() const;
  virtual std::shared_ptr<util::Bitmap> getColorBitmap() const;
  virtual void setColorBitmap(std::shared_ptr<util::Bitmap> bitmap);
  virtual std::shared_ptr<util::Bitmap> getSharedDepthBitmap() const;
  virtual double getDepthScale() const;
  virtual std::shared_ptr<const Camera> getCamera() const = 0;
  virtual std::shared_ptr<const Camera> getDepthCamera() const;
  virtual std::shared_ptr<DepthFrame> getDepthFrame() const = 0;
  // Debug drawing: 0 pyramid, 1 detector, 2 disparity, 3 depth.
  virtual void visualize(cv::Mat &output, int kind) = 0;

  int width = 0;
  int height = 0;
  int cameraIndex = 0;  // 0 for the first camera of a frame set, 1 for the second

  class Factory;
  class RGBDFactory;        // tracker/image/rgbd_image.h
  class FrontendFactory;    // tracker/image/frontend_image.h
  class PreTrackedFactory;  // tracker/image/pre_tracked_image.h

 protected:
  std::shared_ptr<util::Bitmap> colorBitmap_;
};

class CpuImage : public Image {
 public:
  virtual const cv::Mat &getOpenCvMat() const = 0;
};

class ImageWithDepthMap : public CpuImage {
 public:
  // What the images of one camera set-up share; one per factory.
  class SharedDataBase {
   public:
    SharedDataBase(const odometry::Parameters &parameters,
                   const std::vector<Eigen::Matrix4d> &imuToCameras);
    virtual ~SharedDataBase();
    // A pooled copy of the depth bitmap's pixels ("depth image").
    std::shared_ptr<util::Bitmap> copyDepthImage(const util::Bitmap &depth);

    const odometry::Parameters *parameters;
    std::vector<Eigen::Matrix4d> imuToCameras;
    Eigen::Matrix4d secondCameraTransform;  // first camera -> second camera
    Eigen::Matrix4d secondCameraTransformInverse;
    std::unique_ptr<util::Allocator<util::Bitmap>> depthImagePool;
    util::Allocator<DepthFrame> depthFramePool;
  };

  bool hasDepth() const override;
  std::shared_ptr<util::PointCloud> getPointCloud() override;
  float getDepth(const Point &pixel) const override;
  std::shared_ptr<util::Bitmap> getSharedDepthBitmap() const override;
  double getDepthScale() const override;
  std::shared_ptr<const Camera> getCamera() const override;
  std::shared_ptr<const Camera> getDepthCamera() const override;
  std::shared_ptr<DepthFrame> getDepthFrame() const override;
  void getPointAtImagePixel(int x, int y, float point[3]) const;
  float getPointAtDepthPixel(int x, int y, float point[3]) const;
  // Track operation of depth-derived secondary images: the points behind the
  // pixels, projected into the second camera.
  void projectToSecondCamera(const std::vector<Point> &sourcePoints, std::vector<Point> &projected,
                             std::vector<int> &statuses) const;

 protected:
  ImageWithDepthMap(int width, int height, int cameraIndex, std::shared_ptr<const Camera> camera,
                    std::shared_ptr<const Camera> depthCamera, double depthScale, bool aligned,
                    SharedDataBase &shared);
  // For an image that is reused: empty (no depth frame) until
  // attachDepthFrame(), which sets up what the constructor above does.
  explicit ImageWithDepthMap(SharedDataBase &shared) : shared_(&shared) {}
  void attachDepthFrame(int width, int height, int cameraIndex,
                        std::shared_ptr<const Camera> camera,
                        std::shared_ptr<const Camera> depthCamera, double depthScale, bool aligned);
  // Back to the empty state: the depth frame returns to its pool, the colour
  // bitmap is let go.
  void detachDepthFrame();

  std::shared_ptr<DepthFrame> depthFrame_;
  SharedDataBase *shared_;
};

// Every operation refuses a missing camera with std::invalid_argument. The
// first one sets the factory up; a single camera with undistortion and
// rectification both on is refused there, naming both keys.
class Image::Factory {
 public:
  // Images are reused: once its last holder lets go, an image drops its
  // pixels, pyramid, depth frame and colour bitmap at once (on the releasing
  // thread) and waits, empty, to be made anew. An image may outlive its
  // factory; then only its bitmaps and camera may still be read.
  virtual std::shared_ptr<Image> makeImage(util::Bitmap &bitmap,
                                           std::shared_ptr<const Camera> camera, int cameraIndex,
                                           const std::vector<Eigen::Matrix4d> &imuToCameras) = 0;
  // (first camera's image, second camera's image)
  virtual std::pair<std::shared_ptr<Image>, std::shared_ptr<Image>> makeStereoImages(
      util::Bitmap &first, util::Bitmap &second, std::shared_ptr<const Camera> firstCamera,
      std::shared_ptr<const Camera> secondCamera,
      const std::vector<Eigen::Matrix4d> &imuToCameras) = 0;
  // The grey, undistorted or rectified bitmap the tracker sees, and the camera
  // that describes it.
  virtual std::pair<std::shared_ptr<util::Bitmap>, std::shared_ptr<const Camera>> prepareBitmap(
      util::Bitmap &bitmap, std::shared_ptr<const Camera> camera, int cameraIndex,
      const std::vector<Eigen::Matrix4d> &imuToCameras) = 0;
  virtual ~Factory() = default;

  // The factory keeps a pointer to the parameters, which must outlive it.
  static std::unique_ptr<Factory> build(const odometry::Parameters &parameters);
  static std::unique_ptr<Factory> build(const odometry::Parameters &&) = delete;
};

}  // namespace tracker

#endif  // ORVANDEL_TRACKER_IMAGE_IMAGE_H_
