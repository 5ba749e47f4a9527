#include "odometry/pipeline/sample_sync.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <deque>
#include <exception>
#include <limits>
#include <mutex>
#include <queue>
#include <thread>

#include "parameters/parameters.h"
#include "tracker/camera/frame_set.h"
#include "util/lidar_sample.h"
#include "util/logging.h"
#include "util/process_utils.h"

namespace odometry {

void RateEstimator::addSample(double time) {
  times_[write_] = time;
  write_ = (write_ + 1) % kSize;
  count_ = std::min(count_ + 1, kSize);
}

float RateEstimator::rate() const {
  if (count_ < 2) return 0.0f;
  const double newest = times_[(write_ + kSize - 1) % kSize];
  const double oldest = count_ < kSize ? times_[0] : times_[write_];
  const double span = newest - oldest;
  if (!(span > 0.0)) return 0.0f;
  return static_cast<float>((count_ - 1) / span);
}

namespace {

void sleepOneMillisecond() { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }

double monotonicSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Min-heap order by time.
template <class T>
struct LaterTime {
  bool operator()(const T &a, const T &b) const { return a.time > b.time; }
};
struct LaterFrame {
  bool operator()(const std::shared_ptr<tracker::FrameSet> &a,
                  const std::shared_ptr<tracker::FrameSet> &b) const {
    return a->time > b->time;
  }
};

// A heap whose underlying container is reachable, for the frame queue's
// thinning.
template <class T, class Order>
class Heap : public std::priority_queue<T, std::vector<T>, Order> {
 public:
  std::vector<T> &container() { return this->c; }
  void clear() { this->c.clear(); }
};

struct VpsSample {
  double time = 0.0;
  std::vector<VpsMatch> matches;
};

// The limit of an auxiliary queue: the configured one, or the generous cap
// when the configuration leaves it unbounded.
std::size_t effectiveLimit(std::uint32_t configured) {
  return configured == 0 ? SampleSync::kUnboundedQueueCap : std::size_t{configured};
}

class SampleSyncImplementation final : public SampleSync {
 public:
  SampleSyncImplementation(const Parameters &parameters, Callback callback)
      : p_(parameters.odometry), callback_(std::move(callback)) {
    if (p_.vioThread) worker_ = std::thread([this] { workerBody(); });
  }

  ~SampleSyncImplementation() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
      pendingTask_ = nullptr;
    }
    if (worker_.joinable()) worker_.join();
    // Callers still polling in runOnWorker see `stopping_` and leave.
    while (waiters_.load() > 0) sleepOneMillisecond();
  }

  void addFrame(std::shared_ptr<tracker::FrameSet> frameSet) override;
  void addImu(const ImuSample &sample) override;
  void addGnss(double time, const Eigen::Vector3d &enuPosition,
               const Eigen::Matrix3d &covariance) override {
    std::lock_guard<std::mutex> lock(mutex_);
    gnssQueue_.push_back({time, enuPosition, covariance});
    trimDeque(gnssQueue_, p_.maxQueuedAuxiliary, gnssDrops_, "gnssSamples");
  }
  void addLidar(const std::shared_ptr<util::LidarSample> &sample) override {
    std::lock_guard<std::mutex> lock(mutex_);
    lidarQueue_.push_back(sample);
    trimDeque(lidarQueue_, p_.maxQueuedLidar, lidarDrops_, "lidarSamples");
  }
  void addAltitude(double time, float value) override {
    std::lock_guard<std::mutex> lock(mutex_);
    altitudeQueue_.push_back({time, value});
    trimDeque(altitudeQueue_, p_.maxQueuedAuxiliary, altitudeDrops_, "altitudeSamples");
  }
  void addVps(double time, const std::vector<orvandel::CameraRayTo3DMatch> &matches) override {
    VpsSample sample;
    for (const auto &m : matches) {
      sample.matches.push_back({Eigen::Vector3d(m.ray.x, m.ray.y, m.ray.z),
                                Eigen::Vector3d(m.point.x, m.point.y, m.point.z)});
    }
    std::lock_guard<std::mutex> lock(mutex_);
    sample.time = time;
    vpsQueue_.push_back(std::move(sample));
    trimDeque(vpsQueue_, p_.maxQueuedAuxiliary, vpsDrops_, "vpsSamples");
  }
  void addTrigger(double time, int tag) override {
    std::lock_guard<std::mutex> lock(mutex_);
    triggerHeap_.push({time, tag});
    trimHeap(triggerHeap_, p_.maxQueuedTriggers, triggerDrops_, "triggers");
  }
  void addPoseSample(const PoseSample &sample) override {
    std::lock_guard<std::mutex> lock(mutex_);
    poseSampleHeap_.push(sample);
    trimHeap(poseSampleHeap_, p_.maxQueuedAuxiliary, poseSampleDrops_, "poseSamples");
  }
  void setTimeOffset(double offset) override {
    std::lock_guard<std::mutex> lock(mutex_);
    timeOffset_ = offset;
  }
  void runOnWorker(std::function<void()> task, bool wait) override;

