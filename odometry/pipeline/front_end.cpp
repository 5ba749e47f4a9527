#include "odometry/pipeline/front_end.h"

#include <Eigen/Geometry>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <deque>
#include <limits>
#include <mutex>
#include <queue>
#include <stdexcept>
#include <utility>
#include <vector>

#include "parameters/parameters.h"
#include "tracker/camera/frame_visualization.h"
#include "util/logging.h"

namespace odometry {
namespace {

constexpr double kNever = -1e100;

// The dead-reckoned state. The orientation is (w, x, y, z) and maps world
// into IMU coordinates like the filter's; angular velocity and acceleration
// are in world coordinates. An all-zero record means "no state".
struct Kinematics {
  double time = 0.0;
  Eigen::Vector3d position = Eigen::Vector3d::Zero();
  Eigen::Vector4d orientation = Eigen::Vector4d::Zero();
  Eigen::Vector3d velocity = Eigen::Vector3d::Zero();
  Eigen::Vector3d angularVelocity = Eigen::Vector3d::Zero();
  Eigen::Vector3d acceleration = Eigen::Vector3d::Zero();

  bool isNone() const { return orientation.isZero(0.0); }
};

Eigen::Quaterniond toQuaternion(const Eigen::Vector4d &q) {
  return Eigen::Quaterniond(q(0), q(1), q(2), q(3));
}
Eigen::Vector4d toVector(const Eigen::Quaterniond &q) {
  return Eigen::Vector4d(q.w(), q.x(), q.y(), q.z());
}
// R(q): world into IMU for a unit q; its transpose turns IMU vectors into
// world vectors.
Eigen::Matrix3d rotation(const Eigen::Vector4d &q) { return toQuaternion(q).toRotationMatrix(); }

// Spherical interpolation from the identity (c = 0) to dq (c = 1).
Eigen::Vector4d slerpFromIdentity(const Eigen::Vector4d &dq, double c) {
  const double d = dq(0);
  double k0 = 1.0 - c;
  double k1 = c;
  if (std::abs(d) < 1.0 - std::numeric_limits<double>::epsilon()) {
    const double theta = std::acos(std::abs(d));
    k0 = std::sin((1.0 - c) * theta) / std::sin(theta);
    k1 = std::sin(c * theta) / std::sin(theta);
  }
  if (d < 0.0) k0 = -k0;
  return k0 * Eigen::Vector4d(1.0, 0.0, 0.0, 0.0) + k1 * dq;
}

struct Request {
  double time;
  int tag;
  // Earliest first in the priority queue.
  bool operator<(const Request &other) const { return time > other.time; }
};

struct FrameRecord {
  double time;
  std::unique_ptr<FrameVisualization> visualization;
};

class FrontEndImpl final : public FrontEnd {
 public:
  explicit FrontEndImpl(const Parameters &parameters)
      : parameters_(parameters), gravity_(0.0, 0.0, -parameters.odometry.gravity) {
    if (parameters.odometry.frontEndTimeBlend && !(parameters.odometry.frontEndBlendTime > 0.0f)) {
      throw std::invalid_argument("frontEndBlendTime: must be positive with frontEndTimeBlend");
    }
    state_.orientation = Eigen::Vector4d(1.0, 0.0, 0.0, 0.0);
  }

  void addImu(const ImuSample &sample) override {
    std::lock_guard<std::mutex> lock(inputMutex_);
    latestImuTime_ = std::max(latestImuTime_, sample.time);
    imu_.push_back(sample);
    capImuBuffer();
    process();
  }

  void addBackEndOutput(const Output &output, bool full) override {
    // A NaN time never falls behind the IMU and would hold every later
    // output back.
    if (!std::isfinite(output.time)) return;
    std::lock_guard<std::mutex> lock(inputMutex_);
    pending_.emplace_back(output, full);
    process();
  }

  void setTimeOffset(double offset) override {
    if (std::isfinite(offset)) timeOffset_.store(offset);
  }

