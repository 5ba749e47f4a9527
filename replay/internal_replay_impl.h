#ifndef ORVANDEL_REPLAY_INTERNAL_REPLAY_IMPL_H_
#define ORVANDEL_REPLAY_INTERNAL_REPLAY_IMPL_H_

// The replay's one implementation, shared by its construction
// (replay_construction.cpp), its loop (replay_loop.cpp), the hand-over of
// frames to the Vio (frame_dispatch.cpp) and the output callbacks
// (replay_outputs.cpp).
//
// Threads: the stepping thread (the host's, or the replay thread of
// startReplay) pulls samples from the input chain and posts each as a job to
// the "replayQueue" worker, which paces it and feeds the Vio; outputs arrive
// on the Vio's delivery thread.

#include <Eigen/Core>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "orvandel/types.h"
#include "replay/image_filters.h"
#include "replay/input_filter.h"
#include "replay/internal_replay.h"
#include "replay/replay_pacer.h"
#include "tracker/camera/frame_set.h"
#include "tracker/image/undistorter.h"
#include "util/allocator.h"
#include "util/bitmap.h"
#include "util/bounded_processing_queue.h"
#include "util/timing_statistics.h"

namespace tracker {
class Camera;
class Undistorter;
}  // namespace tracker

namespace replay {

class InternalReplayImpl;

// Marks the calling thread as running a host callback of `replay` for its
// lifetime (see InternalReplayImpl::insideCallback).
class CallbackScope {
 public:
  explicit CallbackScope(const InternalReplayImpl *replay);
  ~CallbackScope();
  CallbackScope(const CallbackScope &) = delete;
  CallbackScope &operator=(const CallbackScope &) = delete;

 private:
  const InternalReplayImpl *previous;
};

class InternalReplayImpl : public InternalReplay {
 public:
  InternalReplayImpl(ReplayBuilderData &data, std::unique_ptr<VioBuilderAccess> vioBuilder);
  ~InternalReplayImpl() override;

  void startReplay() override;
  void runReplay() override;
  bool replayOneLine() override;
  void setPlaybackSpeed(double speed) override { playbackSpeed.store(speed); }
  void setDryRun(bool dryRun) override { feedVio.store(!dryRun); }
  void setOutputCallback(
      const std::function<void(std::shared_ptr<const orvandel::VioOutput>)> &callback) override;
  void setExtendedOutputCallback(
      const std::function<void(std::shared_ptr<const orvandel::VioOutput>,
                               const std::vector<std::shared_ptr<const orvandel::Frame>> &)>
          &callback) override;
  void close() override { closeReplay(true); }

  void setSampleFilter(const std::function<bool(odometry::InputSample &)> &filter) override {
    sampleFilter = filter;
  }
  void setSampleCallback(
      const std::function<void(const odometry::InputSample &, double)> &callback) override {
    sampleCallback = callback;
  }
  void toggleInputFilter(int kind) override;
  std::shared_ptr<orvandel::Visualization> createVisualization(const std::string &type) override;
  void setVisualizationSettings(const api::VisualizationSettings &settings) override;
  void connectDebugAPI(odometry::DebugAPI &debugApi) override;
  std::shared_ptr<CommandLineParameters> getParameters() const override { return parameters; }
  orvandel::Vio *getVio() const override;
  bool isFinished() const override { return finished.load(); }
  int discardedFrames() const override { return discarded->load(); }

  // True while this thread runs one of the host's callbacks of this replay
  // (output callbacks, the sample callback): the replay must not wait there
  // for its own threads.
  bool insideCallback() const;
  // Makes the next step end the replay, without waiting for anything.
  void requestStop();

 private:
  using Sample = odometry::InputSample;

