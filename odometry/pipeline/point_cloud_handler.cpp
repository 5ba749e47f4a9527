/*
 * Implements PointCloudHandler: it selects and converts lidar sweeps, computes stereo depth for
 * frame sets and features, collects world points of stereo tracks and colours key-frame depth
 * clouds. One PointCloudHandlerImpl holds the parameters by reference together with reusable
 * scratch state: a debug cloud, a lidar point buffer, a frame list, a depth-frame factory built
 * when first needed, and the lidar models already warned about. Colours come from projecting each
 * point through a camera and sampling the image with readPixel. Results also go to the debug
 * receiver once one is connected.
 */
#include "odometry/pipeline/point_cloud_handler.h"

#include <Eigen/Geometry>
#include <array>
#include <cstdio>
#include <set>
#include <stdexcept>
#include <string>

#include "odometry/pipeline/lidar_cloud.h"
#include "odometry/pipeline/vio_adapter.h"
#include "odometry/visual_update/debug_api.h"
#include "odometry/visual_update/track_window.h"
#include "parameters/parameters.h"
#include "tracker/camera/camera.h"
#include "tracker/camera/frame.h"
#include "tracker/camera/frame_set.h"
#include "tracker/features/tracker_output.h"
#include "tracker/image/depth_frame.h"
#include "tracker/image/image.h"
#include "util/bitmap.h"
#include "util/logging.h"

namespace odometry {
namespace {

std::string missingLidarCalibration(int model) {
  char message[128];
  std::snprintf(message, sizeof(message),
                "Missing `imuToLidar` matrix (kind %d). Include it in `calibration.json`.", model);
  return message;
}

// Linear search of the configured lidar mounts. The first mount whose model matches wins, and the
// result is nullptr when none does.
const LidarMount *findMount(const Parameters &parameters, int model) {
  for (const LidarMount &mount : parameters.lidars) {
    if (mount.model == model) return &mount;
  }
  return nullptr;
}

// Pixel (x, y) of an 8-bit colour image as three bytes; black outside the
// image. Gray is repeated into all three; a fourth channel is ignored. With
// `swap` the first and third bytes change places.
std::array<std::uint8_t, 3> readPixel(const cv::Mat &image, int x, int y, bool swap) {
  const int channels = image.channels();
  // The channel count is checked before the bounds, so a 2-channel image is fatal even for a pixel
  // outside it.
  if (channels != 1 && channels != 3 && channels != 4) util::fatal("invalid number of channels");
  std::array<std::uint8_t, 3> rgb = {{0, 0, 0}};
  // Outside the image, or with a depth other than 8 bits, the pixel stays black.
  if (x < 0 || y < 0 || x >= image.cols || y >= image.rows || image.depth() != CV_8U) return rgb;
  const std::uint8_t *pixel = image.ptr<std::uint8_t>(y) + x * channels;
  if (channels == 1) {
    rgb = {{pixel[0], pixel[0], pixel[0]}};
  } else {
    rgb = {{pixel[0], pixel[1], pixel[2]}};
  }
  if (swap) std::swap(rgb[0], rgb[2]);
  return rgb;
}

// Appends one colour per point: the image pixel the point projects to through
// `camera` (coordinates truncated), black where it does not project. Three
// bytes for a colour image, one for a gray one.
void colourPoints(const std::vector<Eigen::Vector3f> &points, const tracker::Camera &camera,
                  const cv::Mat &image, bool swap, util::PointColors &colors) {
  colors.clear();
  for (const Eigen::Vector3f &p : points) {
    std::array<std::uint8_t, 3> rgb = {{0, 0, 0}};
    Eigen::Vector2d pixel;
    // An empty image, or a ray the camera cannot project, leaves the point black. A colour is
    // still appended, so colours stay index-aligned with points.
    if (!image.empty() && camera.rayToPixel(p.cast<double>(), pixel)) {
      rgb = readPixel(image, static_cast<int>(pixel.x()), static_cast<int>(pixel.y()), swap);
    }
    // The image's channel count decides the format, so a gray image stores only the first byte.
    if (image.channels() > 1) {
      colors.addRgb(rgb[0], rgb[1], rgb[2]);
    } else {
      colors.addGray(rgb[0]);
    }
  }
}

cv::Mat matOf(const std::shared_ptr<util::Bitmap> &bitmap) {
  return bitmap ? bitmap->getMat() : cv::Mat();
}

class PointCloudHandlerImpl : public PointCloudHandler {
 public:
  explicit PointCloudHandlerImpl(const Parameters &parameters) : parameters(parameters) {
    if (parameters.odometry.lidarColumnStride == 0) {
      throw std::invalid_argument("lidarColumnStride must be at least 1");
    }
  }