  void addFrame(double t, int tag, std::unique_ptr<FrameVisualization> visualization) override {
    std::lock_guard<std::mutex> lock(inputMutex_);
    request(t - timeOffset_.load(), tag, std::move(visualization));
  }

  void addTrigger(double t, int tag) override {
    std::lock_guard<std::mutex> lock(inputMutex_);
    request(t, tag, nullptr);
  }

  bool popOutput(Output &out) override {
    std::lock_guard<std::mutex> lock(outputMutex_);
    if (ready_.empty()) return false;
    out = std::move(ready_.front());
    ready_.pop_front();
    return true;
  }

 private:
  void request(double x, int tag, std::unique_ptr<FrameVisualization> visualization);
  void capImuBuffer();
  void process();
  void apply(const Output &o, bool full);
  void reanchor(const Output &o, double duration, double maxJump);
  void initialize(const Output &o);
  void integrate(const ImuSample &s);
  Kinematics blended() const;
  Kinematics advance(double x);
  bool emit();

  const Parameters parameters_;
  std::deque<ImuSample> imu_;
  std::uint64_t imuDrops_ = 0;
  // Leading samples of imu_ already integrated into state_.
  std::size_t replayIndex_ = 0;

  // Propagation state, and the correction being blended in: dq all zero
  // means no blend is running.
  Kinematics state_;
  Eigen::Vector3d dp_ = Eigen::Vector3d::Zero();
  Eigen::Vector4d dq_ = Eigen::Vector4d::Zero();
  Eigen::Vector3d dv_ = Eigen::Vector3d::Zero();
  double blendTime_ = 1.0;
  double blendRemaining_ = 0.0;
  const Eigen::Vector3d gravity_;
  Eigen::Vector3d accelerometerBias_ = Eigen::Vector3d::Zero();
  Eigen::Vector3d gyroscopeBias_ = Eigen::Vector3d::Zero();

  bool propagating_ = false;
  std::priority_queue<Request> requests_;
  std::deque<FrameRecord> frameRecords_;
  double latestImuTime_ = kNever;
  double latestRequestTime_ = kNever;
  double lastEmittedTime_ = kNever;
  std::atomic<double> timeOffset_{0.0};
  bool lastFull_ = false;
  Output lastBackEndOutput_;
  bool lastBackEndFull_ = false;
  std::deque<std::pair<Output, bool>> pending_;

