#ifndef ORVANDEL_API_OUTPUT_OUTPUT_JSON_H_
#define ORVANDEL_API_OUTPUT_OUTPUT_JSON_H_

// The JSON text of outputs: one compact line, keys in ascending byte order at
// every depth, numbers in the shortest text that reads back to the same
// double (2.0, 1e-05, 1e+15; NaN and infinities as null).

#include <Eigen/Core>
#include <nlohmann/json.hpp>
#include <string>

#include "api/output/output_frame.h"
#include "orvandel/types.h"

namespace odometry {
struct Output;
}

namespace api {

class OutputRecord;
class GnssOutputRecord;

nlohmann::json vectorToJson(const orvandel::Vector3d &v);
nlohmann::json quaternionToJson(const orvandel::Quaternion &q);
nlohmann::json matrix3ToJson(const Eigen::Matrix3d &m);  // rows of columns
nlohmann::json matrix3ToJson(const orvandel::Matrix3d &m);
nlohmann::json wgsToJson(const orvandel::WgsCoordinates &c);

// The text of an output: its extra values (when it carries any), then the
// pose, motion and status, and the global pose when it has one. A status
// outside INIT, TRACKING, LOST_TRACKING is the fatal error "invalid tracking
// status".
std::string outputToJson(const OutputRecord &output);

// The extra values of the output JSON, kept for a Vio's whole life: each
// output gets a snapshot of their text after they were updated from it.
class OutputJsonExtras {
 public:
  OutputJsonExtras();

  // Updates the values from an odometry output and returns their compact
  // text. `distance` is the travelled distance after this output.
  std::string update(const odometry::Output &output, const TravelledDistance &distance,
                     bool withPoseTrail, const OutputFrame &frame);

 private:
  nlohmann::json values;
};

}  // namespace api

#endif  // ORVANDEL_API_OUTPUT_OUTPUT_JSON_H_
