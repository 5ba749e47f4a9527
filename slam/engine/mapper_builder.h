#ifndef ORVANDEL_SLAM_ENGINE_MAPPER_BUILDER_H_
#define ORVANDEL_SLAM_ENGINE_MAPPER_BUILDER_H_

// The mapper of a mapping step, and the output hook through which its
// outputs feed the dense reconstruction.

#include <memory>

#include "parameters/parameters.h"
#include "slam/engine/mapper.h"

namespace reconstruction {
class Reconstruction;
}

namespace slam {

// Hands every mapper output to the reconstruction, on the mapping thread:
// with `meshTexturing`, first the newest key frame of the output's map
// (addKeyFrame); then the output itself (update) when the reconstruction is
// idle. A busy reconstruction skips the output, except the final one when
// `meshSavePath` is set: that one waits until the reconstruction is idle, so
// the saved mesh covers the final map. Both must outlive the hook.
Mapper::OutputHook reconstructionHook(reconstruction::Reconstruction &reconstruction,
                                      const odometry::SlamParameters &parameters);

// A mapper with the reconstruction's hook when there is a reconstruction,
// else without a hook; none when there is no reconstruction and the host
// registered no mapper callback. Everything given must outlive the mapper.
std::unique_ptr<Mapper> buildMapper(const odometry::SlamParameters &parameters,
                                    api::OutputProcessor &processor,
                                    reconstruction::Reconstruction *reconstruction,
                                    const tracker::FrameSet &firstFrameSet);

}  // namespace slam

#endif  // ORVANDEL_SLAM_ENGINE_MAPPER_BUILDER_H_
