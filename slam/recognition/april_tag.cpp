/*
 * Finds known AprilTags in the images of the map's staging key frame and turns the valid ones into
 * landmark observations. process picks a mode, then detect fills a Detections map keyed by tag id
 * for one camera; stereo mode merges two such maps into `combined` and triangulates corner depths,
 * while depth mode reads corner depths from the depth image. Each entry of `combined` is then
 * refined by optimising a one-key-frame map held in `workMap`, with the tag's corners fixed, and
 * validated by corner reprojection. The detection maps, the work map and the slice are members
 * reused on every call, the pinhole intrinsics are cached per camera, and with no definition file
 * the first detected tag adds the single default marker.
 */
#include "slam/recognition/april_tag.h"

#include <cstdio>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "parameters/parameters.h"
#include "slam/features/two_view_triangulation.h"
#include "slam/files/april_tag_definitions.h"
#include "slam/map/frame_set_access.h"
#include "slam/map/map.h"
#include "slam/optimization/map_optimizer.h"
#include "slam/optimization/map_slice.h"
#include "slam/recognition/april_tag_detector.h"
#include "tracker/camera/camera.h"
#include "tracker/camera/frame_set.h"
#include "tracker/image/depth_frame.h"
#include "tracker/image/image.h"
#include "util/logging.h"

namespace slam {
namespace {

// One detection of a known tag in one camera.
struct TagDetection {
  // The tag id, which is also the landmark id in the map.
  std::int32_t landmark = 0;
  std::int32_t camera = 0;
  // The camera's coordinates into the tag's frame.
  util::SE3 pose;
  // Measurement coordinates of the camera's model, in the library's order.
  std::array<Eigen::Vector2f, 4> corners;
  bool hasCornerDepths = false;
  // Meaningful only when hasCornerDepths: stereo gives distances from camera 0's centre, a depth
  // image gives its value at each corner pixel.
  std::array<float, 4> cornerDepths = {};
  // Set in process by checkReprojection; only valid detections become landmark observations.
  bool valid = false;
};

using Detections = std::map<std::int32_t, TagDetection>;

std::string formatted(const char *format, const std::string &text) {
  char buffer[512];
  // Output longer than the 512-byte buffer is cut short.
  std::snprintf(buffer, sizeof(buffer), format, text.c_str());
  return buffer;
}

// Corner `index` of a tag of edge length `size` in the tag's frame.
Eigen::Vector3d tagCorner(int index, float size) {
  // Corners go round the square with y up: 0 top-left, 1 top-right, 2 bottom-right, 3 bottom-left.
  // For size 0.2, h = 0.1 and corner 1 is (0.1, 0.1, 0).
  const float h = size * 0.5f;
  switch (index) {
    case 0:
      return Eigen::Vector3d(-h, h, 0);
    case 1:
      return Eigen::Vector3d(h, h, 0);
    case 2:
      return Eigen::Vector3d(h, -h, 0);
    case 3:
      return Eigen::Vector3d(-h, -h, 0);
    default:
      util::fatal("AprilTag: invalid corner id: %d", index);
  }
}

// Pinhole intrinsics in pixels, as the detector's pose estimate takes them.
struct Intrinsics {
  double fx, fy, cx, cy;
};

class AprilTagImpl : public AprilTag {
 public:
  // Only a reference to parameters.slam is kept, so the Parameters object must outlive this
  // instance.
  AprilTagImpl(const odometry::Parameters &parameters, DebugPublisher *)
      : parameters(parameters.slam),
        useStereo(parameters.tracker.useStereo),
        optimizer(MapOptimizer::create(parameters, 0)) {
    // With AprilTags off the detector stays null, which makes process return at once; workMap is
    // never created.
    if (!this->parameters.useAprilTags) return;
    workMap = Map::create();
    readDefinitions();
    // A definition file's family takes precedence over the configured one.
    if (familyName.empty()) familyName = this->parameters.aprilTagFamily;
    detector = AprilTagDetector::create(familyName);
    if (!detector) {
      throw std::invalid_argument(formatted("Unrecognized tag family name: %s.", familyName));
    }
    // Without a file the first detection defines a tag of this size: refuse
    // a size that cannot be one now rather than at the first detection.
    if (markers.empty() && !(this->parameters.aprilTagSize > 0.0f)) {
      throw std::invalid_argument(
          formatted("Invalid aprilTagSize: %s", std::to_string(this->parameters.aprilTagSize)));
    }
  }

