#ifndef ORVANDEL_API_VIO_BUILDER_DATA_H_
#define ORVANDEL_API_VIO_BUILDER_DATA_H_

// The settings behind a public Vio::Builder, and the record the builder hands
// to the Vio it builds.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "api/visualization/visualization_settings.h"
#include "orvandel/vio.h"
#include "parameters/camera_calibration.h"
#include "parameters/command_line_parameters.h"
#include "parameters/parameters.h"

namespace api {

using MapperCallback = std::function<void(std::shared_ptr<const orvandel::mapping::MapperOutput>)>;
using AutoExposureCallback = std::function<void(const orvandel::AutoExposureOutput &)>;

// What a Vio is constructed from.
struct DebugParameters {
  odometry::Parameters parameters;
  MapperCallback mapperCallback;
  AutoExposureCallback autoExposureCallback;
  VisualizationSettings visualizationSettings;
  std::string recordingFolder;
  bool recordingOnly = false;
  // One intrinsic scale factor per camera.
  std::vector<double> cameraScales;
  // Tracker images keep a colour copy of their frame (for mapping).
  bool keepColorFrames = false;
};

// Copies of a Vio::Builder share one of these. Besides the public setters,
// the replay fills the parameters override and the per-camera scales and
// widths of the images it delivers.
class BuilderData : public orvandel::Vio::Builder::Data {
 public:
  std::string configurationYaml;
  std::string configurationJson;
  std::string calibrationJson;
  std::string recordingFolder;
  std::unique_ptr<orvandel::Frontend> frontend;
  // When set, used unchanged: neither configuration text is applied to it.
  std::shared_ptr<CommandLineParameters> parametersOverride;
  int scaledWidth = -1;
  std::vector<double> cameraScales;
  std::vector<int> cameraWidths;
  bool recordingOnly = false;
  MapperCallback mapperCallback;
  AutoExposureCallback autoExposureCallback;
};

// The builder's settings; throws std::invalid_argument for a builder that was
// not made by Vio::builder().
BuilderData &builderData(const orvandel::Vio::Builder &builder);

// The intrinsic scale factor of each camera: a width the images are
// delivered at (the replay's) decides a camera's factor against its
// calibrated width; else a given per-camera factor (0 counts); else the
// scaled width of setCalibrationJSONScaled against the first camera's
// calibrated width; else 1. A scaled width without the first camera's width
// throws std::invalid_argument.
std::vector<double> cameraScales(const BuilderData &data,
                                 const std::vector<CameraCalibration> &cameras);

}  // namespace api

#endif  // ORVANDEL_API_VIO_BUILDER_DATA_H_
