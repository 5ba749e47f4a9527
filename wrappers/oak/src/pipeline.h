#ifndef ORVANDEL_WRAPPERS_OAK_SRC_PIPELINE_H_
#define ORVANDEL_WRAPPERS_OAK_SRC_PIPELINE_H_

// The camera's node graph for a plug-in configuration, built inside the
// host's depthai pipeline so that a device started with it streams what a
// session expects: IMU packets, one or two mono images (raw or rectified),
// stereo depth, features tracked on the device, a thinned image stream of
// key-frame candidates, and an input for camera controls. Every stream is
// named "orvandel_" followed by its stream name.
//
// The pipeline also keeps the engine's configuration text for the
// configuration, an IMU-to-left-camera override, the data hooks and the
// mapper callback; a session copies them when it starts.

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "orvandel/mapping.h"
#include "wrappers/oak/src/configuration.h"
#include "wrappers/oak/src/device_queues.h"
#include "wrappers/oak/src/matrix4.h"
#include "wrappers/oak/src/vendor_handle.h"

namespace orvandel {
namespace daiPlugin {

// Callables that see the raw device messages a session receives; an empty
// one is not called.
using Hook = std::function<void(internal::RawMessage &)>;
struct Hooks {
  Hook imu;
  Hook monoPrimary;
  Hook monoSecondary;
  Hook depth;
  Hook color;
  Hook trackedFeatures;
};

namespace internal {

// A Script node's `inputs` or `outputs` collection; ports are fetched by name
// once and then kept.
class PortMap {
 public:
  PortMap() = default;
  explicit PortMap(std::shared_ptr<VendorHandle> collection) : collection_(std::move(collection)) {}
  std::shared_ptr<VendorHandle> operator[](const std::string &name);

 private:
  std::shared_ptr<VendorHandle> collection_;
  std::map<std::string, std::shared_ptr<VendorHandle>> ports_;
};

// One node of the graph: whether it was created, its handle and the handles
// of its named attributes, each fetched once right after creation.
struct NodeRecord {
  bool created = false;
  std::shared_ptr<VendorHandle> node;
  std::map<std::string, std::shared_ptr<VendorHandle>> attributes;
  // Script nodes only.
  PortMap inputs;
  PortMap outputs;

  // The attribute, or null when the node was not created.
  std::shared_ptr<VendorHandle> port(const std::string &name) const;
};

}  // namespace internal

class Pipeline {
 public:
  using MapperCallback = std::function<void(std::shared_ptr<const mapping::MapperOutput>)>;

  // Each builds the graph inside `daiPipeline`, which is not kept. Refused
  // combinations and resolutions throw plug-in errors; nodes created before
  // a failure stay in the host's pipeline.
  explicit Pipeline(internal::VendorHandle &daiPipeline);
  Pipeline(internal::VendorHandle &daiPipeline, const Configuration &configuration);
  Pipeline(internal::VendorHandle &daiPipeline, const Configuration &configuration,
           MapperCallback mapperCallback);
  Pipeline(Pipeline &&) = default;
  Pipeline &operator=(Pipeline &&) = default;

  // The pipeline's own copy; `useSlam` is forced on by a mapper callback or
  // an AprilTag path.
  Configuration configuration;
  internal::NodeRecord imu;
  internal::NodeRecord monoLeft;
  internal::NodeRecord monoRight;
  internal::NodeRecord monoPrimary;
  internal::NodeRecord monoSecondary;
  internal::NodeRecord color;
  internal::NodeRecord imageManip;
  internal::NodeRecord stereo;
  internal::NodeRecord featureTracker;
  internal::NodeRecord primaryScript;
  internal::NodeRecord secondaryScript;
  internal::NodeRecord xinControl;
  internal::NodeRecord xoutImu;
  internal::NodeRecord xoutLeft;
  internal::NodeRecord xoutRight;
  internal::NodeRecord xoutPrimaryScript;
  internal::NodeRecord xoutSecondaryScript;
  internal::NodeRecord xoutPrimary;
  internal::NodeRecord xoutSecondary;
  internal::NodeRecord xoutFeatures;
  internal::NodeRecord xoutDepth;
  // Row-major; all zeros means no override (the board's table is used).
  Matrix4 imuToCameraLeft{};
  // The engine's configuration text; the host may replace it.
  std::string orvandelConfigurationYAML;
  Hooks hooks;
  MapperCallback mapperCallback;

 private:
  class Builder;
};

}  // namespace daiPlugin
}  // namespace orvandel

#endif  // ORVANDEL_WRAPPERS_OAK_SRC_PIPELINE_H_