 private:
  // Rethrows on the caller's thread what stopped the worker. Called with
  // mutex_ held.
  void rethrowWorkerError() const {
    if (workerError_) std::rethrow_exception(workerError_);
  }

  // Warns on the first drop and on every L-th after it, then drops the
  // oldest entry, while the queue holds more than its limit L.
  template <class Queue>
  void dropOldest(Queue &queue, std::size_t limit, std::uint64_t &drops, const char *name) {
    if (drops % limit == 0) util::warn("dropping %s\n", name);
    ++drops;
    queue.pop_front();
  }
  template <class T>
  void trimDeque(std::deque<T> &queue, std::uint32_t configured, std::uint64_t &drops,
                 const char *name) {
    const std::size_t limit = effectiveLimit(configured);
    while (queue.size() > limit) dropOldest(queue, limit, drops, name);
  }
  template <class H>
  void trimHeap(H &heap, std::uint32_t configured, std::uint64_t &drops, const char *name) {
    const std::size_t limit = effectiveLimit(configured);
    while (heap.size() > limit) {
      if (drops % limit == 0) util::warn("dropping %s\n", name);
      ++drops;
      heap.pop();
    }
  }

  bool isReady() const;
  bool popSyncedSample(SyncedSample &out, bool &startedBefore);
  bool popAndProcess();
  void drain();
  void workerBody();
  void thinFrameQueue();
  void attachAuxiliary(SyncedSample &out, double t);
  bool onOdometryThread() const { return odometryThread_.load() == std::this_thread::get_id(); }

  const OdometryParameters &p_;
  Callback callback_;
  std::thread worker_;
  std::atomic<std::thread::id> odometryThread_{std::thread::id()};
  std::atomic<int> waiters_{0};
  // Without a worker: a thread is draining, and drains asked for meanwhile.
  std::atomic<bool> draining_{false};
  std::atomic<int> drainRequests_{0};

  // Everything below is guarded by mutex_.
  std::mutex mutex_;
  bool stopping_ = false;
  std::exception_ptr workerError_;  // what stopped the worker, if anything
  bool outputStarted_ = false;
  std::function<void()> pendingTask_;
  // Written and read by the odometry thread only (the steps set it, the
  // release reads it), so what it shifts does not depend on timing.
  double timeOffset_ = 0.0;
  std::uint64_t framesReceived_ = 0;
  double newestImuTime_ = -1.0;
  bool inputRateWarned_ = false;
  std::uint64_t frameDropEvents_ = 0;
  double firstFrameTime_ = -1.0;
  double firstFrameWallTime_ = -1.0;
  double lastFrameTime_ = std::numeric_limits<double>::min();
  std::uint64_t lidarDrops_ = 0, poseSampleDrops_ = 0, gnssDrops_ = 0, altitudeDrops_ = 0,
                vpsDrops_ = 0, triggerDrops_ = 0, imuLimitWarnings_ = 0, imuDrops_ = 0;
  std::deque<GnssSample> gnssQueue_;
  std::deque<std::shared_ptr<util::LidarSample>> lidarQueue_;
  std::deque<AltitudeSample> altitudeQueue_;
  std::deque<VpsSample> vpsQueue_;
  Heap<ImuSample, LaterTime<ImuSample>> imuHeap_;
  Heap<std::shared_ptr<tracker::FrameSet>, LaterFrame> frameHeap_;
  std::priority_queue<Trigger, std::vector<Trigger>, LaterTime<Trigger>> triggerHeap_;
  std::priority_queue<PoseSample, std::vector<PoseSample>, LaterTime<PoseSample>> poseSampleHeap_;
  RateEstimator inputRate_, outputRate_;
  std::vector<PoseSample> releasedPoseSamples_;
  std::vector<Trigger> releasedTriggers_;
};

