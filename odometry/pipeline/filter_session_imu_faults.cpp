// The filter back end and faulty IMU readings: the camera's check of an IMU
// jump, the restart after a refuted one, and an IMU under suspicion until the
// camera confirms its readings again.
//
// A jump met while tracking is checked by the next visual updates: when they
// go bad, the readings were no motion. (A stream still unsettled when the
// check's window has passed keeps it open: a faulty level that the camera
// followed at first drives the estimate away later.) The odometry then
// restarts from the motion up to the verdict, run again from the state
// before the jump with each faulty stretch bridged: the readings of a sensor
// from its jump until its stream is calm again (ImuSample::unsettled) are
// replaced by the line between its readings around the stretch. The new
// start waits for the stream to be calm (and to stay calm for half the short
// quality window, so that a fault repeating soon after is bridged between
// readings on both sides too), for at most the short quality window after
// the verdict; a stretch still open then goes on in the new start, bridged
// by the readings before it. The new start keeps the orientation's
// uncertainty of the motion run again, widened by what held readings may
// have missed once they end.
//
// From the refutation on the IMU is suspect: the outputs are not TRACKING,
// and every unsettled stretch is bridged at once (a fault that repeats needs
// no second verdict), until the camera has tracked over half the long
// quality window with every verdict good, while every reading counted. A
// stream that settles at a faulty level (a stuck sensor) makes the verdicts
// go bad: the odometry restarts from the last pose the camera confirmed, and
// the IMU stays suspect. Tracking resumes only where the camera and the IMU
// agree again. A filter that starts afresh while suspect (the stream could
// not start it before: a sensor that sent zeros) holds nothing in: it takes
// the readings as they come until the stream is calm.

#include <algorithm>
#include <cmath>

#include "odometry/pipeline/filter_session.h"
#include "parameters/parameters.h"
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

// The reading of one sensor at time t inside its faulty stretch: on the line
// between its readings in the samples around the stretch, or the one there
// is.
void bridge(const ImuSample *before, const ImuSample *after, int sensor, double t,
            Eigen::Vector3d &reading) {
  if (before && after && after->time > before->time) {
    const double w =
        std::min(1.0, std::max(0.0, (t - before->time) / (after->time - before->time)));
    reading = (1.0 - w) * readingOf(*before, sensor) + w * readingOf(*after, sensor);
  } else if (before || after) {
    reading = readingOf(before ? *before : *after, sensor);
  }
}

// Faults met while suspect, and levels the camera refuted, are reported up
// to this many, then every hundredth.
constexpr int kWarnedRepeatedFaults = 10;

// The share of a frame's tried visual updates that failed, averaged over
// about the last twenty tracking frames without a jump to check; a checked
// frame whose share exceeds it by more than the margin refutes the jump.
constexpr double kFailedBaselineRate = 0.05;
constexpr double kFailedMargin = 0.1;
// The least spread of a moving device's angular rate while gyroscope
// readings are held in (rad/s).
constexpr double kHeldRateSpread = 0.1;

}  // namespace

bool Session::stateDiverged(const char *&reason) const {
  const OdometryParameters &p = parameters->odometry;
  if (!filter->mean().allFinite() || !filter->covariance().diagonal().allFinite()) {
    reason = "its state is not finite";
  } else if (p.divergenceSpeed > 0.0 && filter->velocity().norm() > p.divergenceSpeed) {
    reason = "its speed exceeds divergenceSpeed";
  } else if (p.divergenceGyroBias > 0.0 && filter->gyroBias().norm() > p.divergenceGyroBias) {
    reason = "its gyroscope bias exceeds divergenceGyroBias";
  } else if (p.divergenceAccBias > 0.0 && filter->accBias().norm() > p.divergenceAccBias) {
    reason = "its accelerometer bias exceeds divergenceAccBias";
  } else {
    return false;
  }
  return true;
}

void Session::watchImuJump(const ImuSample &imu) {
  // A suspect IMU's jumps need no verdict: its unsettled readings are
  // bridged anyway.
  if (!parameters->odometry.imuSpikeRejection || jumpCheck_.open || diverged_ || imuSuspect_) {
    return;
  }
  // Only a camera that confirmed the motion so far can refute the IMU; one
  // check at a time (the end of a jumping stretch jumps too).
  if (!trackingQuality->isTracking()) return;
  jumpCheck_ = JumpCheck();
  jumpCheck_.open = true;
  jumpCheck_.time = jumpCheck_.verdictTime = imu.time;
  jumpCheck_.position = storedPosition_;
  jumpCheck_.orientation = storedGoodOrientation_;
  // The filter has not taken the jumping sample yet.
  filter->inertialState(jumpCheck_.mean, jumpCheck_.covariance);
  filter->time(jumpCheck_.stateTime);
  jumpCheck_.hasBefore = hasPreviousImu_;
  jumpCheck_.before = previousImu_;
}

