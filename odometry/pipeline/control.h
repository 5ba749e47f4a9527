#ifndef ORVANDEL_ODOMETRY_PIPELINE_CONTROL_H_
#define ORVANDEL_ODOMETRY_PIPELINE_CONTROL_H_

// The odometry's single entry point. It owns the whole pipeline of one
// odometry instance: the optional IMU spike filters, the IMU pairing, the
// synchroniser and the back end. Every timed input goes in through it, from
// any thread; outputs leave through the output callback, on the odometry
// thread (the "vio" worker with `vioThread`, else the thread that adds
// inertial samples).
//
// After each step it keeps the status, applies the automatic resets (a
// back end still initialising `initGracePeriod` s after its first output is
// replaced; one that lost tracking is replaced keeping its pose) and the
// delivery rules (by default only outputs while tracking, plus the one at
// which tracking is lost; trigger outputs always).
//
//   auto control = odometry::Control::create(parameters,
//       [](const odometry::Output &out) { ... }, outputProcessor);
//   control->addGyro(t, w);  control->addAcc(t, a);   // any order, any thread
//   control->addFrameSet(frameSet);                     // tracker::FrameSet
//   control->addTrigger(t, tag);                        // an extra output at t
//   control.reset();                                    // stops the worker

#include <Eigen/Core>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "odometry/pipeline/back_end.h"
#include "odometry/pipeline/output.h"
#include "odometry/pipeline/sample_sync.h"
#include "odometry/pipeline/slam_handler.h"
#include "orvandel/types.h"

namespace api {
class OutputProcessor;
}
namespace tracker {
class FrameSet;
}
namespace util {
struct LidarSample;
}

namespace odometry {

class Control : public BackEndBase {
 public:
  using OutputCallback = std::function<void(const Output &)>;

  // Makes the back ends; the default builds filter back ends.
  struct BackEndFactory {
    std::function<std::unique_ptr<BackEnd>()> create;
    std::function<std::unique_ptr<BackEnd>(std::unique_ptr<BackEnd>)> recreate;
  };

  // Destruction stops and joins the "vio" worker first; queued inputs are
  // discarded.
  ~Control() override = default;

  // Replaces the back end; with keepPose the new one starts at the old one's
  // stored position and current orientation. Nothing happens before the
  // first step. Called by the control's own reset rules; the time is unused.
  virtual void reset(bool keepPose, double time) = 0;
  virtual void addGyro(double t, const Eigen::Vector3d &angularVelocity) = 0;
  virtual void addAcc(double t, const Eigen::Vector3d &acceleration) = 0;
  // A GNSS fix already converted to local east-north-up metres.
  virtual void addGnss(double t, const Eigen::Vector3d &enuPosition,
                       const Eigen::Matrix3d &covariance) = 0;
  virtual void addLidar(const std::shared_ptr<util::LidarSample> &sample) = 0;
  virtual void addAltitude(double t, float value) = 0;
  virtual void addVps(double t, const std::vector<orvandel::CameraRayTo3DMatch> &matches) = 0;
  virtual void addPoseSample(const SampleSync::PoseSample &sample) = 0;
  // Delivers what the low-latency front end has ready (nothing here: this
  // engine has no such front end, see create).
  virtual void processFrontEndOutputs() = 0;
  virtual void addFrameSet(std::shared_ptr<tracker::FrameSet> frameSet) = 0;
  virtual void addTrigger(double t, int tag) = 0;
  // Runs fn with the back end on the odometry thread and returns once it
  // has run.
  virtual void enqueueAndWaitVisualizationHelper(
      const std::function<void(const BackEnd &)> &fn) = 0;

  // The parameters must outlive the control. Throws std::invalid_argument,
  // naming the key, for settings the pipeline cannot run with (those of the
  // back end, see back_end.h, and `useFrontEnd`: this engine has no
  // low-latency front end).
  static std::unique_ptr<Control> create(const Parameters &parameters,
                                         const OutputCallback &outputCallback,
                                         api::OutputProcessor *outputProcessor,
                                         SlamHandlerFactory slamHandlerFactory = {});
  // The same with other back ends (tests of the control's own rules).
  static std::unique_ptr<Control> create(const Parameters &parameters,
                                         const OutputCallback &outputCallback,
                                         BackEndFactory backEndFactory);
};

}  // namespace odometry

#endif  // ORVANDEL_ODOMETRY_PIPELINE_CONTROL_H_