void SampleSyncImplementation::addImu(const ImuSample &sample) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    rethrowWorkerError();
    if (!imuHeap_.empty()) {
      const double gap = sample.time - newestImuTime_;
      if (gap > 0.1) {
        util::warn("Large time gap between IMU samples: %.4fs\n", gap);
        util::warn("  Gaps in IMU data may cause frame drops and degrade VIO accuracy.\n");
      }
      newestImuTime_ = std::max(newestImuTime_, sample.time);
    } else {
      newestImuTime_ = sample.time;
    }
    if (imuHeap_.size() >= kUnboundedQueueCap) {
      if (imuDrops_ % kUnboundedQueueCap == 0) util::warn("dropping imuSamples\n");
      ++imuDrops_;
      imuHeap_.pop();
    }
    imuHeap_.push(sample);
    // Before the first frame only the newest samples are kept. They are
    // trimmed here, as they arrive, rather than by the odometry thread: which
    // samples survive must not depend on when that thread looks.
    const int preFrame = p_.imuReleaseWithoutFrames;
    if (p_.visualUpdatesEnabled && framesReceived_ == 0 && preFrame >= 0) {
      while (imuHeap_.size() > static_cast<std::size_t>(preFrame)) imuHeap_.pop();
    }
  }
  if (!worker_.joinable()) drain();
}

// Keeps the 1st, 3rd, 5th, ... oldest queued frames.
void SampleSyncImplementation::thinFrameQueue() {
  std::vector<std::shared_ptr<tracker::FrameSet>> frames;
  while (!frameHeap_.empty()) {
    frames.push_back(frameHeap_.top());
    frameHeap_.pop();
  }
  for (std::size_t i = 0; i < frames.size(); i += 2) frameHeap_.push(frames[i]);
}

void SampleSyncImplementation::addFrame(std::shared_ptr<tracker::FrameSet> frameSet) {
  std::unique_lock<std::mutex> lock(mutex_);
  rethrowWorkerError();
  const std::size_t limit =
      p_.maxQueuedFrames == 0 ? kUnboundedFrameCap : std::size_t{p_.maxQueuedFrames};
  // With blocking replay a full queue waits for the worker, as long as the
  // worker can make progress. When it cannot (it waits for the IMU samples
  // of the queued frames, which may come from this very thread: frames
  // ahead of the IMU), waiting would never end and dropping the oldest frame
  // would drop every frame of a steady lead: the frame joins the queue
  // beyond the limit instead, up to a hard cap.
  bool beyondLimit = false;
  if (p_.blockingReplay && p_.vioThread) {
    const std::size_t hardCap = limit * kBlockingFrameCapFactor;
    while (!stopping_ && frameHeap_.size() >= limit) {
      if (!isReady()) {
        beyondLimit = true;
        if (frameHeap_.size() >= hardCap) {
          util::warn("dropping frame instead of blocking to avoid deadlock\n");
          frameHeap_.pop();
        }
        break;
      }
      lock.unlock();
      sleepOneMillisecond();
      lock.lock();
    }
  }
  const double t = frameSet->time;
  if (t == lastFrameTime_) {
    util::warn("Received frame with duplicate timestamp (%f s), discarding it\n", t);
    return;
  }
  lastFrameTime_ = t;
  // The configured camera-to-IMU shift is a constant of the rig: it puts the
  // frame on the IMU clock here. The estimated shift stays with the filter,
  // which applies it to its visual measurements.
  frameSet->time = t - p_.timeShift;
  const double shifted = frameSet->time;

  if (!beyondLimit && frameHeap_.size() >= limit) {
    util::warn("Dropping frames!\n");
    util::warn(
        "  VIO may be running too slow, data is being input too fast, or IMU samples are "
        "missing / time-offset from frames. (buffer size %zu)\n",
        frameHeap_.size());
    const double d = shifted - newestImuTime_;
    if (d > 0.05) {
      util::warn("  Frames are ahead of IMU by %.4fs\n", d);
    } else if (-d > 0.05) {
      util::warn("  IMU is ahead of frames by %.4fs\n", -d);
    }
    thinFrameQueue();
    ++frameDropEvents_;
  }

  if (framesReceived_ == 0) {
    firstFrameTime_ = shifted;
    firstFrameWallTime_ = monotonicSeconds();
  } else if (frameDropEvents_ > 0 && !inputRateWarned_ && framesReceived_ % 5 == 0) {
    const double w = monotonicSeconds() - firstFrameWallTime_;
    if (w > 0.0 && (shifted - firstFrameTime_) / w > 2.0) {
      util::warn(
          "Data is likely being input too fast to VIO (ratio %.2f), causing frames to be "
          "dropped.\n",
          (shifted - firstFrameTime_) / w);
      util::warn(
          "  If you are playing back data from the disk, please add delay between inputs, or set "
          "the parameter `blockingReplay: True` or `vioThread: False` to make VIO API calls "
          "blocking.\n");
      inputRateWarned_ = true;
    }
  }
  frameSet->frameNumber = static_cast<int>(framesReceived_);
  ++framesReceived_;

  if (p_.frameRateLimiter) {
    inputRate_.addSample(shifted);
    if (frameHeap_.size() >= 3) {
      const float in = inputRate_.rate(), out = outputRate_.rate();
      if (in > 0.0f && out > 0.0f) {
        const float f = (1.0f - out / in) * 1.1f;
        if (f > 0.0f) {
          const long n = static_cast<long>(std::ceil(1.0f / f));
          if (n > 0 && frameSet->frameNumber % n == 0) {
            frameHeap_.pop();
            util::warn(
                "Dropping frames! VIO is running too slow or data is being input too fast. "
                "(warning from frame rate limiter)\n");
          }
        }
      }
    }
  }
  frameHeap_.push(std::move(frameSet));
}

