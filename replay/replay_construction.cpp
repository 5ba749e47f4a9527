// Construction of a replay: parameters, profiling, the recording's reader and
// video inputs, the calibration, the Vio, the input chain and the worker's
// CPU affinity.

#include <algorithm>
#include <cmath>
#include <exception>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

#include "api/values/camera_impl.h"
#include "parameters/command_line_parameters.h"
#include "parameters/parameter_parser.h"
#include "replay/descriptor_filters.h"
#include "replay/internal_replay_impl.h"
#include "replay/recording_lines.h"
#include "replay/recording_reader.h"
#include "tracker/camera/camera.h"
#include "util/file_utils.h"
#include "util/line_reader.h"
#include "util/logging.h"
#include "util/process_utils.h"
#include "util/timing_holders.h"

namespace replay {
namespace {

using nlohmann::json;

enum class ConfigurationFormat { YAML, JSON };

// `sourceOf` names the file a key of the text came from, when one did.
void applyConfiguration(const std::string &text, ConfigurationFormat format,
                        odometry::Parameters &parameters,
                        const std::function<std::string(const std::string &key)> &sourceOf = {}) {
  ParameterParser parser;
  std::istringstream in(text);
  if (format == ConfigurationFormat::YAML) {
    parser.parseYaml(in);
  } else {
    parser.parseJson(in);
  }
  parameters.setFromParser(parser);
  parser.checkAllUsed(sourceOf);
}

// The top-level keys of a YAML text, parsed once for the lookups of any
// number of keys; none for text that does not parse on its own.
class YamlKeys {
 public:
  explicit YamlKeys(const std::string &text) {
    try {
      std::istringstream in(text);
      parser.parseYaml(in);
      parsed = true;
    } catch (const std::exception &) {
    }
  }
  bool has(const std::string &key) const { return parsed && parser.has(key); }

 private:
  ParameterParser parser;
  bool parsed = false;
};

// Entry `index` of a per-camera list; cameras beyond it use the first entry.
int perCamera(const std::vector<int> &list, int index) {
  if (list.empty()) return -1;
  return index < static_cast<int>(list.size()) ? list[index] : list[0];
}

Eigen::Matrix4d readRgbToPrimary(const json &rows) {
  const std::size_t n = rows.size();
  bool square = rows.is_array() && (n == 3 || n == 4);
  for (std::size_t i = 0; square && i < n; ++i)
    square = rows.at(i).is_array() && rows.at(i).size() == n;
  if (!square) {
    throw std::invalid_argument(
        "\"rgbToPrimary\" of the calibration's \"auxiliary\" camera must be a 3x3 or 4x4 matrix");
  }
  // A 3x3 rotation leaves the translation zero.
  Eigen::Matrix4d matrix = Eigen::Matrix4d::Identity();
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t k = 0; k < n; ++k) matrix(i, k) = rows.at(i).at(k).get<double>();
  }
  return matrix;
}

// A calibration that exists but is no regular file (a named pipe would block
// the reading, a device might never end) is refused rather than skipped.
void refuseIfNotRegular(const std::string &path) {
  util::FileOpening opening;
  util::openRegularFile(path, &opening);
  if (opening == util::FileOpening::kNotRegular) {
    throw std::runtime_error(path + " is not a regular file.");
  }
}

}  // namespace

