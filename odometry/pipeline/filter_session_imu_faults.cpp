// The filter back end and faulty IMU readings.
//
// Readings that jump far beyond their usual change may be a faulty sensor or
// a violent but genuine motion (a fast turn, a hard stop, a shock), and the
// readings alone cannot tell which. The camera can, when it shows where the
// device went; it may also show nothing, when the view changed too fast to
// follow, which is no evidence either way. So the IMU is trusted unless the
// camera shows, with features it follows, that the readings were wrong.
//
// A jump met while tracking (ImuSample::jump) opens a check. The filter goes
// on with the readings as they came (motion A). The check keeps the inertial
// state from before the jump and every sample since; at each frame it runs
// the samples again from that state twice: as they came (A), and with each
// sensor's jumping stretch (ImuSample::unsettled) bridged by the line between
// its readings around the stretch, or held at the reading before it while the
// stretch goes on (motion B). The features of the camera's last view before
// the jump are then looked for where each motion says they are
// (CameraMotionCheck). When the camera shows B and refutes A, the readings
// were faulty: tracking is lost, the filter takes motion B in place (its
// state and the trail poses since the jump), and the faulty sensors are
// held. When it shows A and refutes B, the motion was genuine. Without such
// evidence the readings stand, and the check ends once the camera had its
// time (half the long quality window).
//
// A held sensor's readings are replaced by its last good ones: the
// gyroscope's rate, and the accelerometer's force in the world, turned into
// the device's frame as it turns. The filter's bias of a held sensor is let
// loose to stand for the difference between the held readings and the
// motion, which the camera measures. Each frame the camera checks the
// readings as they come against a view of up to the short quality window
// before, from the filter's state then with the sensors' own biases. Once it
// has shown them over such a window, while each faulty sensor's readings
// stayed away from the level the camera refuted, the held sensors are
// released (their readings count again, with their own biases); once it has
// shown them for half the long quality window, the IMU is trusted again.
// Until then no output is TRACKING, and a sensor that jumps meanwhile is
// held (again) at once.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "odometry/pipeline/filter_session.h"
#include "parameters/parameters.h"
#include "tracker/camera/frame.h"
#include "tracker/camera/frame_set.h"
#include "tracker/image/image.h"
#include "tracker/image/image_pyramid.h"
#include "util/logging.h"
#include "util/transform.h"

