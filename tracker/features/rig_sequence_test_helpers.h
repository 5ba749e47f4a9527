#ifndef ORVANDEL_TRACKER_FEATURES_RIG_SEQUENCE_TEST_HELPERS_H_
#define ORVANDEL_TRACKER_FEATURES_RIG_SEQUENCE_TEST_HELPERS_H_

// Frame sets of a rendered camera rig in motion, as the frame-set input fills
// them: every frame carries its own image (so the frames are tracking
// frames), the run's configuration is built from them and the overlapping
// frame pairs come from the configuration, as the tracker control finds them.
// Truth comes from the scene: a feature predictor that casts rays into the
// scene, and the projection of scene points through the true poses.

#include <Eigen/Geometry>
#include <functional>
#include <memory>
#include <stdexcept>
#include <vector>

#include "parameters/parameters.h"
#include "testing/scene_sequence.h"
#include "tracker/camera/camera.h"
#include "tracker/camera/frame.h"
#include "tracker/camera/frame_set.h"
#include "tracker/camera/frame_set_config.h"
#include "tracker/features/tracker.h"
#include "util/bitmap.h"

namespace tracker {
namespace test {

class RigRun {
 public:
  // One frame of the frame sets: the view of rig camera `rigCamera`, rendered
  // through `camera` (the rig camera's own model when empty).
  struct FrameLayout {
    int rigCamera = 0;
    std::shared_ptr<const Camera> camera;
    bool paired = false;
    int partner = -1;
  };

  explicit RigRun(const testing_support::SequenceOptions &options)
      : sequence(std::make_unique<testing_support::SyntheticSequence>(options)) {
    const auto &rig = sequence->rig();
    for (std::size_t c = 0; c < rig.cameras.size(); ++c) {
      frames.push_back({static_cast<int>(c), rig.cameras[c].camera});
    }
  }

  // Renders frame set i and fills a frame set from it; the images stay alive
  // as long as the run. Frame sets are made in order, from 0.
  std::shared_ptr<FrameSet> makeFrameSet(int i, const odometry::Parameters &parameters) {
    if (i != static_cast<int>(rendered.size())) throw std::logic_error("frame sets in order");
    const testing_support::SyntheticFrameSet truth = sequence->frameSet(i);
    const auto &rig = sequence->rig();
    std::vector<Eigen::Matrix4d> imuToCameras;
    auto frameSet = std::make_shared<FrameSet>();
    frameSet->resizeFrames(frames.size());
    frameSet->time = sequence->frameTime(i);
    frameSet->index = i;
    frameSet->frameNumber = i;
    Views views;
    for (std::size_t f = 0; f < frames.size(); ++f) {
      const FrameLayout &layout = frames[f];
      const Eigen::Matrix4d &imuToCamera = rig.cameras[layout.rigCamera].imuToCamera;
      imuToCameras.push_back(imuToCamera);
      const Eigen::Matrix4d cameraToWorld = truth.truth.cameraToWorld(imuToCamera);
      cv::Mat image = layout.camera == rig.cameras[layout.rigCamera].camera
                          ? truth.frames[layout.rigCamera].image
                          : sequence->renderer().render(*layout.camera, cameraToWorld).image;
      views.poses.push_back(cameraToWorld);
      views.images.push_back(image);
      Frame &frame = *frameSet->frames[f];
      frame.camera = layout.camera;
      frame.image = util::Bitmap::createReference(views.images.back());
      frame.setPaired(layout.paired);
      frame.setPartnerIndex(layout.partner);
    }
    rendered.push_back(std::move(views));
    if (fillImageSlots) fillImageSlots(i, *frameSet);
    config = FrameSetConfig::update(config, *frameSet, imuToCameras, {}, parameters);
    if (!overlaps) {
      // Once per run, as the tracker control does.
      overlaps = std::make_shared<std::vector<OverlapRect>>();
      std::vector<Frame *> toTrack;
      frameSet->getFramesToTrack(toTrack);
      std::vector<OverlappingFramePair> pairs;
      FrameSet::findOverlappingFramePairs(toTrack, pairs);
      for (const auto &pair : pairs) {
        overlaps->push_back({pair.i, pair.j, pair.x0, pair.y0, pair.x1, pair.y1});
      }
    }
    return frameSet;
  }

