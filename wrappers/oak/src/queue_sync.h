#ifndef ORVANDEL_WRAPPERS_OAK_SRC_QUEUE_SYNC_H_
#define ORVANDEL_WRAPPERS_OAK_SRC_QUEUE_SYNC_H_

// Gathers, from several output queues of one device, the messages of one
// camera instant into a frame group: by device sequence number (tolerance
// negative) or by device time within a tolerance in seconds.
//
// Each poll reads at most one message per queue, never blocking. Image and
// tracked-features streams are required for a complete group; key-frame
// candidate streams join a group when they match but are never waited for.
// A message older than the current group is dropped; a newer one starts a new
// group and discards the partial one.
//
// No locking: the session calls the add operations while it starts and the
// rest from its one worker, always with the interpreter lock held.

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "wrappers/oak/src/device_queues.h"

namespace orvandel {
namespace daiPlugin {
namespace internal {

class QueueSync {
 public:
  struct TrackedFeatures {
    std::shared_ptr<DeviceMessage> message;
    // The message's feature list, read once when the message was taken.
    std::shared_ptr<const TrackedFeatureList> features;
  };

  // Copies share the messages.
  struct FrameGroup {
    std::int64_t sequenceNumber = 0;
    // Seconds of device time; meaningful only with `hasTime`.
    double time = -1.0;
    bool hasTime = false;
    // By stream name; a stream without a message has no entry.
    std::map<std::string, std::shared_ptr<DeviceMessage>> frames;
    std::map<std::string, TrackedFeatures> trackedFeatures;

    // True when every message of the group reports this sequence number.
    bool hasSequenceNumber(std::int64_t number) const;
    // The message of a stream, or null.
    std::shared_ptr<DeviceMessage> frame(const std::string &stream) const;
    const TrackedFeatures *features(const std::string &stream) const;
  };

  virtual ~QueueSync() = default;

  // Opens the device output queue "orvandel_<stream>" (non-blocking) and
  // registers it as an image queue, or as a key-frame-candidate queue. A
  // second registration under the same name keeps the first.
  virtual void addQueue(const std::string &stream, int maxSize, bool keyframeCandidate) = 0;
  virtual void addTrackedFeaturesQueue(const std::string &stream, int maxSize) = 0;

  // One pass over the queues in name order (image, key-frame candidate,
  // tracked features); true when an image or tracked-features message joined
  // the current group.
  virtual bool poll() = 0;
  // Every image and tracked-features queue has a message in the group.
  virtual bool isComplete() const = 0;
  // The current group; the next one starts at its sequence number + 1 with
  // its time still open.
  virtual FrameGroup popFrames() = 0;

  // `device` must stay alive while queues are added; it is not used afterwards.
  static std::unique_ptr<QueueSync> create(DeviceQueueSource &device, double tolerance);
};

}  // namespace internal
}  // namespace daiPlugin
}  // namespace orvandel

#endif  // ORVANDEL_WRAPPERS_OAK_SRC_QUEUE_SYNC_H_