  void process(const tracker::FrameSet &frameSet, Map &map) override {
    if (!detector) return;
    switch (detectionMode(frameSet)) {
      case Mode::kMono:
        detect(frameSet, map, 0, combined);
        break;
      case Mode::kStereo:
        detectStereo(frameSet, map);
        break;
      case Mode::kDepth:
        detect(frameSet, map, 0, combined);
        addDepthImageDepths(frameSet, map);
        break;
    }
    // Every detection is refined against this key frame's odometry pose, so it must exist once
    // detection is done.
    KeyFrame *keyFrame = map.stagingKeyFrame();
    ORVANDEL_CHECK(keyFrame != nullptr);
    // markers.at cannot miss here, because detect only keeps ids found in markers.
    for (auto &[id, detection] : combined) {
      const AprilTagDefinition &definition = markers.at(id);
      const Camera &camera = map.camera(detection.camera);
      refineObservation(definition, detection, map, keyFrame->odometryPose);
      detection.valid = checkReprojection(definition, detection, *camera.model);
    }
    // Refinement and validation still run without useLandmarks, but nothing is written to the map.
    if (!parameters.useLandmarks) return;
    for (const auto &[id, detection] : combined) {
      if (!detection.valid) continue;
      const AprilTagDefinition &definition = markers.at(id);
      // A landmark is created once, at the definition's pose; later detections of the same id only
      // add observations.
      if (!map.hasLandmark(id)) {
        Landmark &landmark = map.addLandmark(id);
        landmark.pose = definition.tagToWorld;
        landmark.corners.clear();
        for (int i = 0; i < 4; ++i) {
          landmark.corners.push_back(definition.tagToWorld * tagCorner(i, definition.size));
        }
      }
      LandmarkObservation &observation = map.addLandmarkObservation(keyFrame->id, id);
      observation.pose = detection.pose;
      observation.camera = detection.camera;
      observation.hasCornerDepths = detection.hasCornerDepths;
      observation.corners.assign(detection.corners.begin(), detection.corners.end());
      // Cleared first so the list holds depths only when hasCornerDepths is set.
      observation.cornerDepths.clear();
      if (detection.hasCornerDepths) {
        observation.cornerDepths.assign(detection.cornerDepths.begin(),
                                        detection.cornerDepths.end());
      }
    }
  }

 private:
  enum class Mode { kMono, kStereo, kDepth };

  void readDefinitions() {
    const std::string &path = parameters.aprilTagPath;
    // With no file, markers stay empty and the first detection defines the tag.
    if (path.empty()) return;
    std::vector<AprilTagDefinition> definitions;
    readAprilTagDefinitions(path, definitions);
    if (definitions.empty()) {
      throw std::invalid_argument(formatted("AprilTag: 0 markers defined in %s!", path));
    }
    // The first definition fixes the family; any other family throws.
    familyName = definitions.front().family;
    for (const AprilTagDefinition &definition : definitions) {
      if (definition.family != familyName) {
        throw std::invalid_argument("All AprilTags must have the same family!");
      }
      // std::map::emplace keeps the first definition of a repeated id.
      markers.emplace(definition.id, definition);
    }
  }