bool Session::takeIntoRerun(const ImuSample &imu) {
  JumpCheck &check = rerunCheck_;
  check.samples.push_back(imu);
  // The motion is run again once the readings have been calm for half the
  // short quality window (a fault that repeats soon after is bridged between
  // readings on both sides of it too, not only held at those before it), or
  // once the window has passed since the verdict.
  const double window = static_cast<double>(parameters->odometry.qualityShortWindowSeconds);
  const bool calm = imu.unsettled == 0;
  double calmSince = check.time;
  for (auto it = check.samples.rbegin(); it != check.samples.rend(); ++it) {
    if (it->unsettled) {
      calmSince = it->time;
      break;
    }
  }
  const bool waited = imu.time - check.verdictTime > window;
  if (!waited && !(calm && imu.time - calmSince >= 0.5 * window)) return false;
  rerunRefutedMotion(calm);
  rerunPending_ = false;
  rerunCheck_ = JumpCheck();
  return true;
}

void Session::rerunRefutedMotion(bool streamCalm) {
  const JumpCheck &check = rerunCheck_;
  const std::vector<ImuSample> &samples = check.samples;
  if (samples.empty() || check.mean.size() == 0) return;
  // Each sensor's faulty stretch runs from its first unsettled sample to its
  // last, or on to the end when the stream is not calm yet. A jump always
  // opens a stretch; should none be marked, both sensors are bridged over
  // the jumping sample.
  struct Stretch {
    bool any = false;
    std::size_t first = 0, last = 0;
    const ImuSample *before = nullptr;
    const ImuSample *after = nullptr;
  };
  Stretch stretches[2];
  for (std::size_t i = 0; i < samples.size(); ++i) {
    for (int k = 0; k < 2; ++k) {
      if (!(samples[i].unsettled & kSensorBits[k])) continue;
      if (!stretches[k].any) stretches[k].first = i;
      stretches[k].any = true;
      stretches[k].last = i;
    }
  }
  if (!stretches[0].any && !stretches[1].any) {
    for (Stretch &s : stretches) s.any = true;
  }
  unsigned char open = 0;
  for (int k = 0; k < 2; ++k) {
    Stretch &s = stretches[k];
    if (!s.any) continue;
    if (s.first > 0) {
      s.before = &samples[s.first - 1];
    } else if (check.hasBefore) {
      s.before = &check.before;
    }
    if (s.last + 1 < samples.size()) {
      s.after = &samples[s.last + 1];
    } else if (!streamCalm) {
      open |= kSensorBits[k];
    }
  }
  const std::unique_ptr<EKF> rerun = EKF::create(*parameters);
  rerun->setInertialState(check.mean, check.covariance);
  rerun->resetClock(check.stateTime);
  ImuSample last;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    last = samples[i];
    for (int k = 0; k < 2; ++k) {
      const Stretch &s = stretches[k];
      if (s.any && i >= s.first && i <= s.last) {
        bridge(s.before, s.after, k, last.time, readingOf(last, k));
      }
    }
    rerun->predict(last.time, last.gyroscope, last.accelerometer);
    rerun->normalizeOrientation(true);
  }
  startFrom_.set = true;
  startFrom_.time = last.time;
  // Only the mean goes on (the new start takes the uncertainty of a fresh
  // one).
  rerun->inertialState(startFrom_.mean, startFrom_.covariance);
  startFrom_.position = rerun->position();
  startFrom_.orientation = rerun->orientation();
  storedPosition_ = startFrom_.position;
  storedOrientation_ = storedGoodOrientation_ = startFrom_.orientation;
  bridged_ = open;
  for (int k = 0; k < 2; ++k) {
    if (open & kSensorBits[k]) heldSince_[k] = samples[stretches[k].first].time;
  }
  const EkfStateLayout &layout = rerun->stateLayout();
  bridgeBias_[0] = startFrom_.mean.segment<3>(layout.bga);
  bridgeBias_[1] = startFrom_.mean.segment<3>(layout.baa);
  // The readings of a stretch still open are held at the readings before
  // it; the other sensors' last readings are trusted.
  held_ = last;
}

