// Temporary: the mapping step joins once its components have landed.
#include <stdexcept>

#include "slam/engine/slam_driver.h"
namespace slam {
// Throws std::runtime_error "dev stub" on every call, whatever the arguments, so any mapper built
// through createSlam below fails when its factory runs.
std::unique_ptr<SyncSlam> SyncSlam::create(const odometry::Parameters &, const Slam::Input &,
                                           api::OutputProcessor *, DebugPublisher *) {
  throw std::runtime_error("dev stub");
}
std::unique_ptr<Slam> createSlam(const odometry::Parameters &parameters,
                                 api::OutputProcessor *sink) {
  // The lambda captures `parameters` by reference, so that object must outlive any call of the
  // factory made after this function returns.
  return createSlam(parameters,
                    [&parameters, sink](const Slam::Input &first, DebugPublisher *publisher) {
                      return SyncSlam::create(parameters, first, sink, publisher);
                    });
}
}  // namespace slam
