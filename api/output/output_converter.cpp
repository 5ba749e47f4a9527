/*
 * Converts each odometry output into a public OutputRecord and delivers it. convert takes a record
 * from the pool under the mutex, or makes a fresh one when the pool has none, and fills every
 * field outside the lock. It drops the output if isFinite fails; otherwise it retakes the mutex to
 * update the travelled distance and the optional extra JSON, call the recorder and hand the record
 * to the processor. The pool, the distance, the extras and the recorder are the shared state
 * behind that one mutex; releasePool empties the pool so that later convert calls return at once.
 */
#include "api/output/output_converter.h"

#include <atomic>
#include <cmath>
#include <mutex>

#include "api/output/output_json.h"
#include "api/values/conversions.h"
#include "odometry/pipeline/enu_vio_output.h"
#include "odometry/pipeline/output.h"
#include "parameters/parameters.h"
#include "util/allocator.h"
#include "util/gnss_converter.h"
#include "util/logging.h"

namespace api {
namespace {

class OutputConverterImpl : public OutputConverter {
 public:
  // The output frame is built here, once, from imuToOutput. outputJsonExtras and jsonPoseTrail are
  // read through the parameters reference on every convert, so their current values apply.
  OutputConverterImpl(const odometry::Parameters &parameters, util::GnssConverter &gnssConverter,
                      CameraSource cameraSource, OutputProcessor &processor)
      : parameters(parameters),
        frame(parameters.imuToOutput),
        gnssConverter(gnssConverter),
        cameraSource(std::move(cameraSource)),
        processor(processor),
        pool(std::make_unique<util::Allocator<OutputRecord>>("API output store")) {}

  void convert(const odometry::Output &o) override {
    std::shared_ptr<OutputRecord> r;
    {
      std::lock_guard<std::mutex> lock(mutex);
      // A null pool means releasePool has run, so the output is dropped before any work is done.
      if (!pool) return;
      r = pool->tryAcquire();
    }
    // The records go to the host, which may keep as many as it likes (a
    // session queues every output until the host reads it): past the pool's
    // capacity a record of its own is made rather than stopping the process.
    if (!r) r = std::make_shared<OutputRecord>();
    // Filling runs without the mutex, so the camera source and the GNSS converter are called
    // unlocked.
    fill(*r, o);
    // A diverged state is not a pose: such an output is neither recorded nor
    // delivered (the odometry decides how to recover).
    if (!isFinite(*r)) {
      // exchange returns the previous flag, so only the call that first sets it prints the
      // warning, even when threads race.
      if (!warnedNotFinite.exchange(true)) {
        util::warn(
            "An output with a position, orientation or velocity that is not finite was "
            "not delivered (time %.6f); later ones are dropped silently.\n",
            o.time);
      }
      return;
    }
    std::lock_guard<std::mutex> lock(mutex);
    // Counts distance from the IMU position o.position(), not from the output-frame pose in r.
    distance.update(o.time, o.position());
    if (parameters.odometry.outputJsonExtras) {
      // The extras see the distance as already updated by this output.
      r->extraJson = extras.update(o, distance, parameters.odometry.jsonPoseTrail, frame);
    } else {
      r->extraJson.clear();
    }
    // Recorder and processor both run under the mutex, in this order; r is moved only after the
    // recorder has taken its reference.
    if (recorder) recorder(r);
    processor.addVioOutput(std::move(r));
  }

  void setRecorder(Recorder next) override {
    std::lock_guard<std::mutex> lock(mutex);
    recorder = std::move(next);
  }

  void releasePool() override {
    // Declared before the lock guard, so the allocator is destroyed after the guard unlocks,
    // outside the mutex.
    std::unique_ptr<util::Allocator<OutputRecord>> released;
    std::lock_guard<std::mutex> lock(mutex);
    released = std::move(pool);
  }

  TravelledDistance travelledDistance() const override {
    std::lock_guard<std::mutex> lock(mutex);
    return distance;
  }

 private:
  static bool finite(const orvandel::Vector3d &v) {
    return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z);
  }
  static bool finite(const orvandel::Quaternion &q) {
    return std::isfinite(q.x) && std::isfinite(q.y) && std::isfinite(q.z) && std::isfinite(q.w);
  }
  static bool finite(const orvandel::Pose &p) {
    return std::isfinite(p.time) && finite(p.position) && finite(p.orientation);
  }

  // The pose, velocity, pose trail and global pose are all finite numbers.
  static bool isFinite(const OutputRecord &r) {
    if (!finite(r.pose) || !finite(r.velocity)) return false;
    for (const orvandel::Pose &p : r.poseTrail) {
      if (!finite(p)) return false;
    }
    if (!r.globalPose) return true;
    const orvandel::GnssVioOutput &g = *r.globalPose;
    return std::isfinite(g.coordinates.latitude) && std::isfinite(g.coordinates.longitude) &&
           std::isfinite(g.coordinates.altitude) && finite(g.orientation) && finite(g.velocity);
  }