Session::RestartState Session::restartState() const {
  RestartState state;
  if (jumpCheck_.refuted) {
    state.rerun = true;
    state.check = jumpCheck_;
  } else if (rerunPending_) {
    state.rerun = true;
    state.check = rerunCheck_;
  }
  state.suspect = imuSuspect_;
  state.sensors = faultySensors_;
  state.bridged = bridged_;
  state.held = held_;
  for (int k = 0; k < 2; ++k) {
    state.heldSince[k] = heldSince_[k];
    state.bias[k] = bridgeBias_[k];
  }
  state.repeatedFaults = repeatedFaults_;
  state.levelRefutations = levelRefutations_;
  return state;
}

void Session::restartFrom(const RestartState &state) {
  rerunPending_ = state.rerun;
  rerunCheck_ = state.check;
  imuSuspect_ = state.suspect;
  faultySensors_ = state.sensors;
  bridged_ = state.bridged;
  held_ = state.held;
  for (int k = 0; k < 2; ++k) {
    heldSince_[k] = state.heldSince[k];
    bridgeBias_[k] = state.bias[k];
  }
  repeatedFaults_ = state.repeatedFaults;
  levelRefutations_ = state.levelRefutations;
}

void Session::bridgeSuspectReadings(ImuSample &imu) {
  unsigned char started = 0;
  for (int k = 0; k < 2; ++k) {
    const unsigned char bit = kSensorBits[k];
    if (imu.unsettled & bit) {
      if (!(bridged_ & bit)) {
        started |= bit;
        bridgeBias_[k] = k == 0 ? filter->gyroBias() : filter->accBias();
        heldSince_[k] = imu.time;
      }
      bridged_ |= bit;
    } else if (bridged_ & bit) {
      // Calm again: its readings count from here, and the camera judges
      // them afresh. While the held readings stood in, the filter took
      // their difference from the motion for a bias of the sensor: the
      // sensor's own bias is the one from before.
      bridged_ &= static_cast<unsigned char>(~bit);
      restoreBias(k);
      if (k == 0) widenHeldOrientation(imu);
      suspectGood_ = suspectBad_ = 0;
      agreeSince_ = -1.0;
      imuConfirmed_ = false;
    }
    if (bridged_ & bit) {
      readingOf(imu, k) = readingOf(held_, k);
    } else {
      readingOf(held_, k) = readingOf(imu, k);
    }
  }
  if (!started) return;
  faultySensors_ |= started;
  agreeSince_ = -1.0;
  imuConfirmed_ = false;
  ++repeatedFaults_;
  if (repeatedFaults_ <= kWarnedRepeatedFaults || repeatedFaults_ % 100 == 0) {
    util::warn(
        "IMU readings faulty again at %.3f s (%s): bridged by the last readings the camera "
        "confirmed; tracking stays lost until the camera confirms the IMU again\n",
        imu.time, sensorNames(started));
  }
}

// Held gyroscope readings miss the rotation the device made meanwhile, and
// the filter, sure of the orientation the held readings gave, would refuse
// the camera's correction. The rotation missed is estimated as for readings
// that changed evenly from the held reading to the first calm one (half
// their difference, over the time held), plus the least spread of a moving
// device's angular rate over that time; that angle, as the standard
// deviation of a turn about any axis, widens the quaternion's covariance.
void Session::widenHeldOrientation(const ImuSample &imu) {
  const double held = imu.time - heldSince_[0];
  if (!(held > 0.0)) return;
  const double missed = 0.5 * (imu.gyroscope - held_.gyroscope).norm() + kHeldRateSpread;
  // More than half a turn is no more uncertain than half a turn; an hours
  // long hold (a stream faulty for good) must not blow the covariance up.
  constexpr double kHalfTurn = 3.14159265358979323846;
  const double sigma = std::min(held * missed, kHalfTurn);
  Eigen::VectorXd mean;
  Eigen::MatrixXd covariance;
  filter->inertialState(mean, covariance);
  const int o = filter->stateLayout().ori;
  const Eigen::Vector4d q = mean.segment<4>(o).normalized();
  covariance.block<4, 4>(o, o) += util::quaternionCovarianceOfRotation(q, sigma);
  filter->setInertialState(mean, covariance);
}

void Session::restoreBias(int sensor) {
  Eigen::VectorXd mean;
  Eigen::MatrixXd covariance;
  filter->inertialState(mean, covariance);
  const EkfStateLayout &layout = filter->stateLayout();
  mean.segment<3>(sensor == 0 ? layout.bga : layout.baa) = bridgeBias_[sensor];
  filter->setInertialState(mean, covariance);
}