  void processLidar(const VioAdapter &adapter, LidarSampleList &samples, util::PointCloud &out,
                    unsigned frameNumber, double t, const Eigen::Matrix4d &worldToCamera) final {
    out.points.clear();
    out.normals.clear();
    out.colors.clear();
    if (t < 0.0) {
      // With no time given only the newest sweep is kept: of 3 queued, the first 2 are erased.
      if (samples.size() > 1) samples.erase(samples.begin(), samples.end() - 1);
    } else {
      std::size_t drop = 0;
      while (samples.size() - drop >= 2 && samples[drop]->endTime < t) ++drop;
      samples.erase(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(drop));
    }
    // Returning here keeps the selected sweep queued for a later call.
    if (samples.empty() || samples.front()->points.empty() || adapter.poseCount() == 0) return;
    const util::LidarSample &sample = *samples.front();
    const LidarMount *mount = findMount(parameters, sample.model);
    if (!mount) {
      // insert reports true only on a model's first miss, so the warning prints once per model
      // while every such sweep is still removed.
      if (warnedModels.insert(sample.model).second) {
        util::warn("%s\n", missingLidarCalibration(sample.model).c_str());
      }
      samples.erase(samples.begin());
      return;
    }
    prepareLidarCloud(sample, worldToCamera, out, *mount, adapter, parameters, lidarPoints);
    if (debugApi) {
      // The prepared cloud is sent with last argument 0, and the raw sweep view built into
      // debugCloud with 1.
      debugApi->addPointCloud(frameNumber, out, &out.colors, 0);
      rawLidarView(sample, t, worldToCamera, *mount, adapter, parameters, debugCloud);
      debugApi->addPointCloud(frameNumber, debugCloud, &debugCloud.colors, 1);
    }
    // The sweep is removed only after conversion, so a converted sweep is never processed twice.
    samples.erase(samples.begin());
  }

  void prepareDepth(tracker::FrameSet &frameSet) final {
    const TrackerParameters &t = parameters.tracker;
    if (!t.useRectification && !t.undistortImages) return;
    // A frame set holding both images computes depth on the first image against the second and
    // skips the frame-based path.
    if (frameSet.images[0] && frameSet.images[1]) {
      frameSet.images[0]->computeStereoDepth(*frameSet.images[1]);
      return;
    }
    frameSet.getFramesToTrack(frames);
    // The factory is built on first use and then reused across calls.
    if (!depthFrameFactory) depthFrameFactory = tracker::DepthFrameFactory::build(parameters);
    depthFrameFactory->computeStereoDepth(frames);
  }

  void addFeatureDepths(tracker::FrameSet &frameSet, const std::vector<tracker::Frame *> &frames,
                        tracker::TrackerOutput &trackerOutput) final {
    const TrackerParameters &t = parameters.tracker;
    if (!t.stereoFeatureDepth || frames.size() < 2) return;
    if (!t.useRectification && !t.undistortImages) return;
    prepareDepth(frameSet);
    const std::shared_ptr<tracker::DepthFrame> depth =
        frameSet.images[0] ? frameSet.images[0]->getDepthFrame() : frames.front()->derivedData;
    if (!depth || !depth->hasDepth()) return;
    for (tracker::Feature &feature : trackerOutput.features) {
      // Only features of camera 0 that still lack a depth (negative) are filled, and the others
      // keep their value.
      if (feature.cameras[0] != 0 || feature.depth >= 0.0f) continue;
      feature.depth = depth->getDepth(feature.points[0].x, feature.points[0].y);
    }
  }

  void collectTrackPoints(EKFVioAdapter &adapter, const TrackWindow &window,
                          const tracker::Camera &firstCamera,
                          const std::vector<tracker::Frame *> &frames, tracker::FrameSet &frameSet,
                          std::vector<PointFeature> &out) final {
    if (frames.empty()) throw std::out_of_range("invalid vector subscript");
    adapter.updateCameraPoses(frames);
    // W maps world coordinates into the first frame's camera, using the poses refreshed just
    // above.
    const Eigen::Matrix4d W = adapter.worldToCamera(frames.front()->getImuToCamera());
    out.clear();
    for (const auto &[trackId, observation] : window.frame(0).observations) {
      if (observation.cameraIndex != 0) continue;
      const Eigen::Vector2d &pixel = observation.views[0].pixel;
      Eigen::Vector3d ray, world;
      if (!firstCamera.pixelToRay(pixel, ray)) continue;
      if (!VioAdapter::trackPointInRange(adapter, trackId, parameters, true, world)) continue;
      if ((W * world.homogeneous()).head<3>().norm() == 0.0) continue;
      PointFeature point;
      point.id = trackId;
      point.kind = 1;
      point.pixelX = static_cast<float>(pixel.x());
      point.pixelY = static_cast<float>(pixel.y());
      point.position = world;
      out.push_back(point);
    }
    // The debug view reuses W, so its points are in the first camera's frame.
    if (debugApi) sendTrackPointView(frameSet, out, W);
  }