  // Construction.
  void loadParameters(ReplayBuilderData &data, VioBuilderAccess &builder);
  void startProfiling();
  std::unique_ptr<VideoInputSetup> setUpVideoInputs(const ReplayBuilderData &data);
  void setUpVideoSizes(VideoInputSetup &setup);
  std::string readCalibration(VioBuilderAccess &builder);
  void readAuxiliaryCamera(const nlohmann::json &calibration);
  void checkCalibratedCameras(const nlohmann::json &calibration) const;
  bool firstFrameIsStereo() const;
  void buildInputChain(std::unique_ptr<VideoInputSetup> setup);
  void applyCpuAffinity();

  // The loop.
  // One step of the host's thread, or all of them.
  bool stepAsHost(bool toTheEnd);
  bool step();
  std::shared_ptr<odometry::InputFilter> chainHead();
  void enqueueJob(std::function<void()> job);
  void recordError(std::exception_ptr error);
  void recordShutdownError(std::exception_ptr error);
  void rethrowError();
  void finish();
  void closeReplay(bool rethrow);
  double paceSample(const Sample &sample);
  void processSample(Sample &sample);

  // The frames of a sample to the Vio.
  void dispatchFrames(Sample &sample);
  void feedTrackerFrameSet(const Sample &sample, int tag);
  void feedInputFrameSet(const Sample &sample, int tag);
  const orvandel::MonocularFeature *monocularFeatures(const Sample::CameraFrame &frame);

  // Outputs.
  void connectOutputs();
  void waitForRunningDelivery();
  void connectFrameSets();
  void handleOutput(const std::shared_ptr<const orvandel::VioOutput> &output);
  template <class Call>
  bool callHost(const Call &call);
  void callMapperCallback(const std::function<void()> &call);
  void measureLatency(int tag);
  void appendRgbFrame(const orvandel::VioOutput &output,
                      std::vector<std::shared_ptr<const orvandel::Frame>> &frames);
  void appendCameraFrames(const orvandel::VioOutput &output,
                          std::vector<std::shared_ptr<const orvandel::Frame>> &frames);
  void storeFrameSet(const tracker::FrameSet &frameSet);
  std::shared_ptr<util::Bitmap> copyBitmap(const util::Bitmap &source);

  const std::string dataFolder;
  std::shared_ptr<CommandLineParameters> parameters;
  std::atomic<bool> feedVio{true};
  std::mutex threadMutex;  // guards replayThread
  std::unique_ptr<std::thread> replayThread;
  std::atomic<std::thread::id> replayThreadId{};
  // Who steps the replay: its own thread (startReplay) or host threads in
  // runReplay and replayOneLine; never both, and one host thread at a time.
  std::atomic<bool> background{false};
  std::atomic<int> hostSteppers{0};
  // Held by a host thread while it steps (for the whole of runReplay), so
  // that close() from another thread can wait for it; that thread's id
  // meanwhile, so that close() from inside its step (the sample filter) does
  // not wait for itself.
  std::mutex hostStepMutex;
  std::atomic<std::thread::id> hostStepThreadId{};
  std::atomic<double> playbackSpeed{1.0};
  std::atomic<bool> started{false};
  std::atomic<bool> stopRequested{false};
  std::atomic<bool> finished{false};
  std::function<bool(Sample &)> sampleFilter;
  std::function<void(const Sample &, double)> sampleCallback;
  // The host may replace the output callbacks while the Vio's delivery thread
  // calls them: the setters swap the shared holders under the mutex, the
  // delivery thread copies them under it and calls them after releasing it,
  // holding deliveryMutex, for which a setter then waits. The replay's
  // handler is registered with the Vio once, when it is built, so a setter
  // never touches the Vio (which the end of the replay destroys).
  using OutputCallback = std::function<void(std::shared_ptr<const orvandel::VioOutput>)>;
  using ExtendedOutputCallback =
      std::function<void(std::shared_ptr<const orvandel::VioOutput>,
                         const std::vector<std::shared_ptr<const orvandel::Frame>> &)>;
  std::mutex outputCallbackMutex;
  std::shared_ptr<const OutputCallback> outputCallback;
  std::shared_ptr<const ExtendedOutputCallback> extendedOutputCallback;
  std::atomic<bool> extendedOutputWanted{false};
  std::mutex deliveryMutex;
  // Set when one of the host's output or mapper callbacks has thrown.
  std::atomic<bool> hostCallbackFailed{false};

