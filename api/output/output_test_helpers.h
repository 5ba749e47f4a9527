/*
 * Test helpers: CollectingProcessor takes the place of the delivery processor and keeps each added
 * output on the producer's thread, ignoring mapper tasks and callbacks, and outputWithTag makes a
 * default record told apart only by its tag.
 */
#ifndef ORVANDEL_API_OUTPUT_OUTPUT_TEST_HELPERS_H_
#define ORVANDEL_API_OUTPUT_OUTPUT_TEST_HELPERS_H_

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/output/output_record.h"
#include "odometry/pipeline/output_processor.h"

namespace api {

// Keeps every output handed to it, in order, on the producer's thread.
class CollectingProcessor : public OutputProcessor {
 public:
  // Mapper tasks are dropped without their completion being called.
  void addMapperOutput(std::shared_ptr<MapperOutputTask>) override {}
  void addVioOutput(std::shared_ptr<const orvandel::VioOutput> output) override {
    std::lock_guard<std::mutex> lock(mutex);
    outputs.push_back(std::move(output));
  }
  void setVioCallback(const VioCallback &) override {}
  void setMapperOutputCallback(const MapperCallback &) override {}
  bool hasMapperCallback() const override { return false; }
  void addShutdownFailure(const std::string &) override {}

  // Expects at least one output to have been added and the last one to be an OutputRecord, since
  // the cast is not checked.
  std::shared_ptr<const OutputRecord> last() {
    std::lock_guard<std::mutex> lock(mutex);
    return std::static_pointer_cast<const OutputRecord>(outputs.back());
  }

  std::mutex mutex;
  std::vector<std::shared_ptr<const orvandel::VioOutput>> outputs;
};

inline std::shared_ptr<OutputRecord> outputWithTag(int tag) {
  auto output = std::make_shared<OutputRecord>();
  output->tag = tag;
  return output;
}

}  // namespace api

#endif  // ORVANDEL_API_OUTPUT_OUTPUT_TEST_HELPERS_H_
