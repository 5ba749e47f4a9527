#ifndef ORVANDEL_API_OUTPUT_OUTPUT_CONVERTER_H_
#define ORVANDEL_API_OUTPUT_OUTPUT_CONVERTER_H_

// Turns each odometry output into a pooled public output, expressed in the
// output frame, and hands it to the recorder (when recording) and to the
// output processor. Runs on the odometry's thread.
//
// One mutex (the output mutex) guards the pool against its release at
// shutdown and serialises the travelled distance, the extra JSON values, the
// recorder call and the hand-over; filling the record runs without it.

#include <functional>
#include <memory>

#include "api/output/output_frame.h"
#include "api/output/output_record.h"
#include "odometry/pipeline/output_processor.h"

namespace odometry {
struct Output;
struct Parameters;
}  // namespace odometry
namespace util {
class GnssConverter;
}

namespace api {

class OutputConverter {
 public:
  // Fills the current per-camera camera-to-output matrices and cameras (the
  // vectors keep their storage). Called once per output.
  using CameraSource = std::function<void(MatrixList &, CameraList &)>;
  using Recorder = std::function<void(const std::shared_ptr<const orvandel::VioOutput> &)>;

  // Reads the parameters' imuToOutput and the switches of the output JSON;
  // the parameters, the GNSS converter and the processor must outlive it.
  static std::unique_ptr<OutputConverter> create(const odometry::Parameters &parameters,
                                                 util::GnssConverter &gnssConverter,
                                                 CameraSource cameraSource,
                                                 OutputProcessor &processor);

  virtual ~OutputConverter() = default;
  // Converts, records and hands over one output; drops it once the pool has
  // been released, and drops (with one warning per converter) an output whose
  // pose, velocity, pose trail or global pose is not finite.
  virtual void convert(const odometry::Output &output) = 0;
  // Sets or (with an empty function) clears the recorder, under the output
  // mutex, so that no output is being recorded when the call returns.
  virtual void setRecorder(Recorder recorder) = 0;
  // Shutdown: releases the pool under the output mutex; later outputs are
  // dropped.
  virtual void releasePool() = 0;
  virtual TravelledDistance travelledDistance() const = 0;
};

}  // namespace api

#endif  // ORVANDEL_API_OUTPUT_OUTPUT_CONVERTER_H_