InternalReplayImpl::InternalReplayImpl(ReplayBuilderData &data,
                                       std::unique_ptr<VioBuilderAccess> vioBuilder)
    : dataFolder(data.dataFolder) {
  if (dataFolder.empty()) throw std::invalid_argument("no dataFolder");
  if (!vioBuilder) throw std::invalid_argument("a replay needs a Vio builder");
  loadParameters(data, *vioBuilder);
  startProfiling();
  reader = createRecordingReader(dataFolder, &parameters->parameters);
  std::unique_ptr<VideoInputSetup> setup = setUpVideoInputs(data);

  const std::string calibrationText = readCalibration(*vioBuilder);
  std::vector<double> scales;
  std::vector<int> widths;
  for (const auto &[camera, info] : setup->info) {
    scales.push_back(info.scale);
    widths.push_back(info.width);
  }
  vioBuilder->setCameraScales(scales, widths);
  const json calibration = json::parse(calibrationText);
  checkCalibratedCameras(calibration);
  if (rgbVideo) readAuxiliaryCamera(calibration);

  // The host's mapper callback runs on the Vio's delivery thread as the
  // output callbacks do, may close or drop the replay as they may (the
  // replay's end waits for the final mapper output, so it must not be waited
  // for there), and what it throws ends the replay as theirs does.
  engine =
      vioBuilder->build([this](const std::function<void()> &call) { callMapperCallback(call); });
  if (!engine.vio || !engine.internals) throw std::logic_error("the Vio builder built no Vio");
  connectOutputs();
  connectFrameSets();
  buildInputChain(std::move(setup));
  applyCpuAffinity();
}

void InternalReplayImpl::loadParameters(ReplayBuilderData &data, VioBuilderAccess &builder) {
  parameters =
      data.parameters ? data.parameters : std::make_shared<CommandLineParameters>(0, nullptr, true);
  odometry::Parameters &p = parameters->parameters;
  if (data.targetFrameRate > 0) p.tracker.frameRate = data.targetFrameRate;
  if (!data.targetFrameWidths.empty()) {
    p.tracker.targetFrameWidth.assign(data.targetFrameWidths.begin(), data.targetFrameWidths.end());
  }

  std::string path = util::findFile(util::joinPath(dataFolder, "vio_config.yaml"), 1);
  if (!data.parametersFile.empty()) {
    if (!util::fileExists(data.parametersFile)) {
      throw std::invalid_argument("Custom parameters not found at " + data.parametersFile + ".");
    }
    path = data.parametersFile;
  }
  // The folder's configuration first, the host's own after it.
  const std::string fileYaml = path.empty() ? std::string() : util::readFile(path);
  std::string yaml = fileYaml;
  const std::string hostYaml = builder.configurationYaml();
  if (!hostYaml.empty()) yaml += "\n" + hostYaml;
  builder.setConfigurationYaml(yaml);
  // An unknown key names the file it is in; the host's own text is no file.
  // The file's keys are read at the first unknown key, once for all of them:
  // a configuration may hold thousands.
  std::unique_ptr<YamlKeys> fileKeys;
  const auto sourceOf = [&](const std::string &key) {
    if (!fileKeys) fileKeys = std::make_unique<YamlKeys>(fileYaml);
    return fileKeys->has(key) ? path : std::string();
  };
  if (!yaml.empty()) applyConfiguration(yaml, ConfigurationFormat::YAML, p, sourceOf);

  // The odometry runs on the replay's worker, and no output is dropped: a
  // slow host slows the replay down instead.
  p.odometry.vioThread = false;
  p.odometry.dropOutputsWhenFull = false;
  const std::string json = builder.configurationJson();
  if (!json.empty()) applyConfiguration(json, ConfigurationFormat::JSON, p);
  parameters->parseCommandLine(data.argc, data.argv, true);

  const CommandLineOptions &options = parameters->options;
  p.tracker.flowVisualization = options.displayOpticalFlow;
  p.tracker.epipolarVisualization = options.displayStereoEpipolarCurves;
  p.tracker.detectionMaskVisualization = options.displayFeatureDetectionMask;
  if (options.logLevel >= 2) p.verbosity = 2;
  if (options.logLevel >= 3) p.verbosity = 3;
  if (options.openvx) throw std::invalid_argument("Compiled without OpenVX support.");
  builder.setParametersOverride(parameters);
}

