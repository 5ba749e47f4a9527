#ifndef ORVANDEL_REPLAY_REPLAY_PACER_H_
#define ORVANDEL_REPLAY_REPLAY_PACER_H_

namespace replay {

// Real-time pacing of recorded frames. Made at the first frame, it maps
// recording time onto wall time from there at the playback speed of that
// moment: frame time t is due at wall time
//   wallTimeOrigin + (t - dataTimeOrigin) / speed.
class ReplayPacer {
 public:
  struct Decision {
    double delay = 0.0;  // seconds to wait, or of the gap skipped
    bool wait = false;
  };

  ReplayPacer(double dataTimeOrigin, double wallTimeOrigin, double speed);

  // For a frame at recording time `time` seen at wall time `now`:
  // - speed 0 or below: no waiting;
  // - due within 1 s: wait until due;
  // - due more than 1 s ahead (a gap in the recording): no waiting, and the
  //   gap is cut out of the time line, so the frames after it are paced from
  //   this one;
  // - late: no waiting, delay 0.
  Decision decide(double time, double now);

  double speed() const { return speed_; }

 private:
  double dataTimeOrigin;
  const double wallTimeOrigin;
  const double speed_;
};

}  // namespace replay

#endif  // ORVANDEL_REPLAY_REPLAY_PACER_H_
