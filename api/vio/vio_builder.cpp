// Vio::builder, the builder's setters and build: the configuration sources
// combined into the parameters, calibration.json parsed into cameras, the
// per-camera intrinsic scales, the copies written into a recording folder.

#include <sstream>
#include <stdexcept>
#include <utility>

#include "api/values/calibration.h"
#include "api/vio/builder_data.h"
#include "api/vio/internal_api.h"
#include "api/vio/vio_implementation.h"
#include "parameters/parameter_parser.h"
#include "recorder/recorder.h"
#include "slam/engine/slam_handler.h"

namespace orvandel {

// Defined out of line; builderData's dynamic_cast needs Data to be a polymorphic type.
Vio::Builder::Data::~Data() = default;

// Every Builder copied from this one shares the one BuilderData, so a setter on any copy, chained
// or not, changes what every copy will build.
Vio::Builder Vio::builder() { return Builder(std::make_shared<api::BuilderData>()); }

Vio::Builder Vio::Builder::setConfigurationYAML(const std::string &yaml) {
  api::builderData(*this).configurationYaml = yaml;
  return *this;
}

Vio::Builder Vio::Builder::setConfigurationJSON(const std::string &json) {
  api::builderData(*this).configurationJson = json;
  return *this;
}

Vio::Builder Vio::Builder::setCalibrationJSON(const std::string &json) {
  api::builderData(*this).calibrationJson = json;
  return *this;
}

// Only the width is kept; cameraScales divides it by the first camera's imageWidth at build time,
// so the calibration must give that width.
Vio::Builder Vio::Builder::setCalibrationJSONScaled(const std::string &json, int width,
                                                    int height) {
  (void)height;  // one factor per camera, from the width alone
  api::BuilderData &data = api::builderData(*this);
  data.calibrationJson = json;
  data.scaledWidth = width;
  return *this;
}

Vio::Builder Vio::Builder::setRecordingFolder(const std::string &folder) {
  api::builderData(*this).recordingFolder = folder;
  return *this;
}

Vio::Builder Vio::Builder::setRecordingOnly(bool recordingOnly) {
  api::builderData(*this).recordingOnly = recordingOnly;
  return *this;
}

Vio::Builder Vio::Builder::setMapperCallback(
    const std::function<void(std::shared_ptr<const mapping::MapperOutput>)> &callback) {
  api::builderData(*this).mapperCallback = callback;
  return *this;
}

Vio::Builder Vio::Builder::setAutoExposureCallback(
    const std::function<void(const AutoExposureOutput &)> &callback) {
  api::builderData(*this).autoExposureCallback = callback;
  return *this;
}

// Moved in; buildInternalAPI moves it out again, so only the next build receives it.
Vio::Builder Vio::Builder::setFrontend(std::unique_ptr<Frontend> frontend) {
  api::builderData(*this).frontend = std::move(frontend);
  return *this;
}

std::unique_ptr<Vio> Vio::Builder::build() { return api::buildInternalAPI(*this); }

}  // namespace orvandel

