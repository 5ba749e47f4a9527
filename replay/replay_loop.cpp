// Running a replay: the stepping thread pulls one sample at a time from the
// input chain and posts it to the "replayQueue" worker, which paces it against
// the steady clock and feeds it to the Vio.

#include <chrono>
#include <stdexcept>
#include <string>
#include <system_error>

#include "parameters/command_line_parameters.h"
#include "replay/input_filters.h"
#include "replay/internal_replay_impl.h"
#include "util/error_text.h"
#include "util/logging.h"

namespace replay {
namespace {

double wallSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The replay whose callback this thread is running, if any.
thread_local const InternalReplayImpl *callbackReplay = nullptr;

const char *const kBackgroundRunning =
    "The replay is already playing on its own thread (startReplay); runReplay and "
    "replayOneLine cannot play it too.";
const char *const kHostRunning =
    "The replay is already being played by runReplay or replayOneLine on another thread.";

}  // namespace

CallbackScope::CallbackScope(const InternalReplayImpl *replay) : previous(callbackReplay) {
  callbackReplay = replay;
}

CallbackScope::~CallbackScope() { callbackReplay = previous; }

bool InternalReplayImpl::insideCallback() const { return callbackReplay == this; }

InternalReplayImpl::~InternalReplayImpl() {
  try {
    closeReplay(false);
  } catch (...) {
    // Closing from the replay's own thread cannot join it; the members still go.
  }
  // The Vio's delivery threads call back into this object: stop them first
  // (outside the lock, which a last callback may still take).
  queue.enqueue([] {}, true);
  ReplayVio ending;
  {
    std::lock_guard<std::mutex> lock(engineMutex);
    ending = std::move(engine);
  }
  ending.internals.reset();
  ending.vio.reset();
  // Then an error the host never received (close() or the next step would
  // have thrown it: a callback's exception, a decoder that died, a failed
  // save) is printed, as a Vio destroyed before its shutdown prints a
  // callback's: a replay let go without close() must not pass for one that
  // ended well.
  std::exception_ptr unreceived;
  {
    std::lock_guard<std::mutex> lock(errorMutex);
    unreceived = threadError ? threadError : error;
    threadError = nullptr;
    error = nullptr;
  }
  if (unreceived) {
    util::warn(
        "The replay stopped on an error (%s); it was destroyed before handing it to the "
        "host.\n",
        util::exceptionText(unreceived).c_str());
  }
}

void InternalReplayImpl::startReplay() {
  // Held until the pointer is stored: the thread may reach a callback that
  // closes or drops the replay before the constructor of std::thread returns.
  std::lock_guard<std::mutex> lock(threadMutex);
  if (replayThread) return;
  // The host's stepping marks itself before it looks at this flag, and this
  // looks at the host's mark after setting the flag: of two threads starting
  // at once, at least one sees the other.
  background.store(true);
  if (hostSteppers.load() > 0) {
    background.store(false);
    throw std::logic_error(std::string("startReplay: ") + kHostRunning);
  }
  replayThread = std::make_unique<std::thread>([this] {
    replayThreadId.store(std::this_thread::get_id());
    try {
      while (step()) {
      }
    } catch (...) {
      // The replay has ended; close() hands the error to the host.
      std::lock_guard<std::mutex> lock(errorMutex);
      threadError = std::current_exception();
    }
  });
}

// One stepper for the whole run: between two steps close() from another
// thread would otherwise find nobody stepping, end the replay and return,
// and the host could destroy the replay while this loop is still in it.
void InternalReplayImpl::runReplay() { stepAsHost(true); }

bool InternalReplayImpl::replayOneLine() { return stepAsHost(false); }

// A second host thread is refused rather than made to wait: the count is
// taken before the lock. The lock is declared first so that it is released
// last: a close() waiting for it may destroy the replay as soon as it has it.
bool InternalReplayImpl::stepAsHost(bool toTheEnd) {
  std::unique_lock<std::mutex> stepping(hostStepMutex, std::defer_lock);
  if (hostSteppers.fetch_add(1) > 0) {
    hostSteppers.fetch_sub(1);
    throw std::logic_error(kHostRunning);
  }
  struct Leave {
    InternalReplayImpl &replay;
    ~Leave() {
      replay.hostStepThreadId.store(std::thread::id());
      replay.hostSteppers.fetch_sub(1);
    }
  } leave{*this};
  if (background.load() && !finished.load()) throw std::logic_error(kBackgroundRunning);
  stepping.lock();
  hostStepThreadId.store(std::this_thread::get_id());
  if (!toTheEnd) return step();
  while (step()) {
  }
  return false;
}

bool InternalReplayImpl::step() {
  started.exchange(true);
  if (failed.load()) {
    finish();
    rethrowError();
  }
  if (finished.load()) return false;
  Sample sample;
  bool read = false;
  if (!stopRequested.load()) {
    const std::shared_ptr<odometry::InputFilter> head = chainHead();
    try {
      read = head && head->next(sample);
      // The host's filter too: on the replay's own thread an exception
      // escaping the step would leave the replay unfinished for close().
      if (read && sampleFilter && !sampleFilter(sample)) return true;
    } catch (...) {
      recordError(std::current_exception());
      read = false;
    }
  }
  if (read) {
    if (feedVio.load()) {
      enqueueJob([this, sample = std::move(sample)]() mutable { processSample(sample); });
    } else {
      enqueueJob([this, sample = std::move(sample)] {
        const double delay = paceSample(sample);
        if (sampleCallback) {
          CallbackScope scope(this);
          sampleCallback(sample, delay);
        }
      });
    }
    return true;
  }
  finish();
  rethrowError();
  return false;
}

orvandel::Vio *InternalReplayImpl::getVio() const {
  std::lock_guard<std::mutex> lock(engineMutex);
  return engine.vio.get();
}

std::shared_ptr<odometry::InputFilter> InternalReplayImpl::chainHead() {
  std::lock_guard<std::mutex> lock(chainMutex);
  return inputChain;
}

// A switchable filter is made once, around the head of the moment; only the
// head pointer changes under the lock, and the stepping thread keeps pulling
// from the head it took.
void InternalReplayImpl::toggleInputFilter(int kind) {
  std::unique_lock<std::mutex> lock(chainMutex);
  if (!inputChain) return;
  if (kind == 0) {
    if (!gnssPauseFilter) inputChain = gnssPauseFilter = createInputFilterGnssPause(inputChain);
    const auto filter = gnssPauseFilter;
    lock.unlock();
    filter->toggle();
  } else if (kind == 1) {
    if (!occlusionFilter) {
      inputChain = occlusionFilter = createInputFilterSimulatedOcclusion(inputChain);
    }
    const auto filter = occlusionFilter;
    lock.unlock();
    filter->toggle();
  }
}

// A failing job stops the replay: later jobs are skipped and the stepping
// thread rethrows the error at its next step.
void InternalReplayImpl::enqueueJob(std::function<void()> job) {
  queue.enqueue([this, job = std::move(job)] {
    if (failed.load()) return;
    try {
      job();
    } catch (...) {
      recordError(std::current_exception());
    }
  });
}

void InternalReplayImpl::recordError(std::exception_ptr exception) {
  std::lock_guard<std::mutex> lock(errorMutex);
  if (!error) error = exception;
  failed.store(true);
}

// The Vio's shutdown may fail (files not saved) after the replay has already
// failed (a host callback's exception, a dead decoder): the host receives
// both, the first nested in one std::runtime_error that names them.
void InternalReplayImpl::recordShutdownError(std::exception_ptr exception) {
  std::lock_guard<std::mutex> lock(errorMutex);
  error = error ? util::withFollowingErrors(error, util::exceptionText(exception)) : exception;
  failed.store(true);
}

void InternalReplayImpl::rethrowError() {
  std::exception_ptr exception;
  {
    std::lock_guard<std::mutex> lock(errorMutex);
    std::swap(exception, error);
  }
  if (exception) std::rethrow_exception(exception);
}

// Every posted job runs, then the Vio shuts down on this thread and the input
// chain (its video decoders and their threads) is released. A file the Vio
// could not write as it ended is an error of the replay.
void InternalReplayImpl::finish() {
  if (finished.load()) return;
  queue.enqueue([] {}, true);
  ReplayVio ending;
  {
    std::lock_guard<std::mutex> lock(engineMutex);
    ending = std::move(engine);
  }
  if (ending.internals) {
    try {
      ending.internals->shutdown();
    } catch (...) {
      recordShutdownError(std::current_exception());
    }
  }
  ending.internals.reset();
  ending.vio.reset();
  rgbVideo.reset();
  {
    std::lock_guard<std::mutex> lock(chainMutex);
    inputChain.reset();
    gnssPauseFilter.reset();
    occlusionFilter.reset();
  }
  finished.exchange(true);
}

// A stop ends the pacing waits at once, so the samples already posted are
// fed without delay and the worker drains promptly.
void InternalReplayImpl::requestStop() {
  {
    std::lock_guard<std::mutex> lock(pacingMutex);
    stopRequested.exchange(true);
  }
  pacingWake.notify_all();
}

void InternalReplayImpl::closeReplay(bool rethrow) {
  // Inside one of its callbacks the replay's threads wait for this one, and
  // inside a host's step (its sample filter) the step waits for this: only
  // the stop is requested, and the replay ends at the next step.
  if (insideCallback() || hostStepThreadId.load() == std::this_thread::get_id()) {
    return requestStop();
  }
  if (replayThreadId.load() == std::this_thread::get_id()) {
    throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
  }
  std::unique_lock<std::mutex> lock(threadMutex);
  requestStop();
  queue.enqueue([] {}, true);
  while (replayThread && started.load() && !finished.load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (replayThread && replayThread->joinable()) replayThread->join();
  replayThread.reset();
  lock.unlock();
  // A host's step in progress on another thread (all of its runReplay) ends
  // first. A replay the host stepped and has not ended is ended here by the
  // step the host would take next, which throws the replay's error; the
  // destructor leaves the error to print, as nobody would receive it.
  // Nothing here touches the replay once the lock is released: a host that
  // drops the replay inside a callback meanwhile has it destroyed on another
  // thread, which waits for the lock.
  std::lock_guard<std::mutex> stepping(hostStepMutex);
  if (started.load() && !background.load() && !finished.load()) {
    if (rethrow) {
      step();
    } else {
      finish();
    }
  }
  if (!rethrow) return;
  std::exception_ptr exception;
  {
    std::lock_guard<std::mutex> lock(errorMutex);
    std::swap(exception, threadError);
  }
  if (exception) std::rethrow_exception(exception);
}

double InternalReplayImpl::paceSample(const Sample &sample) {
  if (!sample.frames) return 0.0;
  const double now = wallSeconds();
  if (!pacer) pacer.emplace(sample.time, now, playbackSpeed.load());
  const ReplayPacer::Decision decision = pacer->decide(sample.time, now);
  if (decision.wait) {
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(decision.delay));
    std::unique_lock<std::mutex> lock(pacingMutex);
    pacingWake.wait_until(lock, deadline, [this] { return stopRequested.load(); });
  }
  return decision.delay;
}

void InternalReplayImpl::processSample(Sample &sample) {
  const double delay = paceSample(sample);
  orvandel::Vio &vio = *engine.vio;
  const double t = sample.time;
  if (sample.gyroscope) {
    if (latencyTimer) lastGyroWallTime = wallSeconds();
    vio.addGyro(t, *sample.gyroscope);
  }
  if (sample.accelerometer) vio.addAcc(t, *sample.accelerometer);
  if (sample.altitude) vio.addAltitude(t, *sample.altitude);
  if (sample.vps) vio.addVps(t, *sample.vps);
  if (sample.gnss) vio.addGnss(sample.gnss->time, sample.gnss->position, sample.gnss->covariance);
  if (sample.lidar) engine.internals->addLidarSample(*sample.lidar);
  if (sample.externalPose) {
    vio.addAbsolutePose(sample.externalPose->pose, sample.externalPose->positionCovariance,
                        sample.externalPose->orientationVariance);
  }
  if (sample.triggerTag > 0) {
    if (latencyTimer && lastGyroWallTime > 0) {
      std::lock_guard<std::mutex> lock(latencyMutex);
      pendingTriggers.emplace_back(sample.triggerTag, lastGyroWallTime);
    }
    vio.addTrigger(t, sample.triggerTag);
  }
  if (sample.frames) {
    dispatchFrames(sample);
    ++frameCounter;
  }
  if (sampleCallback) {
    CallbackScope scope(this);
    sampleCallback(sample, delay);
  }
}

}  // namespace replay
