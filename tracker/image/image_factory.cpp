#include <opencv2/imgproc.hpp>
#include <stdexcept>
#include <string>

#include "parameters/parameters.h"
#include "tracker/camera/camera.h"
#include "tracker/image/depth_frame.h"
#include "tracker/image/feature_detector.h"
#include "tracker/image/image.h"
#include "tracker/image/image_functions.h"
#include "tracker/image/image_pyramid.h"
#include "tracker/image/mirror_border.h"
#include "tracker/image/optical_flow.h"
#include "tracker/image/stereo_disparity.h"
#include "tracker/image/stereo_rectifier.h"
#include "tracker/image/undistorter.h"
#include "util/bitmap.h"
#include "util/logging.h"
#include "util/recycling_pool.h"
#include "util/stage_profile.h"

namespace tracker {
namespace {

// What the plain images of one camera set-up share.
struct ImageSharedData : public ImageWithDepthMap::SharedDataBase {
  ImageSharedData(int width, int height, const odometry::Parameters &parameters,
                  const std::vector<Eigen::Matrix4d> &imuToCameras)
      : SharedDataBase(parameters, imuToCameras),
        detector(FeatureDetector::build(width, height, parameters.tracker, nullptr, 0)),
        subPixelAdjuster(parameters.tracker.subPixelIterations > 0
                             ? SubPixelAdjuster::build(parameters.tracker)
                             : nullptr),
        pyramidFactory(ImagePyramid::Factory::build(parameters.tracker)),
        opticalFlow(OpticalFlow::build(parameters.tracker)) {}

  std::unique_ptr<FeatureDetector> detector;
  std::unique_ptr<SubPixelAdjuster> subPixelAdjuster;
  std::unique_ptr<ImagePyramid::Factory> pyramidFactory;
  std::unique_ptr<OpticalFlow> opticalFlow;
  std::unique_ptr<StereoDisparity> stereoDisparity;
};

// Reused through the factory's pool: made empty, set up by makeAnew() for
// each use and emptied by release() when its last holder lets go.
class ImageImplementation : public ImageWithDepthMap {
 public:
  explicit ImageImplementation(ImageSharedData &shared)
      : ImageWithDepthMap(shared), imageShared_(&shared) {}

  // The image over `bitmap`, as if made new.
  void makeAnew(std::shared_ptr<util::Bitmap> bitmap, std::shared_ptr<const Camera> camera,
                int cameraIndex) {
    attachDepthFrame(bitmap->getWidth(), bitmap->getHeight(), cameraIndex, camera, camera, 1.0,
                     true);
    grey_ = bitmap->getMat();
    bitmap_ = std::move(bitmap);
  }

  // Lets go of everything the use held, so that the pixels, the colour
  // bitmap and the pooled pyramid and depth frame are free as soon as the
  // image is released, not when it is next reused.
  void release() noexcept {
    // Level 0 may show this image's own pixels (see fromMat).
    if (pyramid_) pyramid_->releaseInput();
    pyramid_.reset();
    grey_.release();
    bitmap_.reset();
    detachDepthFrame();
  }

  void detect(const std::vector<Point> &tracked, int radius, std::size_t limit,
              std::vector<Point> &points, odometry::FrameVisualization *visualization) final {
    const util::ScopedStage stage(util::Stage::Detection);
    imageShared_->detector->detect(*this, points, tracked, radius, visualization);
    // Each point is refined on its own, so the kept prefix comes out as in
    // a refinement of the whole list.
    if (points.size() > limit) points.resize(limit);
    adjust(points);
  }

  void detectUnrefined(const std::vector<Point> &tracked, int radius, std::vector<Point> &points,
                       odometry::FrameVisualization *visualization) final {
    const util::ScopedStage stage(util::Stage::Detection);
    imageShared_->detector->detect(*this, points, tracked, radius, visualization);
  }

  void refine(std::vector<Point> &points) final {
    const util::ScopedStage stage(util::Stage::Detection);
    adjust(points);
  }

  void track(Image &source, const std::vector<Point> &sourcePoints, std::vector<Point> &points,
             std::vector<int> &statuses, bool useInitialFlow, int iterations) final {
    ImageImplementation &other = sameKind(source);
    const util::ScopedStage stage(util::Stage::OpticalFlow);
    imageShared_->opticalFlow->track(other.pyramid(), pyramid(), sourcePoints, points, statuses,
                                     useInitialFlow, iterations);
  }