  // Writes every member: the record may carry a previous output's values.
  void fill(OutputRecord &r, const odometry::Output &o) {
    r.tag = o.tag;
    cameraSource(r.cameraToOutput, r.cameras);
    r.poseTrail.clear();
    for (int i = 0; i < o.poseTrailSize(); ++i) {
      r.poseTrail.push_back(frame.toOutputPose(o.poseTrailTime(i), o.poseTrailPosition(i),
                                               o.poseTrailOrientation(i)));
    }
    // The pose matrix equals IMU-to-world times the inverse of imuToOutput. With an identity
    // frame, the orientation (w, x, y, z) = (0.5, 0.5, 0.5, 0.5) comes out with x = -0.5 and w =
    // 0.5.
    r.pose = frame.toOutputPose(o.time, o.position(), o.orientation());
    r.featurePoints.clear();
    if (o.pointFeatures) {
      for (const odometry::PointFeature &point : *o.pointFeatures) {
        r.featurePoints.push_back({point.id, toVector3d(point.position), point.kind});
      }
    }
    // Label 3 gives LOST_TRACKING; a label the conversion does not accept, such as 4, ends the
    // process with "invalid label".
    r.status = odometry::trackingStatusFromLabel(o.statusLabel);
    // Angular velocity is copied unchanged, while leverArmMotion moves velocity and acceleration
    // to the output origin. For example, a 1 m x offset with v = (1, 0, 0), ω = (0, 0, 1) and a =
    // (2, 0, 0) gives position (-1, 0, 0), velocity (1, -1, 0) and acceleration (3, 0, 0).
    const Eigen::Vector3d omega(o.angularVelocity[0], o.angularVelocity[1], o.angularVelocity[2]);
    const Eigen::Vector3d a(o.acceleration[0], o.acceleration[1], o.acceleration[2]);
    r.angularVelocity = toVector3d(omega);
    Eigen::Vector3d velocity, acceleration;
    frame.leverArmMotion(o.orientation(), o.velocity, omega, a, velocity, acceleration);
    r.velocity = toVector3d(velocity);
    r.acceleration = toVector3d(acceleration);
    // Covariances stay in the world frame of the IMU.
    r.positionCovariance = matrix3ToArray(o.positionCovariance);
    r.velocityCovariance = matrix3ToArray(o.velocityCovariance);
    r.visualization = o.visualization;
    // Must come after the cameras and the pose are filled, because makeGlobalPose copies them. A
    // new object is made each time, so a global pose the host keeps does not change when this
    // record is reused.
    r.globalPose = o.globalPose ? makeGlobalPose(r, o) : nullptr;
    r.gyroscopeBias = toVector3d(o.gyroscopeBias);
    r.accelerometerBias = toVector3d(o.accelerometerBias);
    r.accelerometerScale = toVector3d(o.accelerometerScale);
  }

  // The ENU position goes through the output frame and then through toWgs; with the origin at
  // altitude 10, an ENU up of 5 gives altitude 15. The velocity is copied with no change of frame.
  std::shared_ptr<const orvandel::GnssVioOutput> makeGlobalPose(const OutputRecord &r,
                                                                const odometry::Output &o) {
    const odometry::EnuVioOutput &e = *o.globalPose;
    auto g = std::make_shared<GnssOutputRecord>();
    const orvandel::Pose enu = frame.toOutputPose(o.time, e.position, e.orientation);
    g->coordinates = gnssConverter.toWgs(enu.position);
    g->orientation = enu.orientation;
    g->velocity = toVector3d(e.velocity);
    g->enuPositionCovariance = matrix3ToArray(e.positionCovariance);
    g->velocityCovariance = matrix3ToArray(e.velocityCovariance);
    g->time = r.pose.time;
    g->cameraToOutput = r.cameraToOutput;
    g->cameras = r.cameras;
    g->metersPerDegreeLatitude = gnssConverter.metersPerLatitudeDegree();
    g->metersPerDegreeLongitude = gnssConverter.metersPerLongitudeDegree();
    return g;
  }

  const odometry::Parameters &parameters;
  const OutputFrame frame;
  util::GnssConverter &gnssConverter;
  const CameraSource cameraSource;
  OutputProcessor &processor;
  mutable std::mutex mutex;  // the output mutex
  // Null after releasePool.
  std::unique_ptr<util::Allocator<OutputRecord>> pool;
  TravelledDistance distance;
  OutputJsonExtras extras;
  Recorder recorder;
  // One warning per converter for its whole life.
  std::atomic<bool> warnedNotFinite{false};
};

}  // namespace

std::unique_ptr<OutputConverter> OutputConverter::create(const odometry::Parameters &parameters,
                                                         util::GnssConverter &gnssConverter,
                                                         CameraSource cameraSource,
                                                         OutputProcessor &processor) {
  return std::make_unique<OutputConverterImpl>(parameters, gnssConverter, std::move(cameraSource),
                                               processor);
}

}  // namespace api