void Session::judgeImuJump(double t) {
  // A frame's failed visual updates: readings that are no motion make the
  // tracks fail where they did not before, while the frame may still count
  // as good for the tracking quality (which allows half of them to fail).
  const VisualUpdateSummary &u = updateSummary_;
  const double failed =
      u.processed > 0 ? static_cast<double>(u.processed - u.used) / u.processed : 0.0;
  JumpCheck &check = jumpCheck_;
  if (!check.open) {
    if (trackingQuality->isTracking() && !imuSuspect_) {
      failedBaseline_ += kFailedBaselineRate * (failed - failedBaseline_);
    }
    return;
  }
  const bool good = trackingQuality->lastUpdateGood() && failed <= failedBaseline_ + kFailedMargin;
  ++(good ? check.good : check.bad);
  check.badInRow = good ? 0 : check.badInRow + 1;
  check.verdictTime = t;
  const OdometryParameters &p = parameters->odometry;
  const bool windowPassed = t - check.time > static_cast<double>(p.qualityShortWindowSeconds);
  // A motion as the IMU measured it would leave the camera's tracks in
  // place; the filter rejecting them frame after frame means the readings
  // were not motion. Three verdicts at least: one bad frame is no evidence.
  // A stream still unsettled after the window keeps its check open (a
  // faulty level the camera followed at first drives the estimate away
  // later), for at most the long quality window: three bad verdicts in a
  // row then refute it.
  if ((check.bad > check.good && check.good + check.bad >= 3) ||
      (windowPassed && check.badInRow >= 3)) {
    check.open = false;
    check.refuted = true;
  } else if (windowPassed) {
    const bool unsettled = !check.samples.empty() && check.samples.back().unsettled != 0;
    if (!unsettled || t - check.time > static_cast<double>(p.qualityLongWindowSeconds)) {
      check.open = false;
    }
  }
}

void Session::judgeSuspectImu(double t) {
  if (!imuSuspect_) return;
  imuConfirmed_ = false;
  // Verdicts count on readings that all count, once the camera tracks (the
  // first frames of a new start fail for want of tracks).
  if (bridged_ != 0 || trackingQuality->statusLabel() != 2) {
    agreeSince_ = -1.0;
    return;
  }
  if (!trackingQuality->lastUpdateGood()) {
    agreeSince_ = -1.0;
    ++suspectBad_;
    if (suspectBad_ > suspectGood_ && suspectGood_ + suspectBad_ >= 3) {
      levelRefuted_ = true;
      levelRefutedTime_ = t;
    }
    return;
  }
  ++suspectGood_;
  imuConfirmed_ = trackingQuality->isTracking();
  if (agreeSince_ < 0.0) agreeSince_ = t;
  const double needed = 0.5 * static_cast<double>(parameters->odometry.qualityLongWindowSeconds);
  if (t - agreeSince_ < needed) return;
  util::warn("The camera confirms the IMU readings (%s) again since %.3f s: tracking resumes\n",
             sensorNames(faultySensors_), agreeSince_);
  imuSuspect_ = false;
  faultySensors_ = 0;
  repeatedFaults_ = levelRefutations_ = 0;
}

bool Session::reportDivergence(const SyncedSample &sample, Output &out) {
  if (diverged_) return false;
  if (jumpCheck_.refuted) {
    unsigned char sensors = 0;
    for (const ImuSample &imu : jumpCheck_.samples) sensors |= imu.unsettled;
    faultySensors_ |= sensors ? sensors : ImuSample::kGyroscopeBit | ImuSample::kAccelerometerBit;
    imuSuspect_ = true;
    util::warn(
        "IMU readings at %.3f s (%s) jumped far beyond their usual change and the camera does "
        "not confirm the motion: a faulty IMU reading; tracking is lost and the odometry "
        "restarts from its motion up to now once the readings are calm again, the faulty ones "
        "bridged by the readings around them, and tracks again once the camera confirms the "
        "IMU\n",
        jumpCheck_.time, sensorNames(faultySensors_));
    storedPosition_ = jumpCheck_.position;
    storedGoodOrientation_ = jumpCheck_.orientation;
  } else if (levelRefuted_) {
    ++levelRefutations_;
    if (levelRefutations_ <= kWarnedRepeatedFaults || levelRefutations_ % 100 == 0) {
      util::warn(
          "IMU readings still faulty at %.3f s (%s): the camera does not confirm them since they "
          "settled; the odometry restarts from the last pose the camera confirmed, and tracking "
          "stays lost until the camera confirms the IMU again\n",
          levelRefutedTime_, sensorNames(faultySensors_));
    }
  } else {
    const char *reason = "";
    if (!stateDiverged(reason)) return false;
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