  void keepFlowWindows() final { imageShared_->opticalFlow->keepWindowsOf(pyramid()); }

  // Lucas-Kanade flow follows every point alone; kept windows hold the bits
  // a new sampling gives.
  bool tracksPointsApart() const final { return true; }

  void computeStereoDepth(Image &secondary) final {
    const odometry::TrackerParameters &tracker = imageShared_->parameters->tracker;
    if (!tracker.useRectification && !tracker.undistortImages) util::fatalCheck(88);
    if (getSharedDepthBitmap()) return;  // computed once per image
    cv::Mat left = grey_;
    cv::Mat right = dynamic_cast<CpuImage &>(secondary).getOpenCvMat();
    const auto leftBitmap = util::Bitmap::createReference(left);
    const auto rightBitmap = util::Bitmap::createReference(right);
    std::shared_ptr<util::Bitmap> disparity =
        imageShared_->stereoDisparity->computeDisparity(*leftBitmap, *rightBitmap);
    depthFrame_->setDepth(std::move(disparity), imageShared_->stereoDisparity.get());
  }

  bool hasBitmap() const final { return true; }
  bool skipsFeaturePrediction() const final { return false; }
  bool supportsEpipolarCheck(float) const final { return true; }

  bool differsFrom(Image &other) final {
    ImageImplementation &image = sameKind(other);
    return pyramidsDiffer(image.pyramid().partialLevels(), pyramid().partialLevels(),
                          imageShared_->parameters->tracker.duplicateFrameTolerance);
  }

  const util::Bitmap &getBitmap() const final { return *bitmap_; }
  std::shared_ptr<util::Bitmap> getSharedBitmap() const final { return bitmap_; }
  double getDepthScale() const final { return Image::getDepthScale(); }
  const cv::Mat &getOpenCvMat() const final { return grey_; }

  void visualize(cv::Mat &output, int kind) final {
    const std::shared_ptr<util::Bitmap> depth = getSharedDepthBitmap();
    switch (kind) {
      case 0:
        if (pyramid_) imageShared_->pyramidFactory->toColorImage(*pyramid_, output);
        break;
      case 1:
        imageShared_->detector->visualize(output);
        break;
      case 2:
      case 3:
        if (depth) {
          const auto target = util::Bitmap::createReference(output);
          if (kind == 2) {
            imageShared_->stereoDisparity->visualizeDisparity(*depth, *target);
          } else {
            imageShared_->stereoDisparity->visualizeDepth(*depth, *target);
          }
        }
        break;
      default:
        break;
    }
  }

 private:
  // Tracking and comparison need two plain images of the same factory.
  ImageImplementation &sameKind(Image &other) const {
    auto *image = dynamic_cast<ImageImplementation *>(&other);
    if (!image || image->imageShared_ != imageShared_) {
      throw std::invalid_argument("Images of different kinds or factories cannot be compared");
    }
    return *image;
  }

  void adjust(std::vector<Point> &points) {
    if (imageShared_->subPixelAdjuster) imageShared_->subPixelAdjuster->adjust(grey_, points);
  }

  ImagePyramid &pyramid() {
    if (!pyramid_) {
      const util::ScopedStage stage(util::Stage::ImagePreparation);
      pyramid_ = imageShared_->pyramidFactory->fromMat(grey_);
    }
    return *pyramid_;
  }

  ImageSharedData *imageShared_;
  cv::Mat grey_;
  std::shared_ptr<ImagePyramid> pyramid_;
  std::shared_ptr<util::Bitmap> bitmap_;
};

class FactoryImplementation : public Image::Factory {
 public:
  explicit FactoryImplementation(const odometry::Parameters &parameters)
      : parameters_(&parameters) {}

  std::shared_ptr<Image> makeImage(util::Bitmap &bitmap, std::shared_ptr<const Camera> camera,
                                   int cameraIndex,
                                   const std::vector<Eigen::Matrix4d> &imuToCameras) final {
    requireCamera(camera, cameraIndex);
    if (!shared_) initialize(bitmap, camera, nullptr, imuToCameras);
    auto prepared = prepareWith(bitmap, camera, 0);
    return image(std::move(prepared.first), std::move(prepared.second), cameraIndex);
  }

