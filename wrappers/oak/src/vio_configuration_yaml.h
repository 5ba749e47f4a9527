#ifndef ORVANDEL_WRAPPERS_OAK_SRC_VIO_CONFIGURATION_YAML_H_
#define ORVANDEL_WRAPPERS_OAK_SRC_VIO_CONFIGURATION_YAML_H_

#include <string>

#include "wrappers/oak/src/configuration.h"

namespace orvandel {
namespace daiPlugin {

// The engine's configuration text for a plug-in configuration: one
// "key: value" line per parameter that follows from the camera set-up, the
// SLAM and map options and the internal parameters (in key order, except the
// plug-in's own "isRae" and "useRaeBackCameras"), and last the line
// "parameterSets: [wrapper-base,oak-d,live...]".
//
// Internal parameter values are written as given, so they may be any YAML
// value. A path is written as given unless YAML would read it back as
// something else (a " #" starts a comment, for one); then it is written as a
// double-quoted scalar.
//
// With `useSlam` and `keyframeCandidateEveryNthFrame` below 1, throws the
// plug-in error "keyframeCandidateEveryNthFrame must be > 0 when useSlam is
// true.". Without `useSlam`, a `mapLoadPath` or `mapSavePath` throws the
// plug-in error "mapLoadPath is set but mapping is off, so nothing would use
// it: set useSlam: true (or give a mapper callback) to turn mapping on, or
// leave it out" (both: "mapLoadPath and mapSavePath are set ... them").
std::string vioConfigurationYaml(const Configuration &configuration);

}  // namespace daiPlugin
}  // namespace orvandel

#endif  // ORVANDEL_WRAPPERS_OAK_SRC_VIO_CONFIGURATION_YAML_H_