void InternalReplayImpl::startProfiling() {
  const odometry::OdometryParameters &odometry = parameters->parameters.odometry;
  if (!odometry.profiling) return;
  const bool detailed = odometry.detailedProfiling;
  for (util::TimingSlot slot : util::kTimingSlots) {
    util::setTimingStatistics(
        slot, std::make_unique<util::TimingStatistics>(util::timingSlotName(slot), detailed));
  }
  replayTimer = std::make_unique<util::TimingStatistics>("Replay", detailed);
  latencyTimer = std::make_unique<util::TimingStatistics>("Latency", detailed);
}

std::unique_ptr<VideoInputSetup> InternalReplayImpl::setUpVideoInputs(
    const ReplayBuilderData &data) {
  const CommandLineOptions &options = parameters->options;
  const odometry::TrackerParameters &tracker = parameters->parameters.tracker;
  int frameLimit = options.maxFrames;
  if (frameLimit > 0 && tracker.videoFrameStride > 0) frameLimit *= tracker.videoFrameStride;

  auto setup = std::make_unique<VideoInputSetup>();
  setup->folder = dataFolder;
  const int videoCount = reader->videoCount();
  cameraIndices.clear();
  for (int c = 0; c < videoCount && (c == 0 || tracker.useStereo); ++c) cameraIndices.push_back(c);
  for (int camera : cameraIndices) {
    VideoInputOptions video;
    video.path = reader->framePath(camera, &video.isImageFolder);
    video.convertToGray = tracker.videoAsGray;
    video.prefetch = tracker.videoPrefetch;
    video.useFfmpeg = data.useFfmpeg;
    video.ffmpegFilter = tracker.videoFilter;
    video.preload = parameters->parameters.odometry.preloadVideo;
    video.preloadLimit = frameLimit;
    setup->inputs[camera] = makeVideoInput(video);
    setup->info[camera] = CameraVideoInfo();
  }
  if (videoCount == 0 && util::fileExists(util::joinPath(dataFolder, "data.bin"))) {
    util::warn(
        "Raw frame files (data.bin) are a recording-only format and are not replayed; "
        "record videos (the default) or PNG folders to replay the images.\n");
  }

  if (setup->inputs.count(0)) {
    if (tracker.videoFrameStride >= 2) {
      setup->frameSubsampling = tracker.videoFrameStride;
    } else if (tracker.frameRate > 0) {
      // Only a target rate needs the recording's rate (a video's costs a probe).
      double rate = 0.0;
      bool known = reader->estimateFrameRate(&rate);
      if (!known) known = setup->inputs.at(0)->getFps(rate);
      if (known && std::isfinite(rate) && rate > 0) {
        // Bounded before the conversion: a tiny target rate must not make
        // the step overflow an int (it then keeps only the first frame).
        const double step = std::min(std::round(rate / tracker.frameRate), 1e9);
        setup->frameSubsampling = std::max(1, static_cast<int>(step));
      }
    }
  }
  setUpVideoSizes(*setup);

  const std::string rgbPath = util::joinPath(dataFolder, "rgb_video.mp4");
  if (util::fileExists(rgbPath)) {
    VideoInputOptions video;
    video.path = rgbPath;
    video.useFfmpeg = data.useFfmpeg;
    video.preload = parameters->parameters.odometry.preloadVideo;
    video.preloadLimit = options.maxFrames;
    rgbVideo = makeVideoInput(video);
  }
  return setup;
}

// Images wider than the tracker's target width are scaled down to it (never
// up); the command-line upsample width scales either way.
void InternalReplayImpl::setUpVideoSizes(VideoInputSetup &setup) {
  const std::vector<int> &upsample = parameters->options.targetFrameWidthUpsample;
  const std::vector<int> &target = parameters->parameters.tracker.targetFrameWidth;
  for (auto &[camera, info] : setup.info) {
    VideoInput &input = *setup.inputs.at(camera);
    input.getResolution(info.sourceWidth, info.sourceHeight);
    info.width = info.sourceWidth;
    info.height = info.sourceHeight;
    const int a = perCamera(upsample, camera);
    const int d = perCamera(target, camera);
    double factor = 1.0;
    if (a > 0) {
      factor = double(a) / info.sourceWidth;
    } else if (d > 0) {
      factor = std::min(double(d) / info.sourceWidth, 1.0);
    }
    if (factor != 1.0) {
      // The size an image resize by the factor gives: halves round to even.
      info.width = static_cast<int>(std::nearbyint(info.sourceWidth * factor));
      info.height = static_cast<int>(std::nearbyint(info.sourceHeight * factor));
      info.scale = factor;
      input.setOutputSize(info.width, info.height);
    }
    input.preload();
  }
}

