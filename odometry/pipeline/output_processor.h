#ifndef ORVANDEL_ODOMETRY_PIPELINE_OUTPUT_PROCESSOR_H_
#define ORVANDEL_ODOMETRY_PIPELINE_OUTPUT_PROCESSOR_H_

// The output delivery of the public interface as the layers beneath it see
// it. The public interface implements it (delivery threads and the host's
// callbacks); the odometry only passes a pointer to it on, and the mapping
// side hands its mapper outputs to it. It is declared here, at the lowest
// layer that refers to it, so that nothing links upwards.

#include <functional>
#include <memory>
#include <string>

namespace orvandel {
class VioOutput;
namespace mapping {
struct MapperOutput;
}
}  // namespace orvandel

namespace api {

// One mapper output on its way to the host. The producer always sets
// `completion`, which is called once the host's mapper callback has returned
// (or the output has been dropped).
struct MapperOutputTask {
  std::shared_ptr<const orvandel::mapping::MapperOutput> output;
  std::function<void()> completion;
};

class OutputProcessor {
 public:
  using VioCallback = std::function<void(std::shared_ptr<const orvandel::VioOutput>)>;
  using MapperCallback =
      std::function<void(std::shared_ptr<const orvandel::mapping::MapperOutput>)>;

  virtual ~OutputProcessor() = default;
  virtual void addMapperOutput(std::shared_ptr<MapperOutputTask> task) = 0;
  virtual void addVioOutput(std::shared_ptr<const orvandel::VioOutput> output) = 0;
  // Replace the host's callbacks; an empty function switches delivery off.
  virtual void setVioCallback(const VioCallback &callback) = 0;
  virtual void setMapperOutputCallback(const MapperCallback &callback) = 0;
  virtual bool hasMapperCallback() const = 0;
  // A file the session was asked to write as it ends (the map, the mesh)
  // that it could not write, in words for the host; the public interface
  // passes it on when the session shuts down.
  virtual void addShutdownFailure(const std::string &text) = 0;
};

}  // namespace api

#endif  // ORVANDEL_ODOMETRY_PIPELINE_OUTPUT_PROCESSOR_H_