  // Both cameras when there are two images with pixels (or, without images,
  // two frames to track); camera 0 with depth when the second image is a
  // depth image; else camera 0. A single frame to track is a single camera
  // whatever useStereo says.
  Mode detectionMode(const tracker::FrameSet &frameSet) {
    if (!useStereo) return Mode::kMono;
    const auto &primary = frameSet.images[0];
    const auto &secondary = frameSet.images[1];
    if (!primary) return frameCount(frameSet, frames) >= 2 ? Mode::kStereo : Mode::kMono;
    if (secondary && primary->hasBitmap() && secondary->hasBitmap()) return Mode::kStereo;
    if (secondary && !secondary->hasBitmap()) return Mode::kDepth;
    return Mode::kMono;
  }

  void detect(const tracker::FrameSet &frameSet, const Map &map, std::int32_t cameraIndex,
              Detections &out) {
    // Cleared so detections from an earlier frame set never carry over.
    out.clear();
    const std::shared_ptr<const tracker::Camera> trackerCamera =
        frameCamera(frameSet, static_cast<std::size_t>(cameraIndex), frames);
    const Camera &camera = map.camera(cameraIndex);
    const cv::Mat *image = frameGrayImage(frameSet, static_cast<std::size_t>(cameraIndex), frames);
    if (image == nullptr || !trackerCamera) return;
    // Intrinsics are read from the tracker camera once per camera index, then reused.
    if (intrinsics.count(cameraIndex) == 0) {
      const tracker::CameraModelDefinition model = trackerCamera->getModelDefinition();
      intrinsics[cameraIndex] = {model.focalLengthX, model.focalLengthY, model.principalPointX,
                                 model.principalPointY};
    }
    const Intrinsics &k = intrinsics[cameraIndex];
    // The camera's rotation (of a rectified camera) between the frame the
    // pose comes out in and the frame of the camera's rays.
    Eigen::Matrix4d q = Eigen::Matrix4d::Identity();
    // Transpose of the camera's rotation, passed through float precision, with zero translation.
    q.topLeftCorner<3, 3>() = trackerCamera->getRotation().transpose().cast<float>().cast<double>();
    const util::SE3 fromRays = util::SE3::fromMatrix(q);

    detector->detect(*image, imageDetections);
    for (const AprilTagImageDetection &found : imageDetections) {
      if (markers.empty()) {
        // Runs once: afterwards markers is non-empty. If aprilTagOriginId differs from the
        // detected id, this tag finds no marker and is skipped.
        addDefaultDefinition(parameters.aprilTagOriginId == -1 ? found.id
                                                               : parameters.aprilTagOriginId);
      }
      const auto marker = markers.find(found.id);
      if (marker == markers.end()) continue;
      // A repeated id in one image is dropped; the first sighting stays.
      if (out.count(found.id) != 0) {
        util::warn("Detected AprilTag with id=%d multiple times in the same image!\n", found.id);
        continue;
      }
      Eigen::Matrix3d rotation;
      Eigen::Vector3d translation;
      detector->estimatePose(found, marker->second.size, k.fx, k.fy, k.cx, k.cy, rotation,
                             translation);
      TagDetection detection;
      bool converted = true;
      // && stops converting at the first corner that fails, and any failure drops the whole
      // detection.
      for (int i = 0; i < 4; ++i) {
        converted = converted && camera.model->pixelToMeasurement(
                                     found.corners[static_cast<std::size_t>(i)].cast<float>(),
                                     detection.corners[static_cast<std::size_t>(i)]);
      }
      if (!converted) continue;
      detection.landmark = found.id;
      detection.camera = cameraIndex;
      // SE3(translation, rotation) takes tag coordinates into the ray frame; its inverse, then
      // fromRays, takes camera coordinates into the tag.
      detection.pose = util::SE3(translation, Eigen::Quaterniond(rotation)).inverse() * fromRays;
      out.emplace(found.id, detection);
    }
  }