std::string InternalReplayImpl::readCalibration(VioBuilderAccess &builder) {
  const std::string &customPath = parameters->options.calibrationPath;
  std::string path;
  if (!customPath.empty()) {
    refuseIfNotRegular(customPath);
    if (!util::fileExists(customPath)) {
      throw std::invalid_argument("Custom calibration not found at " + customPath + ".");
    }
    path = customPath;
  } else {
    refuseIfNotRegular(util::joinPath(dataFolder, "calibration.json"));
    path = util::findFile(util::joinPath(dataFolder, "calibration.json"), 1);
  }
  std::string text = builder.calibrationJson();
  if (text.empty() && !path.empty()) text = util::readFile(path);
  if (text.empty()) {
    throw std::runtime_error("No calibration found. Place `calibration.json` in the data folder.");
  }
  if (json::parse(text, nullptr, false).is_discarded()) {
    throw std::runtime_error("The calibration is not valid JSON.");
  }
  builder.setCalibrationJson(text);
  return text;
}

void InternalReplayImpl::readAuxiliaryCamera(const json &calibration) {
  if (!calibration.is_object() || !calibration.contains("auxiliary")) return;
  const std::vector<json> auxiliary = calibration.at("auxiliary").get<std::vector<json>>();
  if (auxiliary.empty()) return;
  const json &camera = auxiliary.front();
  rgbToPrimary = readRgbToPrimary(camera.at("rgbToPrimary"));
  tracker::CameraModelDefinition definition;
  definition.focalLengthX = camera.at("focalLengthX").get<double>();
  definition.focalLengthY = camera.at("focalLengthY").get<double>();
  definition.principalPointX = camera.at("principalPointX").get<double>();
  definition.principalPointY = camera.at("principalPointY").get<double>();
  if (camera.contains("distortionCoefficients")) {
    definition.model = static_cast<int>(tracker::CameraModel::BROWN_CONRADY);
    definition.distortionCoefficients =
        camera.at("distortionCoefficients").get<std::vector<double>>();
    if (definition.distortionCoefficients.size() != 8) {
      throw std::invalid_argument(
          "\"distortionCoefficients\" of the calibration's \"auxiliary\" camera must hold 8 "
          "values");
    }
  }
  const int width = readInt(camera.at("imageWidth"), "imageWidth");
  const int height = readInt(camera.at("imageHeight"), "imageHeight");
  if (width <= 0 || height <= 0) {
    throw std::invalid_argument(
        "\"imageWidth\" and \"imageHeight\" of the calibration's \"auxiliary\" camera must be "
        "positive");
  }
  auxiliaryModel = tracker::Camera::build(definition, width, height);
  auxiliaryCamera = std::make_shared<api::CameraImpl>(auxiliaryModel);
}

// A stereo recording needs a calibrated second camera; without one the Vio
// would fail only at the first frame, with an index error.
void InternalReplayImpl::checkCalibratedCameras(const json &calibration) const {
  if (cameraIndices.size() < 2) return;
  const json *cameras = calibration.is_object() && calibration.contains("cameras")
                            ? &calibration.at("cameras")
                            : nullptr;
  const std::size_t calibrated = cameras && cameras->is_array() ? cameras->size() : 0;
  // No cameras at all is the Vio builder's own refusal.
  if (calibrated == 0 || calibrated >= 2) return;
  if (!firstFrameIsStereo()) return;
  throw std::invalid_argument(
      "The recording is stereo (camera 1 has a video or PNG folder) but calibration.json "
      "calibrates only camera 0; add camera 1 to \"cameras\", or set `useStereo: false` to "
      "replay camera 0 alone.");
}