  std::pair<std::shared_ptr<Image>, std::shared_ptr<Image>> makeStereoImages(
      util::Bitmap &first, util::Bitmap &second, std::shared_ptr<const Camera> firstCamera,
      std::shared_ptr<const Camera> secondCamera,
      const std::vector<Eigen::Matrix4d> &imuToCameras) final {
    requireCamera(firstCamera, 0);
    requireCamera(secondCamera, 1);
    if (!shared_) initialize(first, firstCamera, secondCamera, imuToCameras);
    auto preparedSecond = prepareWith(second, secondCamera, 1);
    std::shared_ptr<Image> secondImage =
        image(std::move(preparedSecond.first), std::move(preparedSecond.second), 1);
    auto preparedFirst = prepareWith(first, firstCamera, 0);
    std::shared_ptr<Image> firstImage =
        image(std::move(preparedFirst.first), std::move(preparedFirst.second), 0);
    return {std::move(firstImage), std::move(secondImage)};
  }

  std::pair<std::shared_ptr<util::Bitmap>, std::shared_ptr<const Camera>> prepareBitmap(
      util::Bitmap &bitmap, std::shared_ptr<const Camera> camera, int cameraIndex,
      const std::vector<Eigen::Matrix4d> &imuToCameras) final {
    requireCamera(camera, cameraIndex);
    if (!shared_) initialize(bitmap, camera, nullptr, imuToCameras);
    if (cameraIndex < 0 || cameraIndex > 1)
      throw std::out_of_range("invalid array<T, N> subscript");
    return prepareWith(bitmap, std::move(camera), cameraIndex);
  }

 private:
  std::shared_ptr<Image> image(std::shared_ptr<util::Bitmap> bitmap,
                               std::shared_ptr<const Camera> camera, int cameraIndex) {
    std::shared_ptr<ImageImplementation> image = imagePool_->acquire();
    image->makeAnew(std::move(bitmap), std::move(camera), cameraIndex);
    return image;
  }

  // Images carry their camera to the tracker, and the first one sets the
  // factory up from it.
  static void requireCamera(const std::shared_ptr<const Camera> &camera, int cameraIndex) {
    if (!camera) {
      throw std::invalid_argument("Image factory: no camera given for the image of camera " +
                                  std::to_string(cameraIndex));
    }
  }

  void initialize(const util::Bitmap &bitmap, const std::shared_ptr<const Camera> &camera,
                  const std::shared_ptr<const Camera> &secondCamera,
                  const std::vector<Eigen::Matrix4d> &imuToCameras) {
    const odometry::TrackerParameters &tracker = parameters_->tracker;
    const int width = bitmap.getWidth(), height = bitmap.getHeight();
    Eigen::Matrix4d disparityToPoint = Eigen::Matrix4d::Zero();
    if (secondCamera) {
      rectifier_ =
          StereoRectifier::build(width, height, camera->getModelDefinition(),
                                 secondCamera->getModelDefinition(), imuToCameras, *parameters_);
      const auto cameras = rectifier_->getCameras();
      for (int i = 0; i < 2; ++i) {
        undistorters_[i] = Undistorter::build(width, height, cameras[i], tracker);
      }
      disparityToPoint = rectifier_->getDisparityToPointMatrix();
    } else {
      undistorters_[0] =
          Undistorter::build(width, height, static_cast<float>(camera->getFocalLength()), tracker);
    }
    int trackedWidth = width, trackedHeight = height;
    if (undistorters_[0]) {
      undistorters_[0]->getTargetCamera()->getImageSize(trackedWidth, trackedHeight);
    }
    shared_ =
        std::make_unique<ImageSharedData>(trackedWidth, trackedHeight, *parameters_, imuToCameras);
    shared_->stereoDisparity =
        StereoDisparity::build(trackedWidth, trackedHeight, disparityToPoint);
    // Frames that no undistorter reads are copied into buffers with room for
    // the flow pyramid's border around them: with the border mirrored here,
    // the pyramid takes the frame as its first level instead of copying it
    // into a bordered buffer of its own. (The undistorters read packed rows.)
    frameBorder_ = !undistorters_[0] && !undistorters_[1] && tracker.opticalFlowWindow > 2
                       ? tracker.opticalFlowWindow
                       : 0;
    framePool_ = std::make_unique<util::Allocator<util::Bitmap>>(
        [trackedWidth, trackedHeight, border = frameBorder_] {
          if (border == 0) {
            return util::Bitmap::createWithType(trackedWidth, trackedHeight, 1,
                                                util::Bitmap::DataType::UINT8);
          }
          cv::Mat whole(trackedHeight + 2 * border, trackedWidth + 2 * border, CV_8UC1);
          cv::Mat frame = whole(cv::Rect(border, border, trackedWidth, trackedHeight));
          return util::Bitmap::createReference(frame);
        },
        "image frame buffer", 0);
    ImageSharedData *shared = shared_.get();
    imagePool_ = std::make_unique<util::RecyclingPool<ImageImplementation>>(
        [shared] { return std::make_unique<ImageImplementation>(*shared); },
        [](ImageImplementation &image) { image.release(); });
    convert_ = bitmap.getChannels() != 1 || !undistorters_[0];
    inputWidth_ = width;
    inputHeight_ = height;
  }