namespace odometry {
namespace {

constexpr unsigned char kSensorBits[2] = {ImuSample::kGyroscopeBit, ImuSample::kAccelerometerBit};

Eigen::Vector3d &readingOf(ImuSample &sample, int sensor) {
  return sensor == 0 ? sample.gyroscope : sample.accelerometer;
}

const Eigen::Vector3d &readingOf(const ImuSample &sample, int sensor) {
  return sensor == 0 ? sample.gyroscope : sample.accelerometer;
}

// The sensors of ImuSample bits, for the warnings.
const char *sensorNames(unsigned char sensors) {
  switch (sensors & (ImuSample::kGyroscopeBit | ImuSample::kAccelerometerBit)) {
    case ImuSample::kGyroscopeBit:
      return "gyroscope";
    case ImuSample::kAccelerometerBit:
      return "accelerometer";
    default:
      return "gyroscope and accelerometer";
  }
}

// The readings a hold stands in with, for the warnings.
std::string heldText(const ImuFaults &faults, unsigned char sensors) {
  char text[160] = "";
  const Eigen::Vector3d &w = faults.heldRate, &a = faults.heldReading;
  if (sensors & ImuSample::kGyroscopeBit) {
    std::snprintf(text, sizeof(text), "gyroscope %.3g %.3g %.3g rad/s", w.x(), w.y(), w.z());
  }
  if (sensors & ImuSample::kAccelerometerBit) {
    const std::size_t used = std::strlen(text);
    std::snprintf(text + used, sizeof(text) - used,
                  "%saccelerometer %.3g %.3g %.3g m/s^2, turned with the device", used ? ", " : "",
                  a.x(), a.y(), a.z());
  }
  return text;
}

// Repeated faults and divergences are reported up to this many, then every
// hundredth.
constexpr int kWarnedRepeats = 10;
bool warnAgain(int count) { return count <= kWarnedRepeats || count % 100 == 0; }

// The camera shows a motion when it finds at least this many of the view's
// features where the motion says, and this share of those the motion keeps
// in the image; it refutes the other motion when that one finds at most
// kRefutedShare as many. Features of the view, at most.
constexpr int kMinSupport = 8;
constexpr double kSupportShare = 0.3;
constexpr double kRefutedShare = 0.5;
constexpr std::size_t kViewFeatures = 64;

// The camera confirms readings that, over a whole short window, place most
// of the features where they are (this share of those they keep in the
// image: an offset of the readings that a short window hardly shows still
// misplaces half of them) and about as many as the camera's own estimate
// does (this share of its count).
constexpr double kConfirmShare = 0.7;
constexpr double kAsWellShare = 0.8;

bool shows(const CameraMotionCheck::Support &support) {
  return support.found >= kMinSupport &&
         support.found >= kSupportShare * static_cast<double>(support.placed);
}

// Whether the camera shows motion `a` and refutes motion `b`.
bool showsRather(const CameraMotionCheck::Support &a, const CameraMotionCheck::Support &b) {
  return shows(a) && b.found <= kRefutedShare * static_cast<double>(a.found);
}

// The random walk (per square root of a second) of a held sensor's bias in
// the filter, which stands for how the motion moves away from the held
// readings: a hand-held device's rate and acceleration change by this much
// within a second. The walk stops at a spread of a few such changes: held
// for minutes, the bias would otherwise grow uncertain beyond any motion.
constexpr double kHeldRateWalk = 1.0;   // rad/s
constexpr double kHeldForceWalk = 3.0;  // m/s^2
constexpr double kHeldWalkSeconds = 4.0;

// Each sensor's faulty stretch in a check's samples: from its first
// unsettled sample to its last, bridged from the reading before to the one
// after (held at the one before while the stretch goes on).
struct Stretch {
  bool any = false;
  std::size_t first = 0, last = 0;
  const ImuSample *before = nullptr;
  const ImuSample *after = nullptr;
};

void findStretches(const ImuFaults::Check &check, Stretch stretches[2]) {
  const std::vector<ImuSample> &samples = check.samples;
  for (int k = 0; k < 2; ++k) stretches[k] = Stretch();
  for (std::size_t i = 0; i < samples.size(); ++i) {
    for (int k = 0; k < 2; ++k) {
      if (!(samples[i].unsettled & kSensorBits[k])) continue;
      if (!stretches[k].any) stretches[k].first = i;
      stretches[k].any = true;
      stretches[k].last = i;
    }
  }
  // A jump always opens a stretch; should none be marked, both sensors are
  // bridged over the jumping sample.
  if (!stretches[0].any && !stretches[1].any) {
    for (int k = 0; k < 2; ++k) stretches[k].any = true;
  }
  for (int k = 0; k < 2; ++k) {
    Stretch &s = stretches[k];
    if (!s.any) continue;
    if (s.first > 0) {
      s.before = &samples[s.first - 1];
    } else if (check.hasBefore) {
      s.before = &check.before;
    }
    if (s.last + 1 < samples.size()) s.after = &samples[s.last + 1];
  }
}

// Sample i of the check with each stretch bridged.
ImuSample bridged(const ImuFaults::Check &check, const Stretch stretches[2], std::size_t i) {
  ImuSample sample = check.samples[i];
  for (int k = 0; k < 2; ++k) {
    const Stretch &s = stretches[k];
    if (!s.any || i < s.first || i > s.last) continue;
    if (s.before && s.after && s.after->time > s.before->time) {
      const double w = std::min(
          1.0, std::max(0.0, (sample.time - s.before->time) / (s.after->time - s.before->time)));
      readingOf(sample, k) = (1.0 - w) * readingOf(*s.before, k) + w * readingOf(*s.after, k);
    } else if (s.before || s.after) {
      readingOf(sample, k) = readingOf(s.before ? *s.before : *s.after, k);
    }
  }
  return sample;
}

// Sample i of the check with the jump of each stretch taken off its
// readings: a fault that adds an offset (a sensor that shifts and stays so)
// leaves the motion as the readings before it.
ImuSample offsetRemoved(const ImuFaults::Check &check, const Stretch stretches[2], std::size_t i) {
  ImuSample sample = check.samples[i];
  for (int k = 0; k < 2; ++k) {
    const Stretch &s = stretches[k];
    if (!s.any || !s.before || i < s.first || i > s.last) continue;
    readingOf(sample, k) -= readingOf(check.samples[s.first], k) - readingOf(*s.before, k);
  }
  return sample;
}

CameraMotionCheck::ImuPose poseOf(const InertialDeadReckoning &motion) {
  CameraMotionCheck::ImuPose pose;
  pose.position = motion.position();
  pose.orientation = motion.orientation();
  return pose;
}

}  // namespace

bool Session::holdsTrackingForImu() const {
  return faults_->faulty != 0 && trackingQuality->statusLabel() == 2;
}

bool Session::stateDiverged(const char *&reason) const {
  const OdometryParameters &p = parameters->odometry;
  // A held sensor's bias stands for how the motion moves away from the held
  // readings, not for the sensor.
  const bool gyroscopeHeld = faults_->held & ImuSample::kGyroscopeBit;
  const bool accelerometerHeld = faults_->held & ImuSample::kAccelerometerBit;
  if (!filter->mean().allFinite() || !filter->covariance().diagonal().allFinite()) {
    reason = "its state is not finite";
  } else if (p.divergenceSpeed > 0.0 && filter->velocity().norm() > p.divergenceSpeed) {
    reason = "its speed exceeds divergenceSpeed";
  } else if (!gyroscopeHeld && p.divergenceGyroBias > 0.0 &&
             filter->gyroBias().norm() > p.divergenceGyroBias) {
    reason = "its gyroscope bias exceeds divergenceGyroBias";
  } else if (!accelerometerHeld && p.divergenceAccBias > 0.0 &&
             filter->accBias().norm() > p.divergenceAccBias) {
    reason = "its accelerometer bias exceeds divergenceAccBias";
  } else {
    return false;
  }
  return true;
}

void Session::openImuCheck(const ImuSample &imu) {
  ImuFaults::Check &check = faults_->check;
  if (!parameters->odometry.imuSpikeRejection || check.open || faults_->faulty || diverged_) {
    return;
  }
  // Only a camera that tracks (if degraded), with a view to measure the
  // motions against, can tell them apart; one check at a time (the end of a
  // jumping stretch jumps too).
  if (trackingQuality->statusLabel() != 2 || !lastView_.valid()) return;
  check.open = true;
  check.time = imu.time;
  // The filter has not taken the jumping sample yet.
  filter->inertialState(check.mean, check.covariance);
  filter->time(check.stateTime);
  check.hasBefore = hasPreviousImu_;
  check.before = previousImu_;
  check.samples.clear();
  check.reference = lastView_;
}

void Session::afterImuSample(const ImuSample &imu, double dt) {
  ImuFaults &faults = *faults_;
  if (faults.check.open) {
    // Only the camera's verdicts end a check early; without frames its
    // samples would pile up, so one that no frame judged ends unjudged.
    const double window = 0.5 * static_cast<double>(parameters->odometry.qualityLongWindowSeconds);
    if (imu.time - faults.check.time > 2.0 * window) {
      faults.check.open = false;
      faults.check.samples.clear();
      faults.check.reference = CameraMotionCheck::Reference();
    } else {
      faults.check.samples.push_back(imu);
    }
  }
  if (!faults.held || !(dt > 0.0)) return;
  Eigen::VectorXd mean;
  Eigen::MatrixXd covariance;
  filter->inertialState(mean, covariance);
  const EkfStateLayout &layout = filter->stateLayout();
  const auto walk = [&](int b, double rate) {
    for (int i = b; i < b + 3; ++i) {
      double &variance = covariance(i, i);
      variance =
          std::max(variance, std::min(variance + rate * rate * dt, rate * rate * kHeldWalkSeconds));
    }
  };
  if (faults.held & ImuSample::kGyroscopeBit) walk(layout.bga, kHeldRateWalk);
  if (faults.held & ImuSample::kAccelerometerBit) walk(layout.baa, kHeldForceWalk);
  filter->setInertialState(mean, covariance);
}

void Session::holdReadings(ImuSample &imu) {
  ImuFaults &faults = *faults_;
  ImuFaults::Confirmation &confirmation = faults.confirmation;
  // The readings as they came, for the camera's check; a check spans the
  // short quality window, which bounds them (the cap guards a stream whose
  // frames stopped).
  constexpr std::size_t kMaxReadings = 1 << 14;
  if (confirmation.reference.valid() && confirmation.readings.size() < kMaxReadings) {
    confirmation.readings.push_back(imu);
  }
  const bool oriented = orientationInitialized_;
  const Eigen::Matrix3d worldToImu = oriented
                                         ? util::quaternionToRotationMatrix(filter->orientation())
                                         : Eigen::Matrix3d::Identity();
  // A sensor not held whose readings jump now (a new fault, or the old one
  // again) is held at once, at the last readings the filter took.
  const unsigned char fresh =
      imu.jump ? imu.unsettled & static_cast<unsigned char>(~faults.held) : 0;
  if (fresh && hasPreviousImu_) {
    const EkfStateLayout &layout = filter->stateLayout();
    for (int k = 0; k < 2; ++k) {
      if (!(fresh & kSensorBits[k])) continue;
      const int b = k == 0 ? layout.bga : layout.baa;
      faults.bias[k] = filter->mean().segment<3>(b);
      faults.biasCovariance[k] = filter->covariance().block<3, 3>(b, b);
      faults.refutedLevel[k] = readingOf(imu, k);
      faults.refutedJump[k] = (readingOf(imu, k) - readingOf(previousImu_, k)).norm();
    }
    if (fresh & ImuSample::kGyroscopeBit) faults.heldRate = previousImu_.gyroscope;
    if (fresh & ImuSample::kAccelerometerBit) {
      faults.heldReading = previousImu_.accelerometer;
      faults.heldForce = worldToImu.transpose() * faults.heldReading;
    }
    faults.held |= fresh;
    faults.faulty |= fresh;
    confirmation.agreeSince = -1.0;
    if (warnAgain(++faults.repeatedFaults)) {
      util::warn(
          "IMU readings faulty again at %.3f s (%s): held at the last readings the filter took "
          "(%s) until the camera confirms the IMU again; tracking stays lost until then\n",
          imu.time, sensorNames(fresh), heldText(faults, fresh).c_str());
    }
  }
  if (faults.held & ImuSample::kGyroscopeBit) imu.gyroscope = faults.heldRate;
  if (faults.held & ImuSample::kAccelerometerBit) {
    imu.accelerometer =
        oriented ? Eigen::Vector3d(worldToImu * faults.heldForce) : faults.heldReading;
  }
}

bool Session::judgeImuCheck(const CameraMotionCheck::View &view, double t) {
  ImuFaults &faults = *faults_;
  ImuFaults::Check &check = faults.check;
  if (!check.open || check.samples.empty()) return false;
  if (!deadReckoning_) deadReckoning_ = std::make_unique<InertialDeadReckoning>(*parameters);
  InertialDeadReckoning &motion = *deadReckoning_;
  Stretch stretches[2];
  findStretches(check, stretches);
  // Motion A (the readings as they came), B (the stretches bridged) and C
  // (the stretches' jumps taken off) at the frame's time.
  const auto reading = [&](int h, std::size_t i) {
    return h == 0   ? check.samples[i]
           : h == 1 ? bridged(check, stretches, i)
                    : offsetRemoved(check, stretches, i);
  };
  CameraMotionCheck::ImuPose poses[3];
  for (int h = 0; h < 3; ++h) {
    motion.start(check.mean, check.covariance, check.stateTime);
    for (std::size_t i = 0; i < check.samples.size(); ++i) motion.step(reading(h, i));
    motion.step(reading(h, check.samples.size() - 1), t);
    poses[h] = poseOf(motion);
  }
  CameraMotionCheck::Support support[3];
  faults.motionCheck->compare(check.reference, view, trackerOutput_.features, poses, 3, support);
  for (int h = 1; h < 3; ++h) {
    if (showsRather(support[h], support[0])) {
      correctToShownMotion(h == 2, t);
      return true;
    }
  }
  const double window = 0.5 * static_cast<double>(parameters->odometry.qualityLongWindowSeconds);
  if (showsRather(support[0], support[1]) || t - check.time > window) {
    check.open = false;
    check.samples.clear();
    check.reference = CameraMotionCheck::Reference();
  }
  return false;
}

// The readings were no motion: the filter takes the motion the camera
// showed instead (the stretches bridged, or their jumps taken off), from
// before the jump on: its current state and the trail poses of the frames
// since. Their uncertainty stays the filter's, which that motion's was
// throughout (it is A's, from the same start, with other readings). The
// faulty sensors are held from here on.
void Session::correctToShownMotion(bool offsetRemovedMotion, double t) {
  ImuFaults &faults = *faults_;
  ImuFaults::Check &check = faults.check;
  Stretch stretches[2];
  findStretches(check, stretches);
  InertialDeadReckoning &motion = *deadReckoning_;
  const EkfStateLayout &layout = filter->stateLayout();
  Eigen::VectorXd mean = filter->mean();
  // The trail poses taken since the jump, oldest first (pose i is older than
  // pose i - 1).
  int since = 0;
  const int poses = trackWindow.frameCount() - 1;
  while (since < poses && filter->poseTime(since) > check.stateTime) ++since;
  motion.start(check.mean, check.covariance, check.stateTime);
  int next = since - 1;
  for (std::size_t i = 0; i < check.samples.size(); ++i) {
    const ImuSample sample =
        offsetRemovedMotion ? offsetRemoved(check, stretches, i) : bridged(check, stretches, i);
    motion.step(sample);
    const double end =
        i + 1 < check.samples.size() ? check.samples[i + 1].time : std::max(t, sample.time);
    while (next >= 0 && filter->poseTime(next) < end + 1e-12) {
      motion.step(sample, filter->poseTime(next));
      mean.segment<3>(layout.posePositionIndex(next)) = motion.position();
      mean.segment<4>(layout.poseOrientationIndex(next)) = motion.orientation();
      --next;
    }
    if (i + 1 == check.samples.size()) motion.step(sample, t);
  }
  Eigen::VectorXd inertial;
  Eigen::MatrixXd unused;
  motion.inertialState(inertial, unused);
  mean.head(layout.cam) = inertial.head(layout.cam);
  filter->setMean(mean);

  unsigned char sensors = 0;
  for (int k = 0; k < 2; ++k) {
    const Stretch &s = stretches[k];
    if (!s.any) continue;
    sensors |= kSensorBits[k];
    const int b = k == 0 ? layout.bga : layout.baa;
    faults.bias[k] = check.mean.segment<3>(b);
    faults.biasCovariance[k] = check.covariance.block<3, 3>(b, b);
    const Eigen::Vector3d &good = readingOf(s.before ? *s.before : check.samples[s.first], k);
    // A stream that has not come back sits at a level the camera refuted:
    // that of its last few readings.
    faults.refutedJump[k] = 0.0;
    if (!s.after) {
      constexpr std::size_t kLevelReadings = 4;
      const std::size_t from = s.last + 1 - std::min(kLevelReadings, s.last + 1 - s.first);
      Eigen::Vector3d sum = Eigen::Vector3d::Zero();
      for (std::size_t i = from; i <= s.last; ++i) sum += readingOf(check.samples[i], k);
      faults.refutedLevel[k] = sum / static_cast<double>(s.last + 1 - from);
      faults.refutedJump[k] = (faults.refutedLevel[k] - good).norm();
    }
    if (k == 0) {
      faults.heldRate = good;
    } else {
      faults.heldReading = good;
      const Eigen::Vector4d q = check.mean.segment<4>(layout.ori);
      faults.heldForce = util::quaternionToRotationMatrix(q).transpose() * good;
    }
  }
  faults.held = faults.faulty = sensors;
  faults.confirmation = ImuFaults::Confirmation();
  util::warn(
      "IMU readings at %.3f s (%s) jumped far beyond their usual change and the camera shows the "
      "motion without them: a faulty IMU reading; the odometry goes on from the motion the "
      "camera shows, the faulty readings bridged by the readings around them, and tracking is "
      "lost while the sensor is held at its last good readings (%s) until the camera confirms "
      "its readings again\n",
      check.time, sensorNames(sensors), heldText(faults, sensors).c_str());
  check.open = false;
  check.samples.clear();
  check.reference = CameraMotionCheck::Reference();
}

void Session::judgeHeldReadings(const CameraMotionCheck::View &view, double t) {
  ImuFaults &faults = *faults_;
  ImuFaults::Confirmation &confirmation = faults.confirmation;
  if (!faults.faulty || !confirmation.reference.valid() || confirmation.readings.empty()) return;
  if (!deadReckoning_) deadReckoning_ = std::make_unique<InertialDeadReckoning>(*parameters);
  InertialDeadReckoning &motion = *deadReckoning_;
  motion.start(confirmation.mean, confirmation.covariance, confirmation.stateTime);
  for (const ImuSample &imu : confirmation.readings) motion.step(imu);
  motion.step(confirmation.readings.back(), t);
  // The readings' motion against the filter's, which the camera corrects
  // each frame: they are shown when they place the features as well, about,
  // as the camera's own estimate does.
  CameraMotionCheck::ImuPose poses[2];
  poses[0] = poseOf(motion);
  poses[1].position = filter->position();
  poses[1].orientation = filter->orientation();
  CameraMotionCheck::Support support[2];
  faults.motionCheck->compare(confirmation.reference, view, trackerOutput_.features, poses, 2,
                              support);
  const bool shown = support[0].found >= kMinSupport &&
                     support[0].found >= kConfirmShare * static_cast<double>(support[0].placed) &&
                     support[0].found >= kAsWellShare * support[1].found;
  // A stream still at the level the camera refuted is not confirmed, even
  // where that level happens to fit the motion.
  bool left = true;
  for (int k = 0; k < 2; ++k) {
    if (!(faults.faulty & kSensorBits[k])) continue;
    Eigen::Vector3d sum = Eigen::Vector3d::Zero();
    for (const ImuSample &imu : confirmation.readings) sum += readingOf(imu, k);
    const Eigen::Vector3d mean = sum / static_cast<double>(confirmation.readings.size());
    left = left && (faults.refutedJump[k] == 0.0 ||
                    (mean - faults.refutedLevel[k]).norm() > 0.5 * faults.refutedJump[k]);
  }
  const double stateTime = confirmation.stateTime;
  const double span = static_cast<double>(parameters->odometry.qualityShortWindowSeconds);
  // Only a view measured against for the whole window can tell an offset
  // of the readings from the motion; an earlier frame can only refute them.
  const bool whole = t - stateTime >= span;
  if (!shown || !left) {
    confirmation.agreeSince = -1.0;
  } else if (whole) {
    if (confirmation.agreeSince < 0.0) confirmation.agreeSince = stateTime;
    releaseHeldSensors(faults.held);
    const double needed = 0.5 * static_cast<double>(parameters->odometry.qualityLongWindowSeconds);
    if (t - confirmation.agreeSince >= needed) {
      trustImuAgain(confirmation.agreeSince);
      return;
    }
  }
  // A view is measured against for the short quality window; the next one
  // is taken at the end of this frame.
  if (whole) {
    confirmation.reference = CameraMotionCheck::Reference();
    confirmation.readings.clear();
  }
}

void Session::releaseHeldSensors(unsigned char sensors) {
  ImuFaults &faults = *faults_;
  sensors &= faults.held;
  if (!sensors) return;
  // The filter's bias of a held sensor stood for the held readings' error:
  // the sensor's own comes back, and its uncertainty is scaled back to the
  // one it had (rows and columns alike, which keeps the covariance valid).
  Eigen::VectorXd mean = filter->mean();
  Eigen::MatrixXd covariance = filter->covarianceCopy();
  const EkfStateLayout &layout = filter->stateLayout();
  for (int k = 0; k < 2; ++k) {
    if (!(sensors & kSensorBits[k])) continue;
    const int b = k == 0 ? layout.bga : layout.baa;
    mean.segment<3>(b) = faults.bias[k];
    for (int i = 0; i < 3; ++i) {
      const double now = covariance(b + i, b + i);
      const double before = faults.biasCovariance[k](i, i);
      if (!(now > before) || !(before > 0.0)) continue;
      const double scale = std::sqrt(before / now);
      covariance.row(b + i) *= scale;
      covariance.col(b + i) *= scale;
    }
  }
  filter->setMean(mean);
  filter->setCovariance(covariance);
  faults.held &= static_cast<unsigned char>(~sensors);
}

void Session::trustImuAgain(double since) {
  ImuFaults &faults = *faults_;
  releaseHeldSensors(faults.held);
  util::warn("The camera confirms the IMU readings (%s) again since %.3f s: tracking resumes\n",
             sensorNames(faults.faulty), since);
  faults.faulty = 0;
  faults.repeatedFaults = 0;
  faults.confirmation = ImuFaults::Confirmation();
}

CameraMotionCheck::View Session::viewOf(const tracker::FrameSet &frameSet) const {
  CameraMotionCheck::View view;
  if (frameSet.images[0]) {
    // Features the host tracked come without pixels to follow: their tracks
    // stand in.
    if (frameSet.images[0]->skipsFeaturePrediction()) {
      view.hostTracks = true;
    } else {
      view.image = frameSet.images[0];
    }
  } else if (!frames_.empty()) {
    view.pyramid = frames_[0]->pyramid;
  }
  return view;
}

void Session::captureView(const tracker::FrameSet &frameSet, double t) {
  if (!parameters->odometry.imuSpikeRejection) return;
  lastView_.view = CameraMotionCheck::View();
  lastView_.ids.clear();
  lastView_.pixels.clear();
  lastView_.worldPoints.clear();
  const CameraMotionCheck::View view = viewOf(frameSet);
  if (!view.valid() || frames_.empty()) return;
  // The tracks of the first camera, with their points where the odometry
  // knows them, as the tracker's predictions have them.
  viewIds_.clear();
  viewPixels_.clear();
  for (const tracker::Feature &f : trackerOutput_.features) {
    const tracker::TrackStatus status = f.status[0];
    if (f.id < 0 || f.cameras[0] != 0 ||
        (status != tracker::TrackStatus::TRACKED &&
         status != tracker::TrackStatus::TRACKED_PROMOTED)) {
      continue;
    }
    viewIds_.push_back(f.id);
    viewPixels_.push_back(f.points[0]);
  }
  if (viewIds_.empty()) return;
  const Parameters &p = *parameters;
  vioAdapter->trackPoints(viewIds_, !p.tracker.useStereo, p.tracker.predictionDepth, -1.0, -1.0,
                          viewPoints_);
  std::size_t known = 0;
  for (char k : viewPoints_.known) known += k != 0;
  if (known == 0) return;
  // Evenly over the known ones, at most kViewFeatures.
  const std::size_t step = (known + kViewFeatures - 1) / kViewFeatures;
  std::size_t seen = 0;
  for (std::size_t q = 0; q < viewIds_.size(); ++q) {
    if (!viewPoints_.known[q] || seen++ % step != 0) continue;
    lastView_.ids.push_back(viewIds_[q]);
    lastView_.pixels.push_back(viewPixels_[q]);
    lastView_.worldPoints.push_back(viewPoints_.worldPoints[q]);
  }
  lastView_.view = view;
  lastView_.camera = view.image ? view.image->getCamera() : frames_[0]->camera;
  lastView_.imuToCamera = frames_.at(0)->getImuToCamera();
  lastView_.time = t;
  ImuFaults::Confirmation &confirmation = faults_->confirmation;
  if (faults_->faulty && !confirmation.reference.valid()) {
    confirmation.reference = lastView_;
    filter->inertialState(confirmation.mean, confirmation.covariance);
    const EkfStateLayout &layout = filter->stateLayout();
    for (int k = 0; k < 2; ++k) {
      if (faults_->held & kSensorBits[k]) {
        confirmation.mean.segment<3>(k == 0 ? layout.bga : layout.baa) = faults_->bias[k];
      }
    }
    confirmation.stateTime = t;
    confirmation.readings.clear();
  }
}

bool Session::reportDivergence(const SyncedSample &sample, Output &out) {
  if (diverged_) return false;
  const char *reason = "";
  if (!stateDiverged(reason)) return false;
  if (warnAgain(++faults_->divergences)) {
    util::warn("The odometry diverged (%s): it restarts from the last good pose\n", reason);
  }
  diverged_ = true;
  // Nothing of the filter is fit to be handed out: the output is the last
  // good pose, lost.
  out = Output();
  double t = sample.imu.time;
  filter->time(t);
  out.time = out.currentPose.time = t;
  out.tag = sample.frameSet ? sample.frameSet->index : -1;
  out.currentPose.frameNumber = sample.frameSet ? sample.frameSet->frameNumber : -1;
  out.currentPose.position = storedPosition_;
  out.currentPose.orientation = storedGoodOrientation_;
  out.velocity.setZero();
  out.statusLabel = 3;
  return true;
}

}  // namespace odometry
