/*
 * Gives Configuration a move that leaves the source in a defined state, and reads boolean
 * overrides from its free-form parameters. Move construction goes through move assignment.
 * Assignment copies every flag and number, moves the strings, the shared offset and the map, then
 * clears those in the source. internalFlag looks up a key without inserting it.
 */
#include "wrappers/oak/src/configuration.h"

#include <utility>

namespace orvandel {
namespace daiPlugin {
namespace {

// The standard leaves moved-from strings and maps valid but unspecified; the
// record promises empty ones.
void clearMovedFrom(Configuration &record) {
  // Clearing after each move makes the moved-from texts empty whatever the library leaves in them.
  record.mapSavePath.clear();
  record.mapLoadPath.clear();
  record.aprilTagPath.clear();
  record.inputResolution.clear();
  record.recordingFolder.clear();
  // Drops only the source's share of the offset vector; the target now holds it.
  record.imuToGnss.reset();
  record.internalParameters.clear();
}

}  // namespace

// Members first take their in-class defaults and are then overwritten by the assignment. Here
// other is never *this.
Configuration::Configuration(Configuration &&other) noexcept { *this = std::move(other); }

Configuration &Configuration::operator=(Configuration &&other) noexcept {
  // Self-move returns unchanged; without this check, clearMovedFrom would empty the record's own
  // texts and map after they were moved into themselves.
  if (this == &other) return *this;
  // Flags and numbers are copied, not reset, so the source keeps them.
  useStereo = other.useStereo;
  useSlam = other.useSlam;
  useFeatureTracker = other.useFeatureTracker;
  fastVio = other.fastVio;
  forceRectified = other.forceRectified;
  forceUnrectified = other.forceUnrectified;
  useColor = other.useColor;
  useGrayDepth = other.useGrayDepth;
  mapSavePath = std::move(other.mapSavePath);
  mapLoadPath = std::move(other.mapLoadPath);
  useVioAutoExposure = other.useVioAutoExposure;
  aprilTagPath = std::move(other.aprilTagPath);
  meshRectification = other.meshRectification;
  depthScaleCorrection = other.depthScaleCorrection;
  extendedDisparity = other.extendedDisparity;
  fastImu = other.fastImu;
  useReaderThread = other.useReaderThread;
  imuFrequencyHz = other.imuFrequencyHz;
  accFrequencyHz = other.accFrequencyHz;
  gyroFrequencyHz = other.gyroFrequencyHz;
  ensureSufficientUsbSpeed = other.ensureSufficientUsbSpeed;
  silenceUsbWarnings = other.silenceUsbWarnings;
  monoQueueSize = other.monoQueueSize;
  depthQueueSize = other.depthQueueSize;
  imuQueueSize = other.imuQueueSize;
  keyframeCandidateEveryNthFrame = other.keyframeCandidateEveryNthFrame;
  inputResolution = std::move(other.inputResolution);
  recordingFolder = std::move(other.recordingFolder);
  recordingOnly = other.recordingOnly;
  disableCameras = other.disableCameras;
  imuToGnss = std::move(other.imuToGnss);
  internalParameters = std::move(other.internalParameters);
  // Must run after every move out of other, or it would clear values before they were taken.
  clearMovedFrom(other);
  return *this;
}

bool internalFlag(const Configuration &configuration, const std::string &key) {
  // find rather than operator[], so a missing key is not inserted and a const record can be read.
  const auto entry = configuration.internalParameters.find(key);
  // Exact text comparison: "TRUE", "1", an empty value or " true" with a space all count as false.
  return entry != configuration.internalParameters.end() &&
         (entry->second == "true" || entry->second == "True");
}

}  // namespace daiPlugin
}  // namespace orvandel