namespace api {
namespace {

enum class Format { YAML, JSON };

// Parses the whole text first, then lets the parameters take the keys they know; checkAllUsed
// comes last so that any key left unread, such as noSuchKey, is refused with an invalid
// parameter(s) message.
void applyConfiguration(const std::string &text, Format format, odometry::Parameters &parameters) {
  ParameterParser parser;
  std::istringstream in(text);
  if (format == Format::YAML) {
    parser.parseYaml(in);
  } else {
    parser.parseJson(in);
  }
  parameters.setFromParser(parser);
  parser.checkAllUsed();
}

// The copies a recording carries of what its session was built from.
void writeRecordingCopies(const BuilderData &data, const odometry::Parameters &parameters) {
  // The recorder is destroyed when this function returns. The calibration is always copied, each
  // configuration text only when given, so a YAML-only build leaves no configuration.json.
  std::unique_ptr<recorder::Recorder> copies =
      recorder::Recorder::create(data.recordingFolder, parameters);
  copies->writeCalibration(data.calibrationJson);
  if (!data.configurationYaml.empty()) copies->writeVioConfig(data.configurationYaml);
  if (!data.configurationJson.empty()) copies->writeConfiguration(data.configurationJson);
}

}  // namespace

// Throws for a Builder whose data is null or not a BuilderData; every setter and every build
// passes through here first.
BuilderData &builderData(const orvandel::Vio::Builder &builder) {
  auto *data = dynamic_cast<BuilderData *>(builder.data.get());
  if (!data) throw std::invalid_argument("A Vio::Builder must be made by Vio::builder().");
  return *data;
}

// First match wins for each camera: a positive entry of cameraWidths with a positive calibrated
// width gives target over width; else a non-negative entry of cameraScales; else the shared
// factor; else 1.0. Example: scaledWidth 640 over a first width of 1280, with nothing else given,
// gives 0.5 for every camera.
std::vector<double> cameraScales(const BuilderData &data,
                                 const std::vector<CameraCalibration> &cameras) {
  // No cameras means nothing to scale, and the width check below is not made.
  if (cameras.empty()) return {};
  double shared = -1.0;
  if (data.scaledWidth >= 1) {
    const int firstWidth = cameras.front().imageWidth;
    // Checked whenever a scaled width is set, even if every camera later takes its factor from
    // elsewhere.
    if (firstWidth < 1) {
      throw std::invalid_argument(
          "setCalibrationJSONScaled() requires image dimensions to be specified in the "
          "calibration JSON.\n  In all camera objects, use syntax like: \"imageHeight\": 1080, "
          "\"imageWidth\": 1920");
    }
    shared = static_cast<double>(data.scaledWidth) / firstWidth;
  }
  std::vector<double> scales(cameras.size(), 1.0);
  for (std::size_t i = 0; i < cameras.size(); ++i) {
    // A widths list shorter than the cameras leaves the rest at -1, which falls to the later
    // branches.
    const int target = i < data.cameraWidths.size() ? data.cameraWidths[i] : -1;
    const int width = cameras[i].imageWidth;
    if (width > 0 && target > 0) {
      if (target != width) scales[i] = static_cast<double>(target) / width;
    } else if (i < data.cameraScales.size() && data.cameraScales[i] >= 0.0) {
      scales[i] = data.cameraScales[i];
    } else if (shared >= 0.0) {
      scales[i] = shared;
    }
  }
  return scales;
}

std::unique_ptr<InternalAPI> buildInternalAPI(const orvandel::Vio::Builder &builder) {
  BuilderData &data = builderData(builder);
  // A second build of the same builder has no front end.
  std::unique_ptr<orvandel::Frontend> frontend = std::move(data.frontend);
  const std::string yaml = data.configurationYaml;
  const std::string json = data.configurationJson;

  // An override bypasses both configuration texts entirely.
  std::shared_ptr<CommandLineParameters> parameters = data.parametersOverride;
  if (!parameters) {
    parameters = std::make_shared<CommandLineParameters>(0, nullptr, true);
    if (!yaml.empty()) {
      // The YAML is parsed before the conflict is checked, so an error inside the YAML is reported
      // first.
      applyConfiguration(yaml, Format::YAML, parameters->parameters);
      if (!json.empty()) throw std::invalid_argument("must have either calibration YAML or JSON");
    } else if (!json.empty()) {
      applyConfiguration(json, Format::JSON, parameters->parameters);
    }
  }
  if (frontend) {
    // The front end receives the YAML text alone; with no text at all configure is not called.
    if (!yaml.empty()) {
      frontend->configure(yaml);
    } else if (!json.empty()) {
      throw std::invalid_argument("must use YAML config with frontend");
    }
  }

  if (data.calibrationJson.empty()) throw std::invalid_argument("no calibration JSON data");
  std::istringstream calibration(data.calibrationJson);
  parseCalibration(calibration, *parameters);

  DebugParameters record;
  // record.parameters keeps the configured values, while running gets the mapper overrides below.
  record.parameters = parameters->parameters;
  if (parameters->cameras.empty()) {
    throw std::invalid_argument("No cameras defined in calibration file.");
  }
  record.cameraScales = cameraScales(data, parameters->cameras);
  record.recordingOnly = data.recordingOnly;
  record.recordingFolder = data.recordingFolder;

  record.mapperCallback = data.mapperCallback;
  odometry::Parameters running = record.parameters;
  if (record.mapperCallback) {
    // Mapping keeps the colour images of key frames and must not be reset
    // away when tracking is lost.
    running.slam.useSlam = true;
    record.keepColorFrames = true;
    running.odometry.resetOnLostTracking = false;
  }
  // Refused before anything is written. A recording-only session runs no
  // odometry: its settings wait, unchecked, for the replay of the recording.
  if (!record.recordingOnly) slam::checkSlamParameters(running);
  // The copies get the configured parameters without the mapper overrides, which replace them only
  // on the next line.
  if (!record.recordingFolder.empty()) writeRecordingCopies(data, record.parameters);
  record.parameters = running;
  record.autoExposureCallback = data.autoExposureCallback;
  // The session is built from running, the scales and the parsed cameras, plus the front end if
  // this build took one.
  return createVioImplementation(record, std::move(frontend), parameters->cameras);
}

}  // namespace api