  // The recording's RGB video and its camera (from the calibration's
  // "auxiliary" entry), used by the output handler only.
  std::unique_ptr<VideoInput> rgbVideo;
  std::shared_ptr<const orvandel::Camera> auxiliaryCamera;
  std::shared_ptr<const tracker::Camera> auxiliaryModel;
  Eigen::Matrix4d rgbToPrimary = Eigen::Matrix4d::Identity();
  std::unique_ptr<tracker::Undistorter> rgbUndistorter;
  std::shared_ptr<const orvandel::Camera> undistortedRgbCamera;
  int nextRgbFrame = 1;

  // Copies of the camera images of each frame set, made as the frame set is
  // made and kept until its output is delivered (with the extended output
  // callback only). Copies, not the frame sets: those come from the Vio's
  // pools, which must not run dry however many outputs may wait.
  struct WaitingImage {
    int index = 0;      // of the Frame
    int poseIndex = 0;  // the output's camera pose it is given
    std::shared_ptr<util::Bitmap> bitmap;
  };
  struct WaitingImages {
    int frameSetIndex = 0;
    std::vector<WaitingImage> images;
  };
  std::mutex frameSetMutex;
  std::deque<WaitingImages> waitingImages;
  // As many as can wait for their outputs: the outputs the Vio's queue holds
  // and the frame sets the odometry may hold before their outputs.
  std::size_t waitingCapacity = 0;
  // Used on the thread that feeds the Vio only.
  std::map<int, std::unique_ptr<util::Allocator<util::Bitmap>>> bitmapPools;
  // Frame lines whose images could not be read, counted by the image filter.
  std::shared_ptr<std::atomic<int>> discarded = std::make_shared<std::atomic<int>>(0);
  std::vector<tracker::Frame *> trackingFrames;

  std::mutex latencyMutex;
  std::deque<std::pair<int, double>> pendingTriggers;
  double lastGyroWallTime = -1.0;

  std::shared_ptr<odometry::InputI> reader;
  std::mutex chainMutex;  // guards the chain's head against a switch from another thread
  std::shared_ptr<odometry::InputFilter> inputChain;
  std::shared_ptr<odometry::InputFilterGnssPause> gnssPauseFilter;
  std::shared_ptr<odometry::InputFilterSimulatedOcclusion> occlusionFilter;
  std::vector<int> cameraIndices;

  std::unique_ptr<util::TimingStatistics> replayTimer;
  std::unique_ptr<util::TimingStatistics> latencyTimer;

  // Worker-thread state: pacing and the reused frame buffers.
  std::optional<ReplayPacer> pacer;
  std::mutex pacingMutex;
  std::condition_variable pacingWake;
  int frameCounter = 1;
  tracker::FrameSet frameSet;
  std::vector<orvandel::InputFrame> inputFrames;
  std::vector<orvandel::FreakKeyPointList> inputFeatureLists;
  std::vector<std::vector<orvandel::FreakKeyPoint>> inputFeatures;
  std::vector<std::vector<orvandel::MonocularFeature>> monoFeatures;
  std::atomic<bool> depthInFirstFrame{false};
  std::atomic<bool> alignedDepth{false};
  bool warnedDepthChannels = false;

  // The first error of a job, of the output handler or of the replay thread.
  std::mutex errorMutex;
  std::exception_ptr error;
  std::atomic<bool> failed{false};
  std::exception_ptr threadError;

  // The Vio and its internal inputs, released when the replay finishes. The
  // stepping and worker threads use it freely; the host's other calls take
  // engineMutex, which the release takes too.
  mutable std::mutex engineMutex;
  ReplayVio engine;

  // Last: destroyed first, after close has let every job run.
  util::BoundedProcessingQueue queue{4, "replayQueue"};
};

}  // namespace replay

#endif  // ORVANDEL_REPLAY_INTERNAL_REPLAY_IMPL_H_