  // The image of frame f of frame set i.
  const cv::Mat &image(int i, int f) const { return rendered.at(i).images.at(f); }

  // Pixel of a world point in frame f of frame set i; false behind the camera
  // or outside its image.
  bool project(const Eigen::Vector3d &world, int i, int f, Eigen::Vector2d &pixel) const {
    const Eigen::Matrix4d worldToCamera = rendered.at(i).poses.at(f).inverse();
    const Eigen::Vector3d p = (worldToCamera * world.homogeneous()).head<3>();
    if (!(p.z() > 0.1) || !frames.at(f).camera->rayToPixel(p, pixel)) return false;
    int width = 0, height = 0;
    frames.at(f).camera->getImageSize(width, height);
    return pixel.x() >= 0 && pixel.y() >= 0 && pixel.x() < width && pixel.y() < height;
  }

  // The scene point seen through a (sub-pixel) position of frame f of frame
  // set i.
  bool unproject(const Feature::Point &pixel, int i, int f, Eigen::Vector3d &world) const {
    const Eigen::Matrix4d &cameraToWorld = rendered.at(i).poses.at(f);
    Eigen::Vector3d ray;
    if (!frames.at(f).camera->pixelToRay(Eigen::Vector2d(pixel.x, pixel.y), ray)) return false;
    testing_support::RayHit hit;
    const Eigen::Vector3d direction = (cameraToWorld.topLeftCorner<3, 3>() * ray).normalized();
    if (!sequence->scene().intersect(cameraToWorld.block<3, 1>(0, 3), direction, hit)) return false;
    world = hit.point;
    return true;
  }

  // Predicts from the truth: the scene point behind each source pixel,
  // projected into the target frame, plus `offset` pixels so that the flow or
  // matching has to find the point itself. The frame being tracked is the
  // last one made, or `currentFrameSet` when set. Where there is no truth
  // the input position is copied.
  FeaturePredictor truthPredictor(Eigen::Vector2d offset = Eigen::Vector2d(1.3, -0.9)) const {
    return [this, offset](const std::vector<Feature::Point> &points, const std::vector<int> &,
                          int sourceFrame, int targetFrame, int sourceTime, int targetTime,
                          std::vector<Feature::Point> &output) {
      const int current =
          currentFrameSet >= 0 ? currentFrameSet : static_cast<int>(rendered.size()) - 1;
      output = points;
      for (std::size_t k = 0; k < points.size(); ++k) {
        Eigen::Vector3d world;
        Eigen::Vector2d pixel;
        if (!unproject(points[k], current - sourceTime, sourceFrame, world) ||
            !project(world, current - targetTime, targetFrame, pixel)) {
          continue;
        }
        output[k] = {static_cast<float>(pixel.x() + offset.x()),
                     static_cast<float>(pixel.y() + offset.y())};
      }
    };
  }

  std::unique_ptr<testing_support::SyntheticSequence> sequence;
  std::vector<FrameLayout> frames;
  // The frame set the truth predictor predicts for; -1: the last one made.
  int currentFrameSet = -1;
  // Called before the configuration is built, to fill the image slots.
  std::function<void(int, FrameSet &)> fillImageSlots;
  std::shared_ptr<const FrameSetConfig> config;
  std::shared_ptr<std::vector<OverlapRect>> overlaps;

 private:
  struct Views {
    std::vector<Eigen::Matrix4d> poses;
    std::vector<cv::Mat> images;
  };
  std::vector<Views> rendered;
};

// Options of a rendered sequence that moves from its first frame on.
inline testing_support::SequenceOptions movingSequence(int frames, std::uint64_t seed = 3) {
  testing_support::SequenceOptions options;
  options.seed = seed;
  options.duration = (frames - 1) / 30.0;
  options.trajectory.restDuration = 0.0;
  options.trajectory.rampDuration = 0.3;
  return options;
}

}  // namespace test
}  // namespace tracker

#endif  // ORVANDEL_TRACKER_FEATURES_RIG_SEQUENCE_TEST_HELPERS_H_