  void detectStereo(const tracker::FrameSet &frameSet, const Map &map) {
    detect(frameSet, map, 0, first);
    // Each detect call clears its own output, so first and second hold only this frame set's
    // detections.
    detect(frameSet, map, 1, second);
    combined.clear();
    const Camera &camera0 = map.camera(0);
    const Camera &camera1 = map.camera(1);
    // Camera 1 in camera 0's frame: a point y of camera 1 is at R y + t.
    const util::SE3 secondInFirst = (camera1.pose * camera0.pose.inverse()).inverse();
    const Eigen::Matrix3d r = secondInFirst.rotationMatrix();
    // A tag seen by both cameras gets corner depths; camera 0's detection is kept, and emplace at
    // the end only adds ids that camera 0 missed.
    for (auto &[id, detection] : first) {
      const auto match = second.find(id);
      if (match != second.end()) {
        detection.hasCornerDepths = true;
        for (std::size_t i = 0; i < 4; ++i) {
          Eigen::Vector3d ray0, ray1, point;
          if (!camera0.model->unprojectToRay(detection.corners[i], ray0) ||
              !camera1.model->unprojectToRay(match->second.corners[i], ray1) ||
              !triangulateTwoRays(ray0, ray1, r, secondInFirst.position, 0.0, 1e100, point)) {
            // If any corner fails to unproject or triangulate, the detection keeps no depths at
            // all.
            detection.hasCornerDepths = false;
            break;
          }
          detection.cornerDepths[i] = static_cast<float>(point.norm());
        }
      }
      combined.emplace(id, detection);
    }
    for (const auto &[id, detection] : second) combined.emplace(id, detection);
  }

  void addDepthImageDepths(const tracker::FrameSet &frameSet, const Map &map) {
    const std::shared_ptr<tracker::DepthFrame> depth = frameDepth(frameSet, frames);
    const Camera &camera = map.camera(0);
    for (auto &[id, detection] : combined) {
      // Without a depth frame, hasCornerDepths is false and the loop never touches the null
      // pointer.
      detection.hasCornerDepths = depth != nullptr;
      for (std::size_t i = 0; i < 4 && detection.hasCornerDepths; ++i) {
        Eigen::Vector2f pixel;
        const float value = camera.model->measurementToPixel(detection.corners[i], pixel)
                                ? depth->getDepth(pixel.x(), pixel.y())
                                : -1.0f;
        // −1 from a failed projection, zero, negative and NaN values all fail this test.
        if (!(value > 0.0f)) {
          detection.hasCornerDepths = false;
          break;
        }
        detection.cornerDepths[i] = value;
      }
    }
  }

  void addDefaultDefinition(std::int32_t id) {
    if (!(parameters.aprilTagSize > 0.0f)) {
      util::fatal("Invalid aprilTagSize: %f", static_cast<double>(parameters.aprilTagSize));
    }
    AprilTagDefinition definition;
    definition.id = id;
    definition.size = parameters.aprilTagSize;
    Eigen::Matrix4d tagToWorld = Eigen::Matrix4d::Identity();
    // Rows (1,0,0), (0,0,1), (0,−1,0): tag x goes to world x, tag y to world −z and the tag normal
    // to world y, so the tag stands in the world's x-z plane at the origin.
    tagToWorld.topLeftCorner<3, 3>() << 1, 0, 0, 0, 0, 1, 0, -1, 0;
    definition.tagToWorld = util::SE3::fromMatrix(tagToWorld);
    markers.emplace(id, definition);
  }

