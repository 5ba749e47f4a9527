/*
 * Tests QueueSync against fakes: FakeDevice hands out one FakeQueue per device stream name and
 * records each opening, FakeQueue serves pushed FakeMessages first in, first out and counts reads,
 * and FakeMessage reports a fixed sequence number and device time and counts its feature-list
 * reads. The fixture creates a synchroniser over the fake device, registers streams, pushes
 * messages onto their queues and polls until a group is complete. The tests cover grouping by
 * sequence number and by time, drops and restarts, required and optional streams, the one-time
 * feature read, the warning for a group that disagrees and the error for a null message.
 */
#include "wrappers/oak/src/queue_sync.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvandel {
namespace daiPlugin {
namespace internal {
namespace {

using FrameGroup = QueueSync::FrameGroup;

// A fixed feature list served by index; `at` goes through std::vector::at, so an index past the
// end throws std::out_of_range.
class FakeFeatures : public TrackedFeatureList {
 public:
  explicit FakeFeatures(std::vector<MonocularFeature> features) : features_(std::move(features)) {}
  std::size_t size() const override { return features_.size(); }
  MonocularFeature at(std::size_t i) const override { return features_.at(i); }

 private:
  std::vector<MonocularFeature> features_;
};

// A message whose number and time are set by the test; all pixel and exposure accessors return
// empty or zero values.
class FakeMessage : public DeviceMessage {
 public:
  FakeMessage(std::int64_t sequenceNumber, double time)
      : sequenceNumber_(sequenceNumber), time_(time) {}
  double deviceTime() const override { return time_; }
  std::int64_t sequenceNumber() const override { return sequenceNumber_; }
  std::shared_ptr<const TrackedFeatureList> trackedFeatures() const override {
    // Counted on every call, so a test can prove the synchroniser reads the list once per message.
    ++featureReads;
    // One feature whose id is the message's sequence number, so a test can tell which message a
    // list came from.
    return std::make_shared<FakeFeatures>(
        std::vector<MonocularFeature>{{static_cast<std::int32_t>(sequenceNumber_), {1.5f, 2.5f}}});
  }
  // The synchroniser never reads the pixels.
  double exposureSeconds() const override { return 0.0; }
  std::uint32_t exposureMicroseconds() const override { return 0; }
  std::uint32_t sensitivity() const override { return 0; }
  int width() const override { return 0; }
  int height() const override { return 0; }
  std::string type() const override { return "RAW8"; }
  internal::PixelBuffer pixels() const override { return {}; }
  // Lets a test make the message disagree with the group it joined.
  void renumber(std::int64_t sequenceNumber) { sequenceNumber_ = sequenceNumber; }
  // Mutable because the counting accessor is const.
  mutable int featureReads = 0;

 private:
  std::int64_t sequenceNumber_;
  double time_;
};

// Serves messages in push order; `gets` counts every `get`, so a test can show that a stream was
// not read.
class FakeQueue : public DeviceOutputQueue {
 public:
  bool has() override { return !messages.empty(); }
  std::shared_ptr<DeviceMessage> get() override {
    ++gets;
    std::shared_ptr<DeviceMessage> message = messages.front();
    messages.pop_front();
    return message;
  }
  // Returns the message, so a test can compare it with a group entry or renumber it later.
  std::shared_ptr<FakeMessage> push(std::int64_t sequenceNumber, double time = 0.0) {
    auto message = std::make_shared<FakeMessage>(sequenceNumber, time);
    messages.push_back(message);
    return message;
  }
  // Public, so a test can enqueue a null or push an already-used message again.
  std::deque<std::shared_ptr<DeviceMessage>> messages;
  int gets = 0;
};

// Hands out one queue per device stream name and records every opening.
class FakeDevice : public DeviceQueueSource {
 public:
  // One call to getOutputQueue, kept so a test can check the name, size and blocking flag that the
  // synchroniser asked for.
  struct Opening {
    std::string name;
    int maxSize;
    bool blocking;
  };
  // The same name always yields the same queue, created on first use, so the test and the
  // synchroniser read and fill one shared queue.
  std::shared_ptr<DeviceOutputQueue> getOutputQueue(const std::string &name, int maxSize,
                                                    bool blocking) override {
    openings.push_back({name, maxSize, blocking});
    auto &queue = queues[name];
    if (!queue) queue = std::make_shared<FakeQueue>();
    return queue;
  }
  // Adds the prefix the synchroniser puts on stream names; `at` throws if the stream was never
  // opened.
  FakeQueue &queue(const std::string &stream) { return *queues.at("orvandel_" + stream); }

