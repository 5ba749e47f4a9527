#ifndef ORVANDEL_ODOMETRY_PIPELINE_CAMERA_MOTION_CHECK_H_
#define ORVANDEL_ODOMETRY_PIPELINE_CAMERA_MOTION_CHECK_H_

// Tells motions of the device apart by what its camera sees.
//
// A reference view holds features of one image whose world points are known.
// In a later image each candidate motion (the IMU's pose at that image's
// time) says where the features must appear. Each feature is followed by
// optical flow from the reference image into the later image, starting where
// the motion says, and kept only when the flow from where it ended leads back
// to where it started in the reference image. A feature found within the
// tolerance of where a motion says it appears supports that motion. The flow
// is always the engine's own (Image::flowImage), also where a host front end
// tracks the features: the reference may be several frames old and the flow
// goes back to it, while the host's tracker is asked only to follow the
// previous image into the current one.
//
// The flow reads the two images only. Where it finds a feature depends on
// the image, not on which motion is right: a motion that places the features
// where the image shows them is supported by the camera, and one that places
// them elsewhere while they are found where another motion says is refuted by
// it. When the camera cannot follow the features (the view changed too much)
// nothing is found, which supports no motion and refutes none. Features that
// come tracked from the host (images without pixels) were followed without
// the odometry's motion too: their tracks stand in for the flow.

#include <Eigen/Core>
#include <memory>
#include <vector>

#include "tracker/camera/track.h"

namespace tracker {
class Camera;
class Image;
class ImagePyramid;
class OpticalFlow;
}  // namespace tracker

namespace odometry {

struct TrackerParameters;

class CameraMotionCheck {
 public:
  // The parameters must outlive the object.
  explicit CameraMotionCheck(const TrackerParameters &parameters);
  ~CameraMotionCheck();

  // An image of the first camera: a frame set's tracker image, or, where
  // the frame set has none (frames tracked on their own pyramids), its
  // first frame's pyramid. Two views compare only when of the same kind.
  struct View {
    std::shared_ptr<tracker::Image> image;
    std::shared_ptr<tracker::ImagePyramid> pyramid;
    // The host tracked the features: they are found by their track ids.
    bool hostTracks = false;
    bool valid() const { return image || pyramid || hostTracks; }
  };

  // A pose of the IMU in the world: position and orientation quaternion
  // (w, x, y, z) mapping world into IMU coordinates, as the filter's.
  struct ImuPose {
    Eigen::Vector3d position = Eigen::Vector3d::Zero();
    Eigen::Vector4d orientation = Eigen::Vector4d(1, 0, 0, 0);
  };

  // The features of the reference view, in its first camera.
  struct Reference {
    View view;
    std::shared_ptr<const tracker::Camera> camera;
    Eigen::Matrix4d imuToCamera = Eigen::Matrix4d::Identity();
    double time = 0.0;
    std::vector<int> ids;
    std::vector<tracker::Feature::Point> pixels;
    std::vector<Eigen::Vector3d> worldPoints;
    bool valid() const { return view.valid() && camera && !pixels.empty(); }
  };

  // What the image shows of one motion.
  struct Support {
    // Reference features the motion places inside the image.
    int placed = 0;
    // Of those, features found where the motion says.
    int found = 0;
  };

  // The angle (radians) within which a feature found counts as where a
  // motion says: the flow's error, the error of the features' points seen
  // from a new place, and the drift of a second of inertial dead reckoning
  // stay well inside it, while motions a camera can tell apart differ by
  // several times it.
  static constexpr double kTolerance = 0.02;

  // Compares `count` motions (IMU poses at the time of `view`, seen by the
  // reference's camera) against `view`, a later view of the reference's
  // camera whose tracked features are `features`. `support` gets one entry
  // per motion.
  void compare(const Reference &reference, const View &view,
               const std::vector<tracker::Feature> &features, const ImuPose *poses, int count,
               Support *support);

 private:
  // Follows `from` of one view into the other (`to` holds the guesses) with
  // the engine's own flow.
  bool track(const View &source, const View &target, std::vector<tracker::Feature::Point> &from,
             std::vector<tracker::Feature::Point> &to, std::vector<int> &statuses);

  const TrackerParameters &parameters_;
  // The flow between pyramids, made on first use.
  std::unique_ptr<tracker::OpticalFlow> flow_;
  // Work lists, kept for their storage.
  std::vector<tracker::Feature::Point> start_, found_, back_;
  std::vector<int> statuses_, backStatuses_;
  std::vector<int> index_;
  // Of host tracks: the pixel of each reference feature in the later view.
  std::vector<tracker::Feature::Point> hostFound_;
  std::vector<char> hostSeen_;
  std::vector<Eigen::Vector3d> predicted_;
};

}  // namespace odometry

#endif  // ORVANDEL_ODOMETRY_PIPELINE_CAMERA_MOTION_CHECK_H_