  // Everything the images share was sized for the first input; an input of
  // another shape would be read out of bounds or tracked as the wrong pixels.
  void checkInput(const util::Bitmap &bitmap) const {
    const int channels = bitmap.getChannels();
    if (bitmap.getWidth() != inputWidth_ || bitmap.getHeight() != inputHeight_) {
      throw std::invalid_argument("Input image of " + std::to_string(bitmap.getWidth()) + "x" +
                                  std::to_string(bitmap.getHeight()) +
                                  " differs from the first input image of " +
                                  std::to_string(inputWidth_) + "x" + std::to_string(inputHeight_));
    }
    if (bitmap.getMat().depth() != CV_8U) {
      throw std::invalid_argument("Input image must have 8-bit channels");
    }
    if (channels != 1 && channels != 3 && channels != 4) {
      throw std::invalid_argument("Input image has unsupported amount of channels");
    }
    if (!convert_ && channels != 1) {
      throw std::invalid_argument(
          "Input image has " + std::to_string(channels) +
          " channels but the first input image was gray; colour input must come from the start");
    }
  }

  std::pair<std::shared_ptr<util::Bitmap>, std::shared_ptr<const Camera>> prepareWith(
      util::Bitmap &bitmap, std::shared_ptr<const Camera> camera, int undistorterIndex) {
    const util::ScopedStage stage(util::Stage::ImagePreparation);
    checkInput(bitmap);
    Undistorter *undistorter = undistorters_[undistorterIndex].get();
    util::Bitmap *input = &bitmap;
    // Without an undistorter for this index (the second camera of a factory
    // set up by a single image) the input is copied too: the result must own
    // its pixels.
    if (convert_ || !undistorter) {
      scratch_ = framePool_->acquire();
      if (bitmap.getChannels() == 1) {
        bitmap.getMat().copyTo(scratch_->getMat());
      } else {
        cv::cvtColor(bitmap.getMat(), scratch_->getMat(), cv::COLOR_RGB2GRAY);
      }
      input = scratch_.get();
      // The border the pyramid would mirror into a copy of its own.
      if (frameBorder_ > 0) mirrorBorder(scratch_->getMat(), frameBorder_);
    }
    if (undistorter) {
      Undistorter::Result result = undistorter->undistort(*input, camera);
      return {result.bitmap, result.camera};
    }
    std::shared_ptr<util::Bitmap> buffer = std::move(scratch_);
    scratch_.reset();
    return {buffer, std::move(camera)};
  }

  std::unique_ptr<ImageSharedData> shared_;
  const odometry::Parameters *parameters_;
  std::unique_ptr<util::Allocator<util::Bitmap>> framePool_;
  std::shared_ptr<util::Bitmap> scratch_;
  int frameBorder_ = 0;
  bool convert_ = false;
  std::unique_ptr<Undistorter> undistorters_[2];
  std::unique_ptr<StereoRectifier> rectifier_;
  int inputWidth_ = 0, inputHeight_ = 0;
  // Last, so that it closes first: idle images, which point to shared_, go
  // before it. Images still held elsewhere are deleted when let go.
  std::unique_ptr<util::RecyclingPool<ImageImplementation>> imagePool_;
};

}  // namespace

std::unique_ptr<Image::Factory> Image::Factory::build(const odometry::Parameters &parameters) {
  return std::make_unique<FactoryImplementation>(parameters);
}

}  // namespace tracker