bool SampleSyncImplementation::isReady() const {
  if (imuHeap_.size() < 2) return false;
  const double oldest = imuHeap_.top().time;
  if (!(oldest <= newestImuTime_ - static_cast<double>(p_.imuBufferSeconds))) return false;
  if (!p_.visualUpdatesEnabled) return true;
  if (p_.maxQueuedImu != 0 && imuHeap_.size() >= std::size_t{p_.maxQueuedImu}) return true;
  return !frameHeap_.empty() && newestImuTime_ >= frameHeap_.top()->time;
}

void SampleSyncImplementation::attachAuxiliary(SyncedSample &out, double t) {
  for (const AltitudeSample &a : altitudeQueue_) {
    if (a.time <= t && t <= a.time + 1.0) {
      out.hasAltitude = true;
      out.altitude = a;
    }
  }
  if (out.hasAltitude) altitudeQueue_.clear();
  if (!out.frameSet) return;

  const double g = out.frameSet->time;
  while (!lidarQueue_.empty() && lidarQueue_.front()->endTime <= t) {
    std::shared_ptr<util::LidarSample> s = std::move(lidarQueue_.front());
    lidarQueue_.pop_front();
    if (t <= s->endTime + 3.0) {
      out.lidarSamples.push_back(std::move(s));
    } else {
      util::warn("discarding lidar sample at %f\n", s->endTime);
    }
  }
  for (VpsSample &v : vpsQueue_) {
    const double shifted = v.time - timeOffset_;
    if (shifted <= g && g <= shifted + 5.0) {
      out.hasVps = true;
      out.vpsTime = shifted;
      out.vpsMatches = v.matches;
    }
  }
  if (out.hasVps) vpsQueue_.clear();
  for (const GnssSample &s : gnssQueue_) {
    if (s.time <= g && g <= s.time + 0.1) {
      out.hasGnss = true;
      out.gnss = s;
    }
  }
  if (out.hasGnss) gnssQueue_.clear();
  while (!poseSampleHeap_.empty() && poseSampleHeap_.top().time <= g) {
    releasedPoseSamples_.push_back(poseSampleHeap_.top());
    poseSampleHeap_.pop();
  }
}