  std::map<std::string, std::shared_ptr<FakeQueue>> queues;
  std::vector<Opening> openings;
};

// -1 stands for a stream that has no message in the group.
std::int64_t sequenceOf(const FrameGroup &group, const std::string &stream) {
  const std::shared_ptr<DeviceMessage> message = group.frame(stream);
  return message ? message->sequenceNumber() : -1;
}

class QueueSyncTest : public ::testing::Test {
 protected:
  // Two required image streams; a tolerance of -1 selects sequence mode, 0.01 selects time mode.
  void makeStereo(double tolerance) {
    sync = QueueSync::create(device, tolerance);
    sync->addQueue("primary", 8, false);
    sync->addQueue("secondary", 8, false);
  }

  // Polls until the group is complete (at most `passes` polls) and takes it.
  FrameGroup nextGroup(int passes = 10) {
    for (int i = 0; i < passes; ++i) {
      sync->poll();
      if (sync->isComplete()) return sync->popFrames();
    }
    // After `passes` polls without a complete group the test fails and gets an empty group.
    ADD_FAILURE() << "no complete group";
    return {};
  }

  FakeDevice device;
  std::unique_ptr<QueueSync> sync;
};

// With no queues a poll has nothing to read, so it returns false, and a group that requires
// nothing counts as complete.
TEST_F(QueueSyncTest, WithoutQueuesNothingIsReadAndTheGroupIsComplete) {
  sync = QueueSync::create(device, -1.0);
  EXPECT_FALSE(sync->poll());
  EXPECT_TRUE(sync->isComplete());
}

// The duplicate "primary" registration still opens a queue on the device, which gives four
// openings, but it does not turn "primary" into a candidate stream.
TEST_F(QueueSyncTest, QueuesOpenNonBlockingUnderThePrefixedNameAndTheFirstRegistrationStays) {
  sync = QueueSync::create(device, -1.0);
  sync->addQueue("primary", 8, false);
  sync->addQueue("primaryScript", 8, true);
  sync->addTrackedFeaturesQueue("trackedFeatures", 20);
  sync->addQueue("primary", 3, true);  // ignored: "primary" stays a required image queue
  ASSERT_EQ(device.openings.size(), 4u);
  EXPECT_EQ(device.openings[0].name, "orvandel_primary");
  EXPECT_EQ(device.openings[0].maxSize, 8);
  EXPECT_EQ(device.openings[2].name, "orvandel_trackedFeatures");
  EXPECT_EQ(device.openings[2].maxSize, 20);
  for (const auto &opening : device.openings) EXPECT_FALSE(opening.blocking);

  // Only the tracked-features stream has a message; the group stays incomplete because "primary"
  // is still required.
  device.queue("trackedFeatures").push(4);
  sync->poll();
  EXPECT_FALSE(sync->isComplete()) << "primary must still be required";
}

// Primary carries 100 to 103 and secondary 100, 101 and 103; groups 100 and 101 come out whole,
// and primary 102 is lost with its partial group.
TEST_F(QueueSyncTest, SequenceModeGroupsBySequenceNumberAndALostFrameDiscardsItsPartner) {
  makeStereo(-1.0);
  FakeQueue &primary = device.queue("primary");
  FakeQueue &secondary = device.queue("secondary");
  for (std::int64_t n : {100, 101, 102, 103}) primary.push(n);
  for (std::int64_t n : {100, 101, 103}) secondary.push(n);  // 102 lost

  FrameGroup first = nextGroup();
  EXPECT_EQ(first.sequenceNumber, 100);
  EXPECT_EQ(sequenceOf(first, "primary"), 100);
  EXPECT_EQ(sequenceOf(first, "secondary"), 100);
  FrameGroup second = nextGroup();
  EXPECT_EQ(second.sequenceNumber, 101);

  // Primary 102 joins group 102, then secondary 103 starts group 103.
  EXPECT_TRUE(sync->poll());
  EXPECT_FALSE(sync->isComplete());
  FrameGroup third = nextGroup();
  EXPECT_EQ(third.sequenceNumber, 103);
  EXPECT_EQ(sequenceOf(third, "primary"), 103);
  EXPECT_EQ(sequenceOf(third, "secondary"), 103);
  // Both queues are now empty, so a poll reports no progress.
  EXPECT_FALSE(sync->poll());
}

// Candidate streams join a matching group but are never required, and stale candidates are
// dropped, not kept for later.
TEST_F(QueueSyncTest, SequenceModeDropsMessagesOfTakenGroupsAndCarriesMatchingCandidates) {
  sync = QueueSync::create(device, -1.0);
  sync->addQueue("primary", 8, false);
  sync->addQueue("primaryScript", 8, true);
  FakeQueue &primary = device.queue("primary");
  FakeQueue &candidates = device.queue("primaryScript");

  primary.push(7);
  candidates.push(7);
  FrameGroup withCandidate = nextGroup();
  EXPECT_EQ(sequenceOf(withCandidate, "primaryScript"), 7);

  primary.push(8);
  FrameGroup withoutCandidate = nextGroup();  // complete without the candidate stream
  EXPECT_EQ(withoutCandidate.sequenceNumber, 8);
  EXPECT_EQ(withoutCandidate.frame("primaryScript"), nullptr);

  // A late candidate of group 8 and an older one are dropped for good; a
  // matching candidate joins but does not count as progress.
  candidates.push(8);
  candidates.push(3);
  candidates.push(9);
  primary.push(9);
  EXPECT_TRUE(sync->poll());
  EXPECT_FALSE(sync->poll());
  EXPECT_FALSE(sync->poll());
  EXPECT_TRUE(candidates.messages.empty());
  FrameGroup next = sync->popFrames();
  EXPECT_EQ(next.sequenceNumber, 9);
  EXPECT_EQ(sequenceOf(next, "primaryScript"), 9);
}

// Once primary 1 is in the group, later polls leave primary 2 and 3 queued, so exactly one `get`
// is made.
TEST_F(QueueSyncTest, AStreamInTheGroupIsNotReadAgainUntilTheGroupIsTaken) {
  makeStereo(-1.0);
  FakeQueue &primary = device.queue("primary");
  for (std::int64_t n : {1, 2, 3}) primary.push(n);
  EXPECT_TRUE(sync->poll());
  EXPECT_FALSE(sync->poll());
  EXPECT_FALSE(sync->poll());
  EXPECT_EQ(primary.gets, 1);
  EXPECT_EQ(primary.messages.size(), 2u);
}

// Tolerance 0.01: A at 1.000 opens the group and fixes its time, and B at 1.008 is 0.008 away, so
// it joins. C at 0.985 is 0.015 older and is dropped. C at 1.012 is 0.012 newer, so it opens a
// group of its own at 1.012 and discards A and B.
TEST_F(QueueSyncTest, TimeModeGroupsWithinTheToleranceAndDropsOrRestartsOutsideIt) {
  struct Case {
    double timeOfC;
    bool restarts;
  };
  for (const Case &c : {Case{0.985, false}, Case{1.012, true}}) {
    SCOPED_TRACE(c.timeOfC);
    FakeDevice streams;
    sync = QueueSync::create(streams, 0.01);
    for (const char *name : {"A", "B", "C"}) sync->addQueue(name, 8, false);
    streams.queue("A").push(0, 1.000);
    streams.queue("B").push(0, 1.008);
    streams.queue("C").push(0, c.timeOfC);
    EXPECT_TRUE(sync->poll());
    EXPECT_FALSE(sync->isComplete());
    EXPECT_TRUE(streams.queue("C").messages.empty());
    FrameGroup group = sync->popFrames();
    EXPECT_TRUE(group.hasTime);
    if (c.restarts) {
      // The group time stays that of the first message; B's 1.008 did not move it.
      EXPECT_DOUBLE_EQ(group.time, 1.012);
      EXPECT_EQ(group.frames.size(), 1u);
      EXPECT_NE(group.frame("C"), nullptr);
    } else {
      EXPECT_DOUBLE_EQ(group.time, 1.000);
      EXPECT_EQ(group.frames.size(), 2u);
      EXPECT_EQ(group.frame("C"), nullptr);
    }
  }
}

// The group time is fixed by whichever stream's message arrives first after a pop, not by a
// particular stream.
TEST_F(QueueSyncTest, TimeModeTheFirstMessageAfterATakenGroupFixesTheTime) {
  makeStereo(0.01);
  FakeQueue &primary = device.queue("primary");
  FakeQueue &secondary = device.queue("secondary");
  primary.push(1, 1.0);
  secondary.push(1, 1.0);
  nextGroup();

  secondary.push(2, 2.000);  // the secondary stream comes first this time
  EXPECT_TRUE(sync->poll());
  primary.push(2, 2.009);
  FrameGroup group = nextGroup();
  // Secondary at 2.000 opened the group; primary at 2.009 lies within 0.01 of it, so it joined.
  EXPECT_DOUBLE_EQ(group.time, 2.000);
  EXPECT_EQ(group.frames.size(), 2u);

  // Sequence numbers play no part in time mode.
  primary.push(50, 3.0);
  // Sequence numbers 50 and 7 disagree, but times 3.0 and 3.005 lie within the tolerance, so they
  // group.
  secondary.push(7, 3.005);
  EXPECT_EQ(nextGroup().frames.size(), 2u);
}

TEST_F(QueueSyncTest, TimeModeDropsMessagesWithoutAComparableTime) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  makeStereo(0.01);
  FakeQueue &primary = device.queue("primary");
  FakeQueue &secondary = device.queue("secondary");
  // A NaN time neither joins a group nor fixes the time of a new one.
  primary.push(1, 1.0);
  secondary.push(1, nan);
  sync->poll();
  EXPECT_FALSE(sync->isComplete());
  primary.push(2, nan);
  secondary.push(2, 1.005);
  // Primary is already in the group and is not read again; secondary at 1.005 completes the group
  // at 1.0, and primary's NaN message stays queued.
  FrameGroup group = nextGroup();
  EXPECT_DOUBLE_EQ(group.time, 1.0);
  EXPECT_DOUBLE_EQ(group.frame("secondary")->deviceTime(), 1.005);