  void colorKeyFrameCloud(tracker::FrameSet &frameSet,
                          const std::vector<tracker::Frame *> &frames) final {
    if (!parameters.tracker.depthPointClouds) return;
    if (frames.empty()) throw std::out_of_range("invalid vector subscript");
    const tracker::Frame &first = *frames.front();
    std::shared_ptr<util::PointCloud> cloud;
    cv::Mat image;
    if (const std::shared_ptr<tracker::Image> &primary = frameSet.images[0]) {
      if (primary->hasDepth()) cloud = primary->getPointCloud();
      // For the key-frame cloud the shared bitmap is preferred over the colour bitmap, and bytes
      // are not swapped.
      image = primary->getSharedBitmap() ? matOf(primary->getSharedBitmap())
                                         : matOf(primary->getColorBitmap());
    } else if (first.derivedData && first.derivedData->hasDepth()) {
      cloud = first.derivedData->getPointCloud();
      image = matOf(first.image);
    }
    // Without a depth cloud the debug receiver still gets an empty cloud for this frame number.
    if (!cloud) {
      sendEmptyCloud(frameSet);
      return;
    }
    // Colours are written into the cloud's own colors, so every holder of the shared cloud sees
    // them.
    colourPoints(cloud->points, *first.camera, image, false, cloud->colors);
    if (debugApi) debugApi->addPointCloud(frameNumberOf(frameSet), *cloud, &cloud->colors, 0);
  }

  void connectDebugAPI(DebugAPI *api) final { debugApi = api; }

 private:
  static unsigned frameNumberOf(const tracker::FrameSet &frameSet) {
    return static_cast<unsigned>(frameSet.frameNumber);
  }

  void sendEmptyCloud(const tracker::FrameSet &frameSet) {
    if (!debugApi) return;
    debugCloud.points.clear();
    debugCloud.normals.clear();
    debugCloud.colors.clear();
    debugCloud.centroid.setZero();
    debugApi->addPointCloud(frameNumberOf(frameSet), debugCloud, nullptr, 0);
  }

  // The track points in the first camera, coloured from the first image (its
  // colour bitmap when it has one) with the first and third bytes swapped.
  void sendTrackPointView(const tracker::FrameSet &frameSet,
                          const std::vector<PointFeature> &points, const Eigen::Matrix4d &W) {
    debugCloud.points.clear();
    debugCloud.normals.clear();
    debugCloud.colors.clear();
    for (const PointFeature &p : points) {
      debugCloud.points.push_back((W * p.position.homogeneous()).head<3>().cast<float>());
    }
    const std::shared_ptr<tracker::Image> &primary = frameSet.images[0];
    // A frame set without a first image throws the same error as an out-of-range vector access.
    if (!primary) throw std::out_of_range("invalid vector subscript");
    // This is the reverse of colorKeyFrameCloud's preference: the colour bitmap comes first, then
    // the shared bitmap.
    const cv::Mat image = primary->getColorBitmap() ? matOf(primary->getColorBitmap())
                                                    : matOf(primary->getSharedBitmap());
    colourPoints(debugCloud.points, *primary->getCamera(), image, true, debugCloud.colors);
    debugApi->addPointCloud(frameNumberOf(frameSet), debugCloud, &debugCloud.colors, 0);
  }

  const Parameters &parameters;
  std::unique_ptr<tracker::DepthFrameFactory> depthFrameFactory;
  DebugAPI *debugApi = nullptr;
  util::PointCloud debugCloud;
  std::vector<SelectedLidarPoint> lidarPoints;
  std::vector<tracker::Frame *> frames;
  // Models whose missing calibration has already been reported.
  std::set<int> warnedModels;
};

}  // namespace

std::unique_ptr<PointCloudHandler> PointCloudHandler::create(const Parameters &parameters) {
  return std::make_unique<PointCloudHandlerImpl>(parameters);
}

void requireLidarCalibration(const Parameters &parameters, int model) {
  // Uses the same findMount and message as processLidar, so the input check and the processing
  // agree on which models are calibrated.
  if (!findMount(parameters, model)) throw std::invalid_argument(missingLidarCalibration(model));
}

}  // namespace odometry