// Whether the first frame line of data.jsonl takes the stereo input: two
// image entries, neither of them a depth image, with pixels.
bool InternalReplayImpl::firstFrameIsStereo() const {
  std::ifstream file(reader->path(), std::ios::binary);
  util::LineReader lines(file, kMaxRecordingLineLength);
  std::string text;
  for (auto result = lines.next(text); result != util::LineReader::Result::END;
       result = lines.next(text)) {
    if (result != util::LineReader::Result::LINE || text.find("frames") == std::string::npos) {
      continue;
    }
    const json line = json::parse(text, nullptr, false);
    if (!line.is_object() || !line.contains("frames") || !line.at("frames").is_array()) continue;
    const json &entries = line.at("frames");
    if (entries.size() < 2) return false;
    for (const json &entry : entries) {
      if (!entry.is_object() || entry.contains("depthScale")) return false;
      if (entry.value("colorFormat", json()) == json("none")) return false;
    }
    return true;
  }
  return false;
}

void InternalReplayImpl::buildInputChain(std::unique_ptr<VideoInputSetup> setup) {
  const odometry::OdometryParameters &odometry = parameters->parameters.odometry;
  const odometry::TrackerParameters &tracker = parameters->parameters.tracker;
  const int frameSubsampling = setup->frameSubsampling;
  const int repeat = odometry.replayRepeat;
  InputFilterPtr head = reader;
  if (repeat != 1) head = createFilterRepeatInput(head, repeat);
  head = createFilterReadImages(head, cameraIndices, std::move(setup), tracker.readAllCameraImages,
                                tracker.secondCameraUpsideDown, discarded);
  if (repeat == 1) head = createFilterConsecutiveCheck(head);
  if (frameSubsampling > 1) head = createFilterFrameSub(head, frameSubsampling);
  if (tracker.imuSubsampling > 1) head = createFilterImuSub(head, tracker.imuSubsampling);
  if (!odometry.pauseData.empty()) head = createFilterPauseData(head, odometry.pauseData);
  if (odometry.replaySkipUntil > 0) head = createFilterSkipUntil(head, odometry.replaySkipUntil);
  if (parameters->options.maxFrames >= 0) {
    const int maxFrames = parameters->options.maxFrames;
    // A limit the user did not give for this run would cut it short unseen.
    if (!parameters->maxFramesSource.empty()) {
      util::warn("%s sets maxFrames %d: the replay stops after %d frames.\n",
                 parameters->maxFramesSource.c_str(), maxFrames, maxFrames);
    }
    head = createFilterMaxFrames(head, static_cast<std::uint64_t>(maxFrames));
  }
  if (tracker.intensityMatchStrength > 0) {
    head = createFilterMatchIntensities(head, false, tracker);
  }
  if (tracker.useStereo && cameraIndices.size() >= 2 && tracker.matchStereoIntensities) {
    head = createFilterMatchIntensities(head, true, tracker);
  }
  if (tracker.freakFeatureParser) head = createFilterFreakParser(head, dataFolder);
  if (tracker.freakFeatureFiles) head = createFilterFreakDetector(head, dataFolder);
  inputChain = head;
}

// The worker is pinned by a job that runs on it, so the affinity binds the
// thread that feeds the Vio (and runs the odometry), not the caller's.
void InternalReplayImpl::applyCpuAffinity() {
  const std::string cores = parameters->parameters.odometry.cpuAffinity;
  if (cores.empty()) return;
  std::exception_ptr failure;
  queue.enqueue(
      [&] {
        try {
          util::setCpuAffinity(cores);
        } catch (...) {
          failure = std::current_exception();
        }
      },
      true);
  if (failure) std::rethrow_exception(failure);
}

}  // namespace replay
