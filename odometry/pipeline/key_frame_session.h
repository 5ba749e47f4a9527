#ifndef ORVANDEL_ODOMETRY_PIPELINE_KEY_FRAME_SESSION_H_
#define ORVANDEL_ODOMETRY_PIPELINE_KEY_FRAME_SESSION_H_

// The key-frame back end (`useKeyFrameBackEnd`). It runs no filter of its
// own: per step it hands the inertial sample to a key-frame engine
// (key_frame_engine.h), tracks the frame set, prepares the engine's input
// (tracks, the nearest external pose or GNSS fix as a pose prior, a lidar
// cloud) and lets the engine write the output; tracking quality, the status
// label and the stored pose are kept around it.
//
// The engine is not part of this system. Without an engine factory handed
// down, construction throws std::invalid_argument: "Not built with support"
// with `useSlam` on, otherwise a text naming `useKeyFrameBackEnd`. A factory
// that yields no engine at the first step is a fatal error.
//
// Not supported, fatal consistency checks: lockBiases ("x:363"),
// conditionOnLastPose ("x:364"), covariance ("x:81"), pointBlockStart
// ("x:82"), outputInertialState ("x:85"). Triggers cannot be answered
// (fillOutput warns "ignoring trigger %g" and answersTriggers() is false), so
// the control delivers no trigger outputs for them; the low-latency front
// end answers triggers instead when it is on.
//
// What survives a reset (stored pose, last output, input record, lidar
// buffer, the engine factory) travels in KeyFrameSessionState; the engine and
// every other component are built anew.

#include <memory>

#include "odometry/pipeline/back_end.h"
#include "odometry/pipeline/key_frame_engine.h"

namespace odometry {

std::unique_ptr<BackEnd> createKeyFrameBackEnd(const Parameters &parameters,
                                               api::OutputProcessor *outputProcessor,
                                               KeyFrameEngineFactory engineFactory);
// A new key-frame back end on the state of `previous`, which must be one;
// `previous` is destroyed after the new one is built.
std::unique_ptr<BackEnd> recreateKeyFrameBackEnd(const Parameters &parameters,
                                                 std::unique_ptr<BackEnd> previous);

}  // namespace odometry

#endif  // ORVANDEL_ODOMETRY_PIPELINE_KEY_FRAME_SESSION_H_
