#ifndef ORVANDEL_TRACKER_IMAGE_UNDISTORTER_H_
#define ORVANDEL_TRACKER_IMAGE_UNDISTORTER_H_

// Turns images taken through a distorting lens into images of an ideal camera
// (pinhole, or cylindrical when configured), and applies that to whole frame
// sets, rectifying a stereo pair first so that its two images share rows.

#include <Eigen/Core>
#include <memory>
#include <vector>

namespace odometry {
struct Parameters;
struct TrackerParameters;
}  // namespace odometry
namespace util {
class Bitmap;
}

namespace tracker {

class Camera;
class FrameSet;

class Undistorter {
 public:
  struct Result {
    std::shared_ptr<const Camera> camera;  // the target camera
    std::shared_ptr<util::Bitmap> bitmap;  // pooled ("Undistorter image")
  };

  virtual ~Undistorter() = default;
  virtual const Camera *getTargetCamera() const = 0;
  // The first call fixes the source camera, the resampling map and the output
  // channel count. Later bitmaps must have the first one's size and channel
  // count: others are refused with std::invalid_argument, as is a missing
  // source camera.
  virtual Result undistort(const util::Bitmap &bitmap,
                           std::shared_ptr<const Camera> sourceCamera) = 0;

  // Onto an ideal camera of the input's mean focal length (scaled by the
  // configuration). Null when undistortion is off. With rectification on as
  // well, refused with std::invalid_argument naming both keys.
  static std::unique_ptr<Undistorter> build(int width, int height, float focalLength,
                                            const odometry::TrackerParameters &parameters);
  // Onto the given camera. Null when undistortion is off or the input is
  // already rectified.
  static std::unique_ptr<Undistorter> build(int width, int height,
                                            std::shared_ptr<const Camera> targetCamera,
                                            const odometry::TrackerParameters &parameters);
};

class FrameRectifier {
 public:
  virtual ~FrameRectifier() = default;
  // Appends the undistorted frames to the frame set.
  virtual void rectify(FrameSet &frameSet, const std::vector<Eigen::Matrix4d> &imuToCameras) = 0;

  // Refuses (std::invalid_argument) a frame it has to undistort or rectify
  // that has an image but no camera.
  static std::unique_ptr<FrameRectifier> build(const FrameSet &first,
                                               const std::vector<Eigen::Matrix4d> &imuToCameras,
                                               const odometry::Parameters &parameters);
};

}  // namespace tracker

#endif  // ORVANDEL_TRACKER_IMAGE_UNDISTORTER_H_