  // Solves the pose of a key frame that sees the tag's four corners (held
  // fixed where the definition puts them) at the detected corners, from the
  // detected pose, with the corner depths when known.
  void refineObservation(const AprilTagDefinition &definition, TagDetection &detection,
                         const Map &map, const util::SE3 &odometryPose) {
    // Rebuilt for every detection: all cameras copied, key frame 0 and map points 1 to 4 for
    // corners 0 to 3.
    workMap->clear();
    for (const Camera &camera : map.cameras()) workMap->addCamera(camera.id) = camera;
    const Camera &camera = map.camera(detection.camera);
    KeyFrame &keyFrame = workMap->addKeyFrame(0);
    // Initial guess: camera into tag, tag into world, composed with the camera's pose to give the
    // key frame's pose.
    keyFrame.mapPose = definition.tagToWorld * detection.pose * camera.pose;
    keyFrame.vioPrior = true;
    keyFrame.odometryPose = odometryPose;
    for (int i = 0; i < 4; ++i) {
      workMap->addMapPoint(i + 1).position = definition.tagToWorld * tagCorner(i, definition.size);
      MapPointObservation &observation = workMap->addObservation(0, i + 1);
      const Eigen::Vector2f &corner = detection.corners[static_cast<std::size_t>(i)];
      observation.keyPoints = {CameraKeyPoint{camera.id, corner.x(), corner.y()}};
      // The depth is written even without depths (then zero), but useDepth keeps it out of use.
      observation.depth = detection.cornerDepths[static_cast<std::size_t>(i)];
      observation.useDepth = detection.hasCornerDepths;
    }
    slice.assignFromMap(*workMap, nullptr);
    for (const MapSlice::Element &element : slice.elements) {
      // Every map point is constant, so only the key frame's pose is optimised.
      if (element.kind == MapSlice::kMapPoint) slice.constantElements.insert(element);
    }
    // When optimize returns 2 the detected pose is left as it was; otherwise the composition above
    // is inverted to bring the refined pose back into the tag's frame.
    if (optimizer->optimize(*workMap, &slice) == 2) return;
    detection.pose = definition.tagToWorld.inverse() * workMap->keyFrame(0, false).mapPose *
                     camera.pose.inverse();
  }

  // Every corner of the tag, seen from the detected pose, projects within
  // aprilTagMaxCornerError (normalised image units) of the detected corner.
  bool checkReprojection(const AprilTagDefinition &definition, const TagDetection &detection,
                         const Camera::Model &model) const {
    const util::SE3 tagToCamera = detection.pose.inverse();
    const float limit = static_cast<float>(parameters.aprilTagMaxCornerError);
    for (int i = 0; i < 4; ++i) {
      const Eigen::Vector3d p = tagToCamera * tagCorner(i, definition.size);
      Eigen::Vector2d corner;
      // The detected corner goes to normalised image coordinates; a corner that cannot be
      // unprojected makes the detection invalid.
      if (!model.unproject(detection.corners[static_cast<std::size_t>(i)], corner)) return false;
      const Eigen::Vector2f projected(static_cast<float>(p.x() / p.z()),
                                      static_cast<float>(p.y() / p.z()));
      // Squared distances avoid a square root: with a limit of 0.01, a corner more than 0.01 away
      // fails.
      if ((projected - corner.cast<float>()).squaredNorm() > limit * limit) return false;
    }
    return true;
  }

  const odometry::SlamParameters &parameters;
  const bool useStereo;
  std::unique_ptr<MapOptimizer> optimizer;
  std::unique_ptr<AprilTagDetector> detector;
  // Per-camera pinhole intrinsics, filled on first use in detect.
  std::map<std::int32_t, Intrinsics> intrinsics;
  std::string familyName;
  std::map<std::int32_t, AprilTagDefinition> markers;
  // Per-camera buffers for stereo; `combined` is the set that process refines and records.
  Detections first;
  Detections second;
  Detections combined;
  FrameBuffer frames;
  // Scratch map and slice reused for every refinement.
  std::unique_ptr<Map> workMap;
  MapSlice slice;
  std::vector<AprilTagImageDetection> imageDetections;
};

}  // namespace

// The instance is built even with AprilTags off; process then does nothing.
std::unique_ptr<AprilTag> AprilTag::create(const odometry::Parameters &parameters,
                                           DebugPublisher *debugPublisher) {
  return std::make_unique<AprilTagImpl>(parameters, debugPublisher);
}

}  // namespace slam