  primary.push(3, nan);
  secondary.push(3, 5.0);
  // This poll reads the queued primary message with a NaN time and drops it; secondary at 5.0 then
  // opens the group and fixes its time.
  sync->poll();
  EXPECT_FALSE(sync->isComplete());
  EXPECT_DOUBLE_EQ(sync->popFrames().time, 5.0);
}

// A tracked-features stream is required like an image stream, and its list is read once when the
// message is taken.
TEST_F(QueueSyncTest, TrackedFeaturesAreRequiredAndTheirListIsReadOnce) {
  sync = QueueSync::create(device, -1.0);
  sync->addQueue("depth", 20, false);
  sync->addTrackedFeaturesQueue("trackedFeatures", 20);
  device.queue("depth").push(12);
  sync->poll();
  EXPECT_FALSE(sync->isComplete());
  std::shared_ptr<FakeMessage> features = device.queue("trackedFeatures").push(12);
  FrameGroup group = nextGroup();
  EXPECT_EQ(features->featureReads, 1);
  const QueueSync::TrackedFeatures *entry = group.features("trackedFeatures");
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->message, features);
  ASSERT_EQ(entry->features->size(), 1u);
  // The id is 12 because the fake builds its one feature from the message's sequence number.
  EXPECT_EQ(entry->features->at(0).id, 12);
  EXPECT_EQ(group.features("other"), nullptr);
}

// Renumbering a message after it joined makes `hasSequenceNumber` fail; popFrames then warns on
// stderr but still returns the whole group.
TEST_F(QueueSyncTest, AGroupWhoseMessagesDisagreeIsReturnedWithAWarning) {
  makeStereo(-1.0);
  device.queue("primary").push(5);
  std::shared_ptr<FakeMessage> secondary = device.queue("secondary").push(5);
  sync->poll();
  secondary->renumber(6);
  testing::internal::CaptureStderr();
  FrameGroup group = sync->popFrames();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Orvandel SDK: WARN: Frames are not synchronized!\n");
  EXPECT_EQ(group.frames.size(), 2u);

  // The same secondary message, now numbered 6, is queued again beside primary 6, so this group
  // agrees and nothing is printed.
  device.queue("primary").push(6);
  secondary->renumber(6);
  device.queue("secondary").messages.push_back(secondary);
  testing::internal::CaptureStderr();
  nextGroup();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// A queue that reports a message but hands back null makes the poll throw a runtime_error that
// names the source file and line.
TEST_F(QueueSyncTest, AQueueThatGivesNoMessageIsAnInternalError) {
  makeStereo(-1.0);
  device.queue("primary").messages.push_back(nullptr);
  try {
    sync->poll();
    FAIL() << "no error";
  } catch (const std::runtime_error &error) {
    EXPECT_THAT(error.what(), ::testing::MatchesRegex(
                                  "Orvandel SDK:  error: wrappers/oak/src/queue_sync.cpp:[0-9]+"));
  }
}

}  // namespace
}  // namespace internal
}  // namespace daiPlugin
}  // namespace orvandel
