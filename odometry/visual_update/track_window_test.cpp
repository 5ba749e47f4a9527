#include "odometry/visual_update/track_window.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "parameters/parameters.h"

namespace odometry {
namespace {

// Adds frames with ids first, first + 1, ..., each observing track 1 so that
// no entry is empty; returns the slots that addFrame reported dropped.
std::vector<int> addFrames(TrackWindow &window, int first, int count) {
  std::vector<int> dropped;
  for (int id = first; id < first + count; ++id) {
    dropped.push_back(window.addFrame(id, 0.1 * id));
    window.frame(0).observations[1] = TrackObservation();
  }
  return dropped;
}

std::vector<int32_t> ids(const TrackWindow &window, int from, int to) {
  std::vector<int32_t> out;
  for (int i = from; i <= to; ++i) out.push_back(window.frameId(i));
  return out;
}

TEST(TrackWindow, FillingNeverDropsAndThenTheLadderThinsTheOldSlots) {
  Parameters parameters;
  TrackWindow window(parameters);
  // Until the window holds more than cameraTrailLength entries nothing goes.
  EXPECT_EQ(addFrames(window, 0, 21), std::vector<int>(21, 20));
  EXPECT_EQ(window.frameCount(), 21);
  EXPECT_EQ(ids(window, 0, 3), (std::vector<int32_t>{20, 19, 18, 17}));

  // Frames 21 .. 36: removed slot, the id it held, and the ids in slots
  // 17 .. 20 afterwards (the slot-17 entry is the new frame's 17th older).
  struct Step {
    int removedSlot;
    int32_t removedId;
    std::vector<int32_t> oldest;
  };
  const Step steps[] = {
      {17, 3, {4, 2, 1, 0}},     {18, 2, {5, 4, 1, 0}},     {17, 5, {6, 4, 1, 0}},
      {19, 1, {7, 6, 4, 0}},     {17, 7, {8, 6, 4, 0}},     {18, 6, {9, 8, 4, 0}},
      {17, 9, {10, 8, 4, 0}},    {20, 0, {11, 10, 8, 4}},   {17, 11, {12, 10, 8, 4}},
      {18, 10, {13, 12, 8, 4}},  {17, 13, {14, 12, 8, 4}},  {19, 8, {15, 14, 12, 4}},
      {17, 15, {16, 14, 12, 4}}, {18, 14, {17, 16, 12, 4}}, {17, 17, {18, 16, 12, 4}},
      {20, 4, {19, 18, 16, 12}},
  };
  int32_t id = 21;
  for (const Step &step : steps) {
    SCOPED_TRACE(id);
    const int32_t removedId = window.frameId(step.removedSlot);
    EXPECT_EQ(addFrames(window, id++, 1).front(), step.removedSlot);
    EXPECT_EQ(removedId, step.removedId);
    EXPECT_EQ(window.frameCount(), 21);
    EXPECT_EQ(ids(window, 17, 20), step.oldest);
  }
}

TEST(TrackWindow, LadderSequences) {
  struct Case {
    const char *name;
    int reserve;
    int slots;
    std::vector<int> removed;
  };
  const Case cases[] = {
      {"defaults", 0, 3, {17, 18, 17, 19, 17, 18, 17, 20, 17, 18, 17, 19, 17, 18, 17, 20}},
      // A reserve of 2 moves the consecutive part's end to slot 15 and makes
      // every second decision a ladder step on half the counter.
      {"reserve 2", 2, 3, {15, 17, 15, 18, 15, 17, 15, 19, 15, 17, 15, 18, 15, 17, 15, 20}},
      // Without ladder slots the oldest consecutive slot always goes.
      {"no ladder", 0, 0, {20, 20, 20, 20}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Parameters parameters;
    parameters.odometry.trailLadderReserve = c.reserve;
    parameters.odometry.trailLadderSlots = c.slots;
    TrackWindow window(parameters);
    addFrames(window, 0, 21);
    EXPECT_EQ(addFrames(window, 21, static_cast<int>(c.removed.size())), c.removed);
  }
}

TEST(TrackWindow, FramesSlamStillNeedsAreSkipped) {
  Parameters parameters;
  TrackWindow window(parameters);
  addFrames(window, 0, 21);
  // Slot 17 holds frame 3, pending with SLAM: the ladder step fails and the
  // next counter value removes slot 18.
  window.addSlamFrameId(3);
  EXPECT_EQ(addFrames(window, 21, 1).front(), 18);
  EXPECT_EQ(window.findFrame(3), 18);
  EXPECT_EQ(addFrames(window, 22, 1).front(), 17);  // counter 3
  EXPECT_FALSE(window.dropFrameIfUnprotected(window.findFrame(3)));
  // Results for frames before 4 came back: frame 3 may go.
  window.dropSlamFrameIdsBefore(4);
  EXPECT_TRUE(window.dropFrameIfUnprotected(window.findFrame(3)));
  EXPECT_EQ(addFrames(window, 23, 1).front(), 20);  // not full again yet

  // Everything pending: after as many failed attempts as there are entries
  // the newest ladder slot goes anyway.
  for (int32_t id = 0; id < 100; ++id) window.addSlamFrameId(id);
  const int32_t protectedId = window.frameId(17);
  EXPECT_EQ(addFrames(window, 24, 1).front(), 17);
  EXPECT_EQ(window.findFrame(protectedId), -1);
}

TEST(TrackWindow, KeyFramesOfTheLatestSlamResultAreKeptOnlyWhenFeedbackReadsThem) {
  struct Case {
    bool fixedMap;
    bool withoutFixedMap;
    int method;
    bool kept;
  };
  const Case cases[] = {
      {true, false, 1, true},  {true, false, 2, true},   {false, true, 5, true},
      {true, true, 6, true},   {true, false, 3, false},  {true, false, 4, false},
      {true, false, 0, false}, {false, false, 2, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.fixedMap << c.withoutFixedMap << c.method);
    Parameters parameters;
    parameters.slam.fixedMap = c.fixedMap;
    parameters.slam.vioFeedbackWithoutFixedMap = c.withoutFixedMap;
    parameters.slam.vioFeedbackMethod = c.method;
    TrackWindow window(parameters);
    addFrames(window, 0, 21);
    window.setSlamFrameIds({3});
    EXPECT_EQ(window.dropFrameIfUnprotected(17), !c.kept);
  }
}

TEST(TrackWindow, EmptyEntriesGoFirstWithoutAdvancingTheLadder) {
  Parameters parameters;
  TrackWindow window(parameters);
  addFrames(window, 0, 21);
  // Entry 5 lost its observations: the oldest entry from index 5 up goes,
  // starting at slot 20.
  window.frame(5).observations.clear();
  EXPECT_EQ(addFrames(window, 21, 1).front(), 20);
  // With slot 20 protected the search moves down to 19.
  window.addSlamFrameId(window.frameId(20));
  EXPECT_EQ(addFrames(window, 22, 1).front(), 19);
  // Once no entry is empty the ladder starts at counter 1.
  for (int i = 0; i < window.frameCount(); ++i) window.frame(i).observations[1] = {};
  EXPECT_EQ(addFrames(window, 23, 2), (std::vector<int>{17, 18}));

  // Kept when asked to.
  parameters.odometry.keepEmptyTrailFrames = true;
  TrackWindow keeping(parameters);
  addFrames(keeping, 0, 21);
  keeping.frame(5).observations.clear();
  EXPECT_EQ(addFrames(keeping, 21, 1).front(), 17);
}

TEST(TrackWindow, DiscardNewestFrameAndPrune) {
  Parameters parameters;
  parameters.odometry.pointStateCount = 3;
  TrackWindow window(parameters);
  for (int32_t id = 0; id < 5; ++id) {
    window.addFrame(id, id);
    for (int32_t track = 0; track < 4; ++track) window.frame(0).observations[track] = {};
  }
  EXPECT_EQ(window.assignPointSlot(2), 0);
  EXPECT_EQ(window.assignPointSlot(3), 1);
  // Entry 0 keeps tracks 0 and 2; entry 2 keeps only track 3, which then
  // vanishes from it, so entries 3 and 4 are emptied whole.
  window.frame(0).observations.erase(1);
  window.frame(0).observations.erase(3);
  window.frame(2).observations.erase(0);
  window.frame(2).observations.erase(2);
  window.pruneObservations();
  EXPECT_EQ(window.pointSlotTracks(), (std::vector<int32_t>{2, -1, -1}));
  EXPECT_EQ(window.frame(1).observations.size(), 2u);
  EXPECT_NE(window.find(1, 0), nullptr);
  EXPECT_EQ(window.find(1, 1), nullptr);
  for (const int i : {2, 3, 4}) EXPECT_TRUE(window.frame(i).observations.empty());

  window.discardNewestFrame();
  EXPECT_EQ(window.frameCount(), 4);
  EXPECT_EQ(window.frameId(0), 3);
  EXPECT_EQ(window.frameTime(0), 3.0);
  EXPECT_TRUE(window.frame(0).observations.empty());
}

// Pruning keeps exactly the tracks of entry 0 in every older entry, whatever
// range their ids span: ids at the ends of the bitmap's words, negative ids,
// and ranges too wide for a bitmap, which take the map's own lookup.
TEST(TrackWindow, PruneKeepsExactlyTheNewestTracks) {
  const int32_t lowest = std::numeric_limits<int32_t>::min();
  const int32_t highest = std::numeric_limits<int32_t>::max();
  const struct {
    const char *name;
    std::vector<int32_t> newest;
    std::vector<int32_t> older;
  } cases[] = {
      {"consecutive", {5, 6, 7}, {3, 4, 5, 6, 7, 8}},
      {"word ends", {0, 63, 64, 127, 128}, {-1, 0, 1, 62, 63, 64, 65, 127, 128, 129, 191, 192}},
      {"negative", {-70, -3, 2}, {-71, -70, -69, -3, 0, 2, 3, 1000}},
      {"too wide for a bitmap", {0, 1 << 21}, {0, 1, 1 << 20, 1 << 21, (1 << 21) + 1}},
      {"extremes", {lowest, highest}, {lowest, lowest + 1, 0, highest - 1, highest}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Parameters parameters;
    TrackWindow window(parameters);
    for (int32_t id = 0; id < 3; ++id) {
      window.addFrame(id, id);
      for (const int32_t track : id == 2 ? c.newest : c.older) {
        window.frame(0).observations[track] = {};
      }
      if (id == 1) window.frame(0).observations[c.newest.front()] = {};
    }
    window.pruneObservations();
    for (const int entry : {1, 2}) {
      for (const auto &[track, observation] : window.frame(entry).observations) {
        EXPECT_TRUE(window.frame(0).observations.contains(track)) << track;
      }
      for (const int32_t track : c.older) {
        const bool inNewest = window.frame(0).observations.contains(track);
        EXPECT_EQ(window.find(entry, track) != nullptr, inNewest)
            << "entry " << entry << " track " << track;
      }
    }
  }
}

// Entries emptied by pruning or by discarding the newest keep their maps'
// room: each map comes back as a new entry's, which then refills without
// allocating.
TEST(TrackWindow, EmptiedEntriesKeepTheirRoom) {
  Parameters parameters;
  TrackWindow window(parameters);
  for (int32_t id = 0; id < 4; ++id) {
    window.addFrame(id, id);
    // Past the 127 slots beyond which a map's clear() frees its array.
    for (int32_t track = 0; track < 300; ++track) window.frame(0).observations[track] = {};
  }
  std::vector<std::size_t> capacities;
  for (int i = 0; i < 4; ++i) capacities.push_back(window.frame(i).observations.capacity());
  // Entry 1 loses every track, so the older entries are emptied whole.
  window.frame(1).observations.erase(window.frame(1).observations.begin(),
                                     window.frame(1).observations.end());
  window.pruneObservations();
  for (const int i : {2, 3}) {
    EXPECT_TRUE(window.frame(i).observations.empty());
    EXPECT_EQ(window.frame(i).observations.capacity(), capacities[i]) << "entry " << i;
  }
  window.discardNewestFrame();
  EXPECT_TRUE(window.frame(0).observations.empty());
  EXPECT_EQ(window.frame(0).observations.capacity(), capacities[1]);
}

// A new entry reuses the storage of the entry removed before it, never its
// observations: it starts empty, and what is written to it later is all it
// holds (here after removals by the ladder and by discarding the newest).
TEST(TrackWindow, NewEntriesStartEmptyWhateverTheRemovedOnesHeld) {
  Parameters parameters;
  TrackWindow window(parameters);
  int32_t id = 0;
  for (int round = 0; round < 40; ++round, ++id) {
    window.addFrame(id, 0.1 * id);
    ASSERT_TRUE(window.frame(0).observations.empty()) << "frame " << id;
    // Many tracks per entry, so that the maps outgrow their smallest size.
    const int32_t tracks = 200 + (round % 3) * 50;
    for (int32_t track = 0; track < tracks; ++track) {
      window.frame(0).observations[1000 * round + track] = TrackObservation();
    }
    if (round % 7 == 6) {
      window.discardNewestFrame();
      ++id;
      window.addFrame(id, 0.1 * id);
      ASSERT_TRUE(window.frame(0).observations.empty()) << "frame " << id;
      window.frame(0).observations[-1] = TrackObservation();
      EXPECT_EQ(window.frame(0).observations.size(), 1u);
      EXPECT_NE(window.find(0, -1), nullptr);
    }
  }
  EXPECT_EQ(window.frameCount(), 21);
}

// The key lists a prune leaves show each entry's map as it is, in its
// order, through every later addition, removal by the ladder and discard of
// the newest entry (the window's vector of entries moves and grows meanwhile);
// an entry handed out for writing, and every entry of a copied window, has
// none until the next prune.
TEST(TrackWindow, KeyListsShowTheMapsUntilWritten) {
  Parameters parameters;
  TrackWindow window(parameters);
  const auto listed = [&](const TrackWindow &w, int e) {
    const std::vector<TrackWindow::ObservationKey> *keys = w.observationKeys(e);
    if (keys == nullptr) return ::testing::AssertionFailure() << "entry " << e << ": no list";
    const TrackWindow::Observations &map = w.frame(e).observations;
    if (keys->size() != map.size()) return ::testing::AssertionFailure() << "entry " << e;
    std::size_t k = 0;
    for (const auto &[track, o] : map) {
      const TrackWindow::ObservationKey &key = (*keys)[k++];
      if (key.trackId != track || key.observation != &o ||
          key.hasPoint != (o.inverseDepthPoint.z() > 0.0)) {
        return ::testing::AssertionFailure() << "entry " << e << " track " << track;
      }
    }
    return ::testing::AssertionSuccess();
  };
  int32_t id = 0;
  for (int round = 0; round < 40; ++round, ++id) {
    window.addFrame(id, 0.1 * id);
    ASSERT_TRUE(listed(window, 0));
    for (int e = 1; e < window.frameCount(); ++e) ASSERT_TRUE(listed(window, e)) << round;
    // Tracks live for 12 frames, every third with a stereo point.
    TrackWindow::Observations &newest = window.frame(0).observations;
    ASSERT_EQ(window.observationKeys(0), nullptr);
    for (int32_t track = 10 * std::max(0, round - 12); track < 10 * (round + 1); ++track) {
      newest[track].inverseDepthPoint.z() = track % 3 == 0 ? 0.5 : 0.0;
    }
    window.pruneObservations();
    for (int e = 0; e < window.frameCount(); ++e) ASSERT_TRUE(listed(window, e)) << round;
    if (round % 7 == 6) {
      window.discardNewestFrame();
      ASSERT_TRUE(listed(window, 0));
      for (int e = 1; e < window.frameCount(); ++e) ASSERT_TRUE(listed(window, e)) << round;
    }
  }
  EXPECT_EQ(window.frameCount(), 21);
  // A stereo point written through observationForWriting: the list waits for
  // its flags until the next entry is added.
  const TrackWindow &view = window;
  const int32_t track = view.frame(2).observations.begin()->first;
  TrackObservation &written = window.observationForWriting(2, track);
  written.inverseDepthPoint.z() = written.inverseDepthPoint.z() > 0.0 ? 0.0 : 0.5;
  EXPECT_EQ(window.observationKeys(2), nullptr);
  EXPECT_THROW(window.observationForWriting(2, -5), std::out_of_range);
  window.addFrame(id, 0.1 * id);
  for (int e = 0; e < window.frameCount(); ++e) ASSERT_TRUE(listed(window, e));
  const TrackWindow copy = window;
  for (int e = 0; e < copy.frameCount(); ++e) EXPECT_EQ(copy.observationKeys(e), nullptr);
  // Written: a stereo point changes, which only the map shows.
  window.frame(3).observations.begin()->second.inverseDepthPoint.z() = -1.0;
  EXPECT_EQ(window.observationKeys(3), nullptr);
  EXPECT_TRUE(listed(window, 2));
  EXPECT_THROW(window.observationKeys(21), std::out_of_range);
}

// A prune that walks an entry's current key list keeps the tracks a walk
// over the map keeps, round after round, with tracks dying at every age.
// (Each map's slot order depends on where its array lies, so the two
// windows are compared as sets.)
TEST(TrackWindow, PruneByKeyListsLeavesTheMapsAsTheWalk) {
  Parameters parameters;
  TrackWindow listed(parameters), walked(parameters);
  const auto tracks = [](const TrackWindow &w, int e) {
    std::vector<int32_t> ids;
    for (const auto &entry : w.frame(e).observations) ids.push_back(entry.first);
    std::sort(ids.begin(), ids.end());
    return ids;
  };
  int compared = 0;
  for (int32_t round = 0; round < 60; ++round) {
    for (TrackWindow *w : {&listed, &walked}) {
      w->addFrame(round, 0.1 * round);
      // Track t is born in round t / 16 and lives 1 to 19 rounds.
      for (int32_t track = 0; track < 16 * (round + 1); ++track) {
        const int32_t born = track / 16, lifetime = 1 + (track * 7) % 19;
        if (round < born + lifetime) w->frame(0).observations[track].cameraIndex = 0;
      }
      if (w == &walked) {
        for (int e = 1; e < w->frameCount(); ++e) w->frame(e);  // lists out of date
      }
      w->pruneObservations();
    }
    ASSERT_EQ(listed.frameCount(), walked.frameCount());
    for (int e = 0; e < listed.frameCount(); ++e) {
      // Read through a const window: writable access would mark the lists.
      const TrackWindow &view = listed;
      ASSERT_NE(view.observationKeys(e), nullptr);
      ASSERT_EQ(view.observationKeys(e)->size(), view.frame(e).observations.size());
      ASSERT_EQ(tracks(listed, e), tracks(walked, e)) << "round " << round << " entry " << e;
      compared += static_cast<int>(view.frame(e).observations.size());
    }
  }
  EXPECT_GT(compared, 10000);
}

TEST(TrackWindow, FrameLookups) {
  Parameters parameters;
  TrackWindow window(parameters);
  EXPECT_EQ(window.nearestFrame(1.0), 0);
  EXPECT_EQ(window.findFrame(1), -1);
  EXPECT_THROW(window.frameId(0), std::out_of_range);
  window.addFrame(7, 1.0);
  window.addFrame(8, 2.0);
  window.addFrame(7, 3.0);
  // Times 3, 2, 1 at indices 0, 1, 2: 2.5 is as near to 3 as to 2.
  EXPECT_EQ(window.nearestFrame(2.5), 0);
  EXPECT_EQ(window.nearestFrame(1.2), 2);
  EXPECT_EQ(window.findFrame(7), 0);
  EXPECT_EQ(window.findFrame(9), -1);
  std::vector<ObservationRef> refs;
  window.frameIndexList(refs, 4);
  ASSERT_EQ(refs.size(), 3u);
  EXPECT_EQ(refs[2].frameIndex, 2);
  EXPECT_EQ(refs[2].cameraIndex, 4);
  EXPECT_THROW(window.frame(3), std::out_of_range);
  EXPECT_THROW(window.frame(-1), std::out_of_range);
  EXPECT_THROW(window.dropFrameIfUnprotected(3), std::out_of_range);
}

TEST(TrackWindow, PointSlots) {
  Parameters parameters;
  parameters.odometry.pointStateCount = 4;
  TrackWindow window(parameters);
  EXPECT_EQ(window.pointSlotTracks(), std::vector<int32_t>(4, -1));
  EXPECT_EQ(window.assignPointSlot(5), 0);
  EXPECT_EQ(window.assignPointSlot(6), 1);
  EXPECT_EQ(window.assignPointSlot(5), 2);
  EXPECT_EQ(window.assignPointSlot(7), 3);
  EXPECT_EQ(window.assignPointSlot(8), -1);
  window.resetPointSlots();
  EXPECT_EQ(window.pointSlotTracks(), std::vector<int32_t>(4, -1));
}

TEST(TrackWindow, PointSlotIndexMap) {
  Parameters parameters;
  parameters.odometry.pointStateCount = 4;
  TrackWindow window(parameters);
  window.addFrame(0, 0.0);
  window.frame(0).observations[5] = {};
  window.frame(0).observations[9] = {};
  window.assignPointSlot(5);
  window.assignPointSlot(9);
  window.assignPointSlot(5);
  // Track 9 left entry 0: its slot is freed, giving {5, -1, 5, -1}. A track
  // held twice maps to its last slot, and -1 to the last free one.
  window.frame(0).observations.erase(9);
  window.pruneObservations();
  ASSERT_EQ(window.pointSlotTracks(), (std::vector<int32_t>{5, -1, 5, -1}));
  std::map<int32_t, int32_t> map = {{42, 42}};
  window.pointSlotIndexMap(map);
  EXPECT_EQ(map, (std::map<int32_t, int32_t>{{-1, 3}, {5, 2}}));
}

TEST(TrackWindow, RefusesParametersItCannotWorkWith) {
  struct Case {
    const char *key;
    void (*set)(Parameters &);
  };
  const Case cases[] = {
      {"pointStateCount", [](Parameters &p) { p.odometry.pointStateCount = -1; }},
      {"observationSampleRatio", [](Parameters &p) { p.odometry.observationSampleRatio = 1.5; }},
      {"observationSampleRatio", [](Parameters &p) { p.odometry.observationSampleRatio = -0.1; }},
      {"trailLadderPeriod",
       [](Parameters &p) {
         p.odometry.trailLadderReserve = 1;
         p.odometry.trailLadderPeriod = 0;
       }},
      {"trailLadderSlots", [](Parameters &p) { p.odometry.cameraTrailLength = 4; }},
      {"trailLadderReserve",
       [](Parameters &p) {
         p.odometry.trailLadderSlots = 0;
         p.odometry.trailLadderReserve = 19;
       }},
      {"trailLadderSlots", [](Parameters &p) { p.odometry.trailLadderSlots = -1; }},
  };
  for (const Case &c : cases) {
    Parameters parameters;
    c.set(parameters);
    try {
      TrackWindow window(parameters);
      ADD_FAILURE() << c.key << " accepted";
    } catch (const std::invalid_argument &e) {
      EXPECT_NE(std::string(e.what()).find(c.key), std::string::npos) << e.what();
    }
  }
  // A zero period without a reserve is never used; the shortest trail with
  // its ladder keeps two consecutive slots.
  Parameters parameters;
  parameters.odometry.trailLadderPeriod = 0;
  EXPECT_NO_THROW(TrackWindow window(parameters));
  parameters.odometry.cameraTrailLength = 5;
  EXPECT_NO_THROW(TrackWindow window(parameters));
}

}  // namespace
}  // namespace odometry