  std::mutex inputMutex_;
  std::mutex outputMutex_;
  std::deque<Output> ready_;
};

void FrontEndImpl::request(double x, int tag, std::unique_ptr<FrameVisualization> visualization) {
  // Unordered in the request queue, and a NaN emitted time would end blending.
  if (!std::isfinite(x)) {
    util::warn("discarding trigger with a non-finite time\n");
    return;
  }
  if (visualization) frameRecords_.push_back({x, std::move(visualization)});
  latestRequestTime_ = std::max(latestRequestTime_, x);
  requests_.push({x, tag});
  process();
}

void FrontEndImpl::capImuBuffer() {
  while (imu_.size() > kImuBufferCap) {
    if (imuDrops_ % kImuBufferCap == 0) util::warn("dropping frontEndImuSamples\n");
    ++imuDrops_;
    imu_.pop_front();
    // A dropped sample that was integrated no longer counts; the propagation
    // itself keeps what it integrated.
    if (replayIndex_ > 0) --replayIndex_;
  }
}

void FrontEndImpl::process() {
  const double lag = parameters_.odometry.frontEndLag;
  while (!pending_.empty() && latestImuTime_ - lag > pending_.front().first.time) {
    apply(pending_.front().first, pending_.front().second);
    pending_.pop_front();
  }
  if (!propagating_) return;
  if (!requests_.empty()) {
    emit();
  } else {
    advance(latestRequestTime_);
  }
}

void FrontEndImpl::apply(const Output &o, bool full) {
  const OdometryParameters &p = parameters_.odometry;
  // Blending starts once something was emitted (times may be negative).
  const bool blendAllowed = lastEmittedTime_ > kNever;
  // Requests older than the previous back-end output were given up on when
  // it was applied; before the first one nothing older than it can be told.
  const double oldest = propagating_ ? lastBackEndOutput_.time : o.time;
  while (!requests_.empty() && requests_.top().time < oldest) requests_.pop();
  // Requests before o are answered from the propagation as it stands.
  while (!requests_.empty() && requests_.top().time < o.time) {
    const double x = requests_.top().time;
    if (x < lastEmittedTime_) {
      // The propagation never runs backwards.
      util::warn("unexpected trigger time, discarding\n");
      requests_.pop();
    } else if (!emit()) {
      util::warn("discarding trigger %g\n", x);
      requests_.pop();
    }
  }
  double duration = 0.0;
  if (p.frontEndTimeBlend && blendAllowed) {
    duration = (o.time - lastBackEndOutput_.time) / static_cast<double>(p.frontEndBlendTime);
  }
  reanchor(o, duration, p.frontEndBlendParameter);
  lastBackEndOutput_ = o;
  lastBackEndFull_ = full;
  propagating_ = true;
}

void FrontEndImpl::reanchor(const Output &o, double duration, double maxJump) {
  // Bring the old propagation up to o before leaving it.
  std::size_t n = 0;
  while (n < imu_.size() && imu_[n].time < o.time) {
    if (propagating_ && replayIndex_ == n) {
      integrate(imu_[n]);
      ++replayIndex_;
    }
    ++n;
  }
  imu_.erase(imu_.begin(), imu_.begin() + static_cast<std::ptrdiff_t>(n));
  if (replayIndex_ < n) {
    replayIndex_ = 0;
    initialize(o);
    return;
  }
  replayIndex_ -= n;
  const Kinematics before = blended();
  initialize(o);
  // Integrate again the newer samples the old propagation had used, so that
  // the two states are compared at the same sample.
  for (std::size_t i = 0; i < replayIndex_; ++i) integrate(imu_[i]);
  if (duration <= 0.0) return;

  const Kinematics after = blended();
  dp_ = before.position - after.position;
  dv_ = before.velocity - after.velocity;
  // dq ⊗ q_after = q_before, so a blend fraction of 1 reproduces the old
  // orientation and 0 the new one.
  const Eigen::Quaterniond dq =
      (toQuaternion(before.orientation) * toQuaternion(after.orientation).inverse()).normalized();
  dq_ = toVector(dq);
  if (maxJump * maxJump > dp_.squaredNorm()) {
    blendTime_ = blendRemaining_ = duration;
  } else {
    dq_.setZero();  // too large to hide: taken at once
  }
}

void FrontEndImpl::initialize(const Output &o) {
  state_.time = o.time;
  state_.position = o.currentPose.position;
  state_.orientation = o.currentPose.orientation;
  state_.velocity = o.velocity;
  for (int i = 0; i < 3; ++i) {
    state_.angularVelocity(i) = o.angularVelocity[i];
    state_.acceleration(i) = o.acceleration[i];
  }
  accelerometerBias_ = o.accelerometerBias;
  gyroscopeBias_ = o.gyroscopeBias;
  dq_.setZero();
}

void FrontEndImpl::integrate(const ImuSample &s) {
  const double dt = s.time - state_.time;
  state_.time = s.time;
  if (dt <= 0.0) return;
  const Eigen::Vector3d w = s.gyroscope - gyroscopeBias_;
  const Eigen::Vector3d f = s.accelerometer - accelerometerBias_;

  // q' = -1/2 Ω(ω) q, with Ω(ω) q = (0, ω) ⊗ q. Ω(ω)² = -|ω|² I, so the
  // matrix exponential over dt has the closed form
  //   exp(-dt/2 Ω) = cos(|ω| dt / 2) I - sin(|ω| dt / 2) / |ω| Ω,
  // an exact rotation step for a constant rate over the sample interval.
  Eigen::Matrix4d omega;
  omega << 0.0, -w.x(), -w.y(), -w.z(),  //
      w.x(), 0.0, -w.z(), w.y(),         //
      w.y(), w.z(), 0.0, -w.x(),         //
      w.z(), -w.y(), w.x(), 0.0;
  const double rate = w.norm();
  const double half = 0.5 * rate * dt;
  const double sincTerm = rate > 0.0 ? std::sin(half) / rate : 0.5 * dt;
  state_.orientation =
      (std::cos(half) * Eigen::Matrix4d::Identity() - sincTerm * omega) * state_.orientation;

  state_.position += dt * state_.velocity;
  const Eigen::Matrix3d imuToWorld = rotation(state_.orientation).transpose();
  const Eigen::Vector3d a = imuToWorld * f + gravity_;
  state_.velocity += dt * a;
  state_.acceleration = a;
  state_.angularVelocity = imuToWorld * w;

  if (blendRemaining_ > 0.0) {
    blendRemaining_ -= dt;
    if (blendRemaining_ <= 0.0) {
      blendRemaining_ = 0.0;
      dq_.setZero();
    }
  }
}

Kinematics FrontEndImpl::blended() const {
  if (dq_.isZero(0.0)) return state_;
  const double c = blendRemaining_ / blendTime_;
  Kinematics s = state_;
  s.position += c * dp_;
  s.velocity += c * dv_;
  const Eigen::Quaterniond q =
      toQuaternion(slerpFromIdentity(dq_, c)) * toQuaternion(state_.orientation);
  s.orientation = toVector(q.normalized());
  // The same body rate, seen through the blended orientation.
  s.angularVelocity =
      rotation(s.orientation).transpose() * rotation(state_.orientation) * state_.angularVelocity;
  return s;
}

Kinematics FrontEndImpl::advance(double x) {
  if (!propagating_ || replayIndex_ >= imu_.size()) return Kinematics();
  if (x <= imu_[replayIndex_].time) {
    // Nothing to integrate before x: the current state answers, unless x
    // lies before it.
    const Kinematics s = blended();
    const bool behind = replayIndex_ == 0 || x <= imu_[replayIndex_ - 1].time;
    if (behind && (s.isNone() || x < s.time)) return Kinematics();
    return s;
  }
  while (replayIndex_ < imu_.size() && imu_[replayIndex_].time < x) {
    integrate(imu_[replayIndex_]);
    ++replayIndex_;
  }
  return blended();
}

bool FrontEndImpl::emit() {
  const Request r = requests_.top();
  const Kinematics s = advance(r.time);
  if (s.isNone() || r.time > latestImuTime_) return false;

  Output out = lastBackEndOutput_;
  lastEmittedTime_ = r.time;
  out.currentPose.position = s.position;
  out.currentPose.orientation = s.orientation;
  out.velocity = s.velocity;
  for (int i = 0; i < 3; ++i) {
    out.angularVelocity[i] = static_cast<float>(s.angularVelocity(i));
    out.acceleration[i] = static_cast<float>(s.acceleration(i));
  }
  out.time = r.time;
  out.tag = r.tag;
  out.globalPose = nullptr;
  out.visualization = nullptr;
  while (!frameRecords_.empty() && frameRecords_.front().time <= r.time) {
    if (frameRecords_.front().time == r.time) {
      out.visualization =
          std::shared_ptr<FrameVisualization>(std::move(frameRecords_.front().visualization));
    }
    frameRecords_.pop_front();
  }
  if (out.pointFeatures) {
    // The list is shared with the back-end output, which must not change
    // once handed on: the pixel-free copy is the front end's own.
    auto points = std::make_shared<std::vector<PointFeature>>(*out.pointFeatures);
    for (PointFeature &point : *points) point.pixelX = point.pixelY = -1.0f;
    out.pointFeatures = std::move(points);
  }
  requests_.pop();
  if (lastBackEndFull_ || lastFull_) {
    std::lock_guard<std::mutex> lock(outputMutex_);
    ready_.push_back(std::move(out));
  }
  lastFull_ = lastBackEndFull_;
  return true;
}

}  // namespace

std::unique_ptr<FrontEnd> FrontEnd::create(const Parameters &parameters) {
  return std::make_unique<FrontEndImpl>(parameters);
}

}  // namespace odometry
