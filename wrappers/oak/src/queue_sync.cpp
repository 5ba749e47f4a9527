/*
 * Groups messages from several device output queues into frame groups, each stream contributing at
 * most one frame or one tracked-feature list to a group. A negative tolerance matches messages by
 * sequence number; otherwise they are matched by device time within plus or minus the tolerance of
 * the group's time. poll reads at most one message per queue, isComplete reports whether every
 * frame queue and tracked-feature queue has contributed (key-frame candidate queues never hold it
 * back), and popFrames hands the group over and starts the next one. Queues must be added before
 * polling.
 */
#include "wrappers/oak/src/queue_sync.h"

#include <cmath>
#include <cstdio>
#include <utility>

#include "wrappers/oak/src/plugin_messages.h"

namespace orvandel {
namespace daiPlugin {
namespace internal {

// True when every message in the group has `number`; an empty group gives true.
bool QueueSync::FrameGroup::hasSequenceNumber(std::int64_t number) const {
  for (const auto &entry : frames) {
    if (entry.second->sequenceNumber() != number) return false;
  }
  for (const auto &entry : trackedFeatures) {
    if (entry.second.message->sequenceNumber() != number) return false;
  }
  return true;
}

std::shared_ptr<DeviceMessage> QueueSync::FrameGroup::frame(const std::string &stream) const {
  const auto entry = frames.find(stream);
  return entry == frames.end() ? nullptr : entry->second;
}

const QueueSync::TrackedFeatures *QueueSync::FrameGroup::features(const std::string &stream) const {
  const auto entry = trackedFeatures.find(stream);
  return entry == trackedFeatures.end() ? nullptr : &entry->second;
}

namespace {

using QueueMap = std::map<std::string, std::shared_ptr<DeviceOutputQueue>>;

// The message a successful `get` returned; a null one breaks the queue's
// contract and is reported with this file's location.
std::shared_ptr<DeviceMessage> takeMessage(DeviceOutputQueue &queue) {
  std::shared_ptr<DeviceMessage> message = queue.get();
  if (!message) {
    throw pluginError("wrappers/oak/src/queue_sync.cpp:" + std::to_string(__LINE__));
  }
  return message;
}

// The group starts at sequence number 0 with no time; -1.0 is the "no time" marker that startGroup
// recognises.
class QueueSyncImpl : public QueueSync {
 public:
  QueueSyncImpl(DeviceQueueSource &device, double tolerance)
      : device_(device), tolerance_(tolerance) {
    startGroup(0, -1.0);
  }

  // map emplace keeps the first queue when a stream name is added twice.
  void addQueue(const std::string &stream, int maxSize, bool keyframeCandidate) override {
    QueueMap &queues = keyframeCandidate ? keyframeCandidateQueues_ : frameQueues_;
    queues.emplace(stream, openQueue(stream, maxSize));
  }

  void addTrackedFeaturesQueue(const std::string &stream, int maxSize) override {
    trackedFeaturesQueues_.emplace(stream, openQueue(stream, maxSize));
  }

  // Only frame and tracked-feature additions set the result; key-frame candidates are read but
  // never make poll return true.
  bool poll() override {
    bool added = false;
    for (const auto &queue : frameQueues_) added |= tryAddFrame(queue.first, *queue.second);
    for (const auto &queue : keyframeCandidateQueues_) tryAddFrame(queue.first, *queue.second);
    for (const auto &queue : trackedFeaturesQueues_) {
      added |= tryAddTrackedFeatures(queue.first, *queue.second);
    }
    return added;
  }

  bool isComplete() const override {
    for (const auto &queue : frameQueues_) {
      if (!group_.frames.count(queue.first)) return false;
    }
    for (const auto &queue : trackedFeaturesQueues_) {
      if (!group_.trackedFeatures.count(queue.first)) return false;
    }
    return true;
  }

  // The next group expects the following sequence number and has no time yet, e.g. after group 5
  // is taken a late message numbered 5 is dropped; in sequence mode, messages in the taken group
  // with differing numbers give a warning.
  FrameGroup popFrames() override {
    FrameGroup result = std::move(group_);
    startGroup(result.sequenceNumber + 1, -1.0);
    if (sequenceMode() && !result.hasSequenceNumber(result.sequenceNumber)) {
      warn("Frames are not synchronized!\n");
    }
    return result;
  }

 private:
  bool sequenceMode() const { return tolerance_ < 0.0; }

  std::shared_ptr<DeviceOutputQueue> openQueue(const std::string &stream, int maxSize) {
    return device_.getOutputQueue(deviceStreamName(stream), maxSize, false);
  }

  // A stream already in the group is not read, so its queue keeps the
  // message until the group is taken or restarted.
  bool tryAddFrame(const std::string &stream, DeviceOutputQueue &queue) {
    if (group_.frames.count(stream) || !queue.has()) return false;
    std::shared_ptr<DeviceMessage> message = takeMessage(queue);
    const double time = message->deviceTime();
    if (!acceptMessage(message->sequenceNumber(), time)) return false;
    group_.frames.emplace(stream, std::move(message));
    return true;
  }

  bool tryAddTrackedFeatures(const std::string &stream, DeviceOutputQueue &queue) {
    if (group_.trackedFeatures.count(stream) || !queue.has()) return false;
    std::shared_ptr<DeviceMessage> message = takeMessage(queue);
    const double time = message->deviceTime();
    const std::int64_t sequenceNumber = message->sequenceNumber();
    if (!acceptMessage(sequenceNumber, time)) return false;
    std::shared_ptr<const TrackedFeatureList> features = message->trackedFeatures();
    group_.trackedFeatures.emplace(stream,
                                   TrackedFeatures{std::move(message), std::move(features)});
    return true;
  }

  // False: the message is older than the current group and is dropped. A
  // newer message starts a new group, discarding the partial one.
  bool acceptMessage(std::int64_t sequenceNumber, double time) {
    if (sequenceMode()) {
      if (sequenceNumber < group_.sequenceNumber) return false;
      if (sequenceNumber > group_.sequenceNumber) startGroup(sequenceNumber, time);
      return true;
    }
    // A time that compares with nothing would join or start any group.
    if (!std::isfinite(time)) return false;
    if (!group_.hasTime) {
      // The first message after a group was taken fixes the new group's time.
      group_.time = time;
      group_.hasTime = true;
      return true;
    }
    const double difference = time - group_.time;
    if (difference < -tolerance_) return false;
    // In time mode the new group takes the message's sequence number.
    if (difference > tolerance_) startGroup(sequenceNumber, time);
    return true;
  }

  // Clears both collections, so any partial group is lost; hasTime is false only for the -1.0
  // marker.
  void startGroup(std::int64_t sequenceNumber, double time) {
    group_.sequenceNumber = sequenceNumber;
    group_.time = time;
    group_.hasTime = time != -1.0;
    group_.frames.clear();
    group_.trackedFeatures.clear();
  }

  DeviceQueueSource &device_;
  const double tolerance_;
  QueueMap frameQueues_;
  QueueMap keyframeCandidateQueues_;
  QueueMap trackedFeaturesQueues_;
  FrameGroup group_;
};

}  // namespace

// The only implementation; it keeps a reference to `device`, which must outlive it.
std::unique_ptr<QueueSync> QueueSync::create(DeviceQueueSource &device, double tolerance) {
  return std::make_unique<QueueSyncImpl>(device, tolerance);
}

}  // namespace internal
}  // namespace daiPlugin
}  // namespace orvandel
