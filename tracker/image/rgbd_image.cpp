/*
 * Builds the two tracker images of an RGB-D frame around one plain image made by the ordinary
 * image factory. The primary forwards detection, refinement, optical flow and duplicate checks to
 * that plain image and is given a copy of the depth. The secondary shares the same plain image
 * through a shared pointer and never detects: its points come only from tracking a primary, which
 * projects them into the second camera. Both images are built with the factory's one shared depth
 * data, passed by reference.
 */
#include "tracker/image/rgbd_image.h"

#include <stdexcept>

#include "tracker/image/depth_frame.h"
#include "util/bitmap.h"
#include "util/logging.h"

namespace tracker {
namespace {

// What both RGB-D images have: the plain image that holds the pixels, and the
// depth frame of ImageWithDepthMap. The pixels are shared by the primary and
// its secondary, so whichever of the two goes last frees them.
class RGBDBase : public ImageWithDepthMap {
 public:
  // The base is sized from inner before inner_ takes the pointer over, since base classes are
  // built before members. inner_ is declared before innerCpu_, so the reference is bound through
  // the pointer after the move; declaring them the other way round would bind it through an empty
  // pointer. The cast on a reference throws std::bad_cast when the plain image is not a CpuImage.
  RGBDBase(std::shared_ptr<Image> inner, int cameraIndex, std::shared_ptr<const Camera> camera,
           std::shared_ptr<const Camera> depthCamera, double depthScale, bool aligned,
           SharedDataBase &shared)
      : ImageWithDepthMap(inner->width, inner->height, cameraIndex, std::move(camera),
                          std::move(depthCamera), depthScale, aligned, shared),
        inner_(std::move(inner)),
        innerCpu_(dynamic_cast<CpuImage &>(*inner_)) {}

  bool hasBitmap() const override { return true; }
  bool skipsFeaturePrediction() const final { return false; }
  bool supportsEpipolarCheck(float) const final { return false; }
  const util::Bitmap &getBitmap() const final { return inner_->getBitmap(); }
  std::shared_ptr<util::Bitmap> getSharedBitmap() const final { return inner_->getSharedBitmap(); }
  void visualize(cv::Mat &output, int kind) final { inner_->visualize(output, kind); }
  // Reads through the CpuImage reference taken at construction, so no cast is made per call.
  const cv::Mat &getOpenCvMat() const final { return innerCpu_.getOpenCvMat(); }

  Image &inner() { return *inner_; }
  const std::shared_ptr<Image> &sharedInner() const { return inner_; }

 private:
  std::shared_ptr<Image> inner_;
  CpuImage &innerCpu_;
};

class RGBDPrimary final : public RGBDBase {
 public:
  using RGBDBase::RGBDBase;

  void detect(const std::vector<Point> &tracked, int radius, std::size_t limit,
              std::vector<Point> &points, odometry::FrameVisualization *visualization) override {
    inner().detect(tracked, radius, limit, points, visualization);
  }
  void detectUnrefined(const std::vector<Point> &tracked, int radius, std::vector<Point> &points,
                       odometry::FrameVisualization *visualization) override {
    inner().detectUnrefined(tracked, radius, points, visualization);
  }
  void refine(std::vector<Point> &points) override { inner().refine(points); }

  // Optical flow between the plain images of two RGB-D frames.
  void track(Image &source, const std::vector<Point> &sourcePoints, std::vector<Point> &points,
             std::vector<int> &statuses, bool useInitialFlow, int iterations) override {
    // Both sides must be primaries, so the flow runs between the two plain images and never sees
    // the depth.
    inner().track(primary(source).inner(), sourcePoints, points, statuses, useInitialFlow,
                  iterations);
  }

  // Only the plain images are compared, so two primaries over the same pixels count as equal.
  bool differsFrom(Image &other) override { return inner().differsFrom(primary(other).inner()); }

 private:
  // Unwraps the other image of a pair; a secondary or a plain image throws instead of being read
  // as a primary.
  static RGBDPrimary &primary(Image &other) {
    auto *image = dynamic_cast<RGBDPrimary *>(&other);
    if (!image)
      throw std::invalid_argument("An RGB-D image pairs only with an RGB-D primary image");
    return *image;
  }
};

class RGBDSecondary final : public RGBDBase {
 public:
  using RGBDBase::RGBDBase;

  void detect(const std::vector<Point> &, int, std::size_t, std::vector<Point> &,
              odometry::FrameVisualization *) override {
    // The secondary has no features of its own; its points come only from track.
    util::fatalCheck(82);
  }

  // The primary's points, carried into the second camera through the depth.
  void track(Image &source, const std::vector<Point> &sourcePoints, std::vector<Point> &points,
             std::vector<int> &statuses, bool, int) override {
    // Only a primary can project, so any other source throws; the primary fills points and
    // statuses through projectToSecondCamera.
    auto *primary = dynamic_cast<RGBDPrimary *>(&source);
    if (!primary) {
      throw std::invalid_argument("An RGB-D secondary image is tracked from its primary image");
    }
    primary->projectToSecondCamera(sourcePoints, points, statuses);
  }
  // Each point is carried through the depth at its own pixel.
  bool tracksPointsApart() const override { return true; }

  // No bitmap is reported, although getBitmap still returns the shared plain image's pixels.
  bool hasBitmap() const override { return false; }
  // Always true, so a secondary is never taken for a duplicate of another.
  bool differsFrom(Image &) override { return true; }
};

class RGBDFactoryImplementation : public Image::RGBDFactory {
 public:
  RGBDFactoryImplementation(const odometry::Parameters &parameters,
                            const std::vector<Eigen::Matrix4d> &imuToCameras)
      : factory_(Image::Factory::build(parameters)), shared_(parameters, imuToCameras) {}

  std::pair<std::unique_ptr<Image>, std::unique_ptr<Image>> makeImages(
      std::shared_ptr<const Camera> imageCamera, util::Bitmap &image,
      std::shared_ptr<const Camera> depthCamera, util::Bitmap &depth, double depthScale,
      const std::vector<Eigen::Matrix4d> &imuToCameras) override {
    // The plain image gets camera index 0 and all the IMU-to-camera transforms; it does the
    // detection and flow for the primary.
    std::shared_ptr<Image> inner = factory_->makeImage(image, imageCamera, 0, imuToCameras);
    // A null depth camera means the depth is aligned with the colour image, so the image camera
    // also serves as depth camera and second camera.
    const bool aligned = depthCamera == nullptr;
    const std::shared_ptr<const Camera> second = aligned ? imageCamera : depthCamera;
    auto primary =
        std::make_unique<RGBDPrimary>(inner, 0, imageCamera, second, depthScale, aligned, shared_);
    // The depth is set on the primary only, once it exists; the secondary, with scale 1.0, gets
    // its points from the primary's projection.
    primary->getDepthFrame()->setDepth(shared_.copyDepthImage(depth), nullptr);
    // The same inner pointer, so the pixels live until both images are gone; index 1 and the
    // second camera as both its camera and depth camera.
    auto secondary = std::make_unique<RGBDSecondary>(inner, 1, second, second, 1.0, true, shared_);
    return {std::move(primary), std::move(secondary)};
  }

 private:
  std::unique_ptr<Image::Factory> factory_;
  ImageWithDepthMap::SharedDataBase shared_;
};

}  // namespace

std::unique_ptr<Image::RGBDFactory> Image::RGBDFactory::build(
    const odometry::Parameters &parameters, const std::vector<Eigen::Matrix4d> &imuToCameras) {
  return std::make_unique<RGBDFactoryImplementation>(parameters, imuToCameras);
}

}  // namespace tracker