bool SampleSyncImplementation::popSyncedSample(SyncedSample &out, bool &startedBefore) {
  releasedPoseSamples_.clear();
  releasedTriggers_.clear();
  startedBefore = outputStarted_;
  if (pendingTask_) {
    // Cleared only after it ran, so that a waiting poster sees it done.
    pendingTask_();
    pendingTask_ = nullptr;
  }
  if (!isReady()) return false;
  const std::uint32_t M = p_.maxQueuedImu;
  if (M != 0 && imuHeap_.size() >= std::size_t{M}) {
    if (imuLimitWarnings_ % M == 0) {
      util::warn("IMU buffer max size exceeded, not waiting for more frames\n");
    }
    ++imuLimitWarnings_;
  }
  out.imu = imuHeap_.top();
  imuHeap_.pop();
  const double t = out.imu.time;
  if (!frameHeap_.empty()) {
    const std::shared_ptr<tracker::FrameSet> &F = frameHeap_.top();
    // The frame goes with the last sample at or before its time (isReady
    // left at least one sample queued): the back end then carries the
    // filter on to the frame's own time, so that the frame's pose and output
    // are those of its time, not of the nearest sample's. A frame at exactly
    // the next sample's time waits for that sample.
    if (imuHeap_.top().time > F->time) {
      out.frameSet = F;
      frameHeap_.pop();
    }
  }
  attachAuxiliary(out, t);
  while (outputStarted_ && !triggerHeap_.empty() && triggerHeap_.top().time <= t) {
    releasedTriggers_.push_back(triggerHeap_.top());
    triggerHeap_.pop();
  }
  if (p_.frameRateLimiter && out.frameSet) outputRate_.addSample(t);
  return true;
}

bool SampleSyncImplementation::popAndProcess() {
  SyncedSample sample;
  bool startedBefore = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!popSyncedSample(sample, startedBefore)) return false;
  }
  // The released lists are only written under the mutex by the odometry
  // thread itself, in popSyncedSample, so reading them here is safe.
  const bool started = callback_(sample, releasedPoseSamples_, releasedTriggers_);
  if (!startedBefore && started) {
    std::lock_guard<std::mutex> lock(mutex_);
    outputStarted_ = true;
  }
  return true;
}

void SampleSyncImplementation::drain() {
  // Without a worker the thread that drains is the odometry thread for as
  // long as it does; a task posted from a step it runs then runs inline.
  // One thread drains at a time, so that steps never overlap and run in
  // time order when several threads feed inputs: a thread that finds
  // another draining leaves its request to it, and the drainer looks again
  // before it lets go. A step's exception reaches the caller (there is no
  // worker to hold it); the drain state is restored on the way out so that
  // the next input drains again.
  struct Restore {
    std::atomic<std::thread::id> &thread;
    std::atomic<bool> &draining;
    std::thread::id previous;
    ~Restore() {
      thread.store(previous);
      draining.store(false);
    }
  };
  drainRequests_.fetch_add(1);
  bool idle = false;
  while (draining_.compare_exchange_strong(idle, true)) {
    drainRequests_.store(0);
    {
      Restore restore{odometryThread_, draining_,
                      odometryThread_.exchange(std::this_thread::get_id())};
      while (popAndProcess()) {
      }
    }
    if (drainRequests_.load() == 0) return;
    idle = false;
  }
}

void SampleSyncImplementation::workerBody() {
  util::setThreadName("vio");
  if (!p_.cpuAffinity.empty()) util::setCpuAffinity(p_.cpuAffinity);
  odometryThread_.store(std::this_thread::get_id());
  while (true) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) break;
    }
    try {
      if (!popAndProcess()) sleepOneMillisecond();
    } catch (...) {
      // Escaping this thread would end the host's process; the next input
      // gives it to the host instead.
      std::lock_guard<std::mutex> lock(mutex_);
      workerError_ = std::current_exception();
      pendingTask_ = nullptr;
      break;
    }
  }
}

void SampleSyncImplementation::runOnWorker(std::function<void()> task, bool wait) {
  if (onOdometryThread()) {
    // Posting to ourselves and waiting would never end: the thread that
    // runs posted tasks is this one.
    task();
    return;
  }
  struct Waiter {
    explicit Waiter(std::atomic<int> &count) : count(count) { ++count; }
    ~Waiter() { --count; }
    std::atomic<int> &count;
  } waiter(waiters_);
  std::unique_lock<std::mutex> lock(mutex_);
  while (pendingTask_ && !stopping_) {
    lock.unlock();
    sleepOneMillisecond();
    lock.lock();
  }
  // A stopped worker runs no task.
  if (stopping_ || workerError_) return;
  pendingTask_ = std::move(task);
  lock.unlock();
  if (!worker_.joinable()) drain();
  if (!wait) return;
  lock.lock();
  while (pendingTask_ && !stopping_) {
    lock.unlock();
    sleepOneMillisecond();
    lock.lock();
  }
}

}  // namespace

std::unique_ptr<SampleSync> SampleSync::create(const Parameters &parameters, Callback callback) {
  return std::make_unique<SampleSyncImplementation>(parameters, std::move(callback));
}

}  // namespace odometry
