// The deck's line and the beat schedule on a made-up clock: a simulated deck
// (continuous or stepped per audio buffer, with pauses, seeks, loops, ramps
// and deck changes) read once per 10 ms pass, as a worker reads a host.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/beat_prediction.h"

using lumivane::BeatSchedule;
using lumivane::DeckMotion;

namespace {

constexpr double kSampleRate = 44100.0;

// A deck that plays in 0.1 ms ticks and records the moment it crosses each
// whole beat in forward play; a stepping host answers the position at the
// start of the present audio buffer.
class SimulatedDeck {
 public:
  SimulatedDeck(double bpm, int bufferSamples) : bpm_(bpm), bufferUs_(bufferSamples * 1e6 / kSampleRate) {}

  // What happens at a moment of the run, applied when the clock reaches it.
  void at(double seconds, std::function<void(SimulatedDeck&)> event) { events_.push_back({seconds * 1e6, event}); }

  void runTo(double us) {
    while (nowUs_ < us) {
      for (auto& e : events_)
        if (!e.done && e.atUs <= nowUs_) {
          e.done = true;
          e.action(*this);
        }
      const double before = position_;
      if (nowUs_ < scratchUntilUs_) {
        position_ = scratchAround_ + 0.4 * std::sin((nowUs_ - scratchFromUs_) / 1e6 * 2.0 * 3.14159265358979 * 3.0);
      } else if (playing_) {
        const double tempo = rampUntilUs_ > nowUs_ ? bpm_ + (rampTo_ - bpm_) * kTickUs / (rampUntilUs_ - nowUs_) : bpm_;
        bpm_ = tempo;
        position_ += bpm_ / 60.0 * kTickUs / 1e6;
      }
      nowUs_ += kTickUs;
      // The beats of forward play; a scratch's strokes are no beats.
      const bool wraps = loopEnd_ > loopStart_ && position_ >= loopEnd_;
      if (std::floor(position_) > std::floor(before) && nowUs_ >= scratchUntilUs_ && !wraps)
        crossings_.push_back({static_cast<int32_t>(std::floor(position_)),
                              nowUs_ - kTickUs * (position_ - std::floor(position_)) / (position_ - before)});
      if (wraps) {  // the loop's start is heard at once: its beat comes now
        position_ = loopStart_ + (position_ - loopEnd_);
        crossings_.push_back({static_cast<int32_t>(loopStart_), nowUs_});
      }
      if (bufferUs_ == 0 || std::floor(nowUs_ / bufferUs_) != std::floor((nowUs_ - kTickUs) / bufferUs_))
        answered_ = position_;
    }
  }
  double reading() const { return bufferUs_ == 0 ? position_ : answered_; }
  int32_t deck() const { return deck_; }

  void play() { playing_ = true; }
  void pause() { playing_ = false; }
  void seek(double beats) { position_ = beats; }
  void rampTo(double bpm, double seconds) {
    rampTo_ = bpm;
    rampUntilUs_ = nowUs_ + seconds * 1e6;
  }
  void setTempo(double bpm) { bpm_ = bpm; }
  // The record pushed to and fro, three times a second, around where it
  // is, then let go at the tempo it had.
  void scratch(double seconds) {
    scratchFromUs_ = nowUs_;
    scratchUntilUs_ = nowUs_ + seconds * 1e6;
    scratchAround_ = position_;
  }
  void loop(double start, double end) {
    loopStart_ = start;
    loopEnd_ = end;
  }
  // Another deck, somewhere else in another track, becomes the active one.
  void switchDeck(int32_t deck, double beats, double bpm) {
    deck_ = deck;
    position_ = beats;
    bpm_ = bpm;
  }

  struct Crossing {
    int32_t beat;
    double atUs;
  };
  const std::vector<Crossing>& crossings() const { return crossings_; }

 private:
  static constexpr double kTickUs = 100.0;
  struct Event {
    double atUs;
    std::function<void(SimulatedDeck&)> action;
    bool done = false;
  };
  double bpm_;
  double bufferUs_;
  double nowUs_ = 0.0;
  double position_ = 0.0;
  double answered_ = 0.0;
  bool playing_ = true;
  int32_t deck_ = 1;
  double rampTo_ = 0.0, rampUntilUs_ = 0.0;
  double loopStart_ = 0.0, loopEnd_ = 0.0;
  double scratchFromUs_ = 0.0, scratchUntilUs_ = 0.0, scratchAround_ = 0.0;
  std::vector<Event> events_;
  std::vector<Crossing> crossings_;
};

struct SentBeat {
  int32_t beat;
  double atUs;
};

// The worker's loop on the made-up clock: a reading per pass (10 ms and a
// little), then the pass's pause, in which each planned beat goes out at its
// moment. The reading's time is taken after the answer, as the worker does.
std::vector<SentBeat> playFor(SimulatedDeck& deck, double seconds, int32_t offsetUs, uint32_t seed = 1) {
  DeckMotion motion;
  BeatSchedule schedule;
  std::vector<SentBeat> sent;
  uint32_t random = seed;
  double nowUs = 1000.0;
  while (nowUs < seconds * 1e6) {
    deck.runTo(nowUs);
    motion.add(static_cast<int64_t>(nowUs), deck.deck(), static_cast<float>(deck.reading()));
    schedule.plan(motion, static_cast<int64_t>(nowUs), offsetUs);
    random = random * 1664525u + 1013904223u;
    const double passEndUs = nowUs + 10000.0 + (random >> 8) % 600;
    int64_t dueUs;
    int32_t beat;
    while (schedule.nextDue(&dueUs) && static_cast<double>(dueUs) < passEndUs) {
      const double sendUs = std::max(nowUs, static_cast<double>(dueUs));
      EXPECT_TRUE(schedule.takeDue(static_cast<int64_t>(sendUs), &beat));
      sent.push_back({beat, sendUs});
    }
    nowUs = passEndUs;
  }
  deck.runTo(nowUs);
  return sent;
}

// The beats against the deck's crossings: each crossing from settleSeconds
// to a little before the end should have a beat of its value at crossing +
// offset within toleranceUs, and no other beat should go out in that stretch.
struct Tally {
  int right = 0;
  int wrong = 0;    // sent with no crossing of that beat near its moment
  int missing = 0;  // a crossing with no beat
  double worstUs = 0.0;
  std::string detail;
};

// What the lights tell apart: a marked beat (every fourth) or another.
bool sameValue(int32_t a, int32_t b) { return (a % 4 == 0) == (b % 4 == 0); }

Tally tally(const SimulatedDeck& deck, const std::vector<SentBeat>& sent, int32_t offsetUs, double settleSeconds,
            double endSeconds, double toleranceUs) {
  Tally t;
  const double fromUs = settleSeconds * 1e6, toUs = endSeconds * 1e6 - 300000.0;
  std::vector<bool> used(sent.size(), false);
  std::vector<SimulatedDeck::Crossing> unmatched;
  for (const auto& c : deck.crossings()) {
    if (c.atUs < fromUs || c.atUs > toUs) continue;
    const double dueUs = c.atUs + offsetUs;
    bool found = false;
    for (size_t i = 0; i < sent.size(); ++i)
      if (!used[i] && sameValue(sent[i].beat, c.beat) && std::fabs(sent[i].atUs - dueUs) <= toleranceUs) {
        used[i] = found = true;
        t.worstUs = std::max(t.worstUs, std::fabs(sent[i].atUs - dueUs));
        break;
      }
    if (found) ++t.right;
    else unmatched.push_back(c);
  }
  for (size_t i = 0; i < sent.size(); ++i) {
    const double crossedUs = sent[i].atUs - offsetUs;
    if (used[i] || crossedUs < fromUs + toleranceUs || crossedUs > toUs - toleranceUs) continue;
    ++t.wrong;
    t.detail += " wrong " + std::to_string(sent[i].beat) + "@" + std::to_string(static_cast<int>(sent[i].atUs / 1000));
    // A beat at the wrong moment is one wrong beat, not also a missing one.
    for (auto it = unmatched.begin(); it != unmatched.end(); ++it)
      if (sameValue(it->beat, sent[i].beat)) {
        unmatched.erase(it);
        break;
      }
  }
  for (const auto& c : unmatched) {
    ++t.missing;
    t.detail +=
        " missing " + std::to_string(c.beat) + "@" + std::to_string(static_cast<int>((c.atUs + offsetUs) / 1000));
  }
  return t;
}

}  // namespace

// Steady play, continuous or stepped: every beat once, on time.
TEST(BeatPredictionTest, SteadyDecksGetEveryBeatOnceAtItsMomentPlusTheOffset) {
  const struct {
    double bpm;
    int bufferSamples;
    double toleranceUs;
  } decks[] = {{90, 0, 1000}, {128, 0, 1000}, {174, 0, 1000}, {128, 512, 3000}, {174, 1024, 3000}, {90, 2048, 6000}};
  for (const auto& d : decks)
    for (int32_t offsetUs : {-100000, -20000, 20000, 100000, -250000, 250000}) {
      SCOPED_TRACE(std::to_string(d.bpm) + " BPM, buffer " + std::to_string(d.bufferSamples) + ", offset " +
                   std::to_string(offsetUs));
      SimulatedDeck deck(d.bpm, d.bufferSamples);
      const auto sent = playFor(deck, 20.0, offsetUs);
      const Tally t = tally(deck, sent, offsetUs, 1.0, 20.0, d.toleranceUs);
      EXPECT_EQ(t.missing, 0) << t.detail;
      EXPECT_EQ(t.wrong, 0) << t.detail;
      EXPECT_GT(t.right, 25);
    }
}

// The events of a set: each may cost one beat at most (wrong or missing),
// and play settles back to every beat on time. A beat due before the deck
// can show its new motion (a line needs some 25 ms at the old tempo, 200 ms
// at a new one) cannot be on time, so each event leaves the new place's
// first beat due after that.
TEST(BeatPredictionTest, EachEventCostsAtMostOneBeat) {
  const struct {
    const char* name;
    std::function<void(SimulatedDeck&)> setUp;
  } events[] = {
      {"pause",
       [](SimulatedDeck& d) {
         d.at(4.1, [](SimulatedDeck& x) { x.pause(); });
         d.at(5.3, [](SimulatedDeck& x) { x.play(); });
       }},
      {"seek back", [](SimulatedDeck& d) { d.at(4.13, [](SimulatedDeck& x) { x.seek(2.7); }); }},
      {"seek forward", [](SimulatedDeck& d) { d.at(4.13, [](SimulatedDeck& x) { x.seek(40.35); }); }},
      {"loop wrap", [](SimulatedDeck& d) { d.at(3.0, [](SimulatedDeck& x) { x.loop(8.0, 12.0); }); }},
      {"tempo ramp",
       [](SimulatedDeck& d) {
         d.at(4.0, [](SimulatedDeck& x) { x.rampTo(136.0, 3.0); });
         d.at(7.0, [](SimulatedDeck& x) { x.rampTo(128.0, 3.0); });
       }},
      {"pitch jump", [](SimulatedDeck& d) { d.at(4.05, [](SimulatedDeck& x) { x.setTempo(132.0); }); }},
      {"deck change", [](SimulatedDeck& d) { d.at(4.2, [](SimulatedDeck& x) { x.switchDeck(2, 17.2, 100.0); }); }},
      {"scratch", [](SimulatedDeck& d) { d.at(4.0, [](SimulatedDeck& x) { x.scratch(0.8); }); }},
  };
  for (const auto& e : events)
    for (int bufferSamples : {0, 1024})
      for (int32_t offsetUs : {-100000, -20000, 20000, 100000}) {
        SCOPED_TRACE(std::string(e.name) + ", buffer " + std::to_string(bufferSamples) + ", offset " +
                     std::to_string(offsetUs));
        SimulatedDeck deck(128.0, bufferSamples);
        e.setUp(deck);
        const auto sent = playFor(deck, 14.0, offsetUs);
        // A loop wraps once every 4 beats: each wrap is an event of its own.
        const int eventCount =
            std::string(e.name) == "loop wrap" ? 1 + static_cast<int>((14.0 - 3.0) / (4 * 60.0 / 128.0)) : 1;
        const Tally t = tally(deck, sent, offsetUs, 1.0, 14.0, 10000.0);
        EXPECT_LE(t.wrong + t.missing, eventCount) << t.detail;
        EXPECT_GT(t.right, 15);
      }
}

// A beat sent ahead of the deck is not sent again when the deck gets there,
// even when the deck stopped short of it and set off again.
TEST(BeatPredictionTest, ABeatSentEarlyIsNotSentAgainWhenTheDeckReachesIt) {
  SimulatedDeck deck(120.0, 0);
  // Beat 8 is crossed at 4.0 s; with -100 ms it goes out at 3.9 s. The deck
  // stops at 3.95 s (at 7.9), then plays on at 5 s across beat 8.
  deck.at(3.95, [](SimulatedDeck& x) { x.pause(); });
  deck.at(5.0, [](SimulatedDeck& x) { x.play(); });
  const auto sent = playFor(deck, 8.0, -100000);
  std::map<int32_t, int> timesSent;
  for (const auto& s : sent) ++timesSent[s.beat];
  EXPECT_EQ(timesSent[8], 1);
  for (const auto& [beat, times] : timesSent) EXPECT_EQ(times, 1) << "beat " << beat;
  EXPECT_GT(timesSent[12], 0) << "play went on after the pause";
}

// With a positive offset a beat is planned before its moment; a deck that
// stops short of the crossing takes it back, and sends it when it gets there.
TEST(BeatPredictionTest, APlannedBeatWhoseCrossingNeverCameIsTakenBackAndComesWithTheRealOne) {
  SimulatedDeck deck(120.0, 0);
  // Beat 8 would be crossed at 4.0 s and is planned some 15 ms before. The
  // deck stops at 3.98 s (7.96) and plays on at 5 s, crossing it at 5.02 s,
  // so its beat is due at 5.12 s.
  deck.at(3.98, [](SimulatedDeck& x) { x.pause(); });
  deck.at(5.0, [](SimulatedDeck& x) { x.play(); });
  const auto sent = playFor(deck, 8.0, 100000);
  std::vector<double> beat8Ms;
  for (const auto& s : sent)
    if (s.beat == 8) beat8Ms.push_back(s.atUs / 1000);
  ASSERT_EQ(beat8Ms.size(), 1u);
  EXPECT_NEAR(beat8Ms[0], 5120, 2);
}

// A deck that goes back crosses its beats anew: they go out again.
TEST(BeatPredictionTest, AfterASeekBackTheBeatsComeAgain) {
  SimulatedDeck deck(128.0, 0);
  deck.at(5.0, [](SimulatedDeck& x) { x.seek(2.5); });
  const auto sent = playFor(deck, 9.0, 20000);
  int times4 = 0;
  for (const auto& s : sent) times4 += s.beat == 4 ? 1 : 0;
  EXPECT_EQ(times4, 2) << "beat 4 once before the seek back and once after";
}

TEST(BeatPredictionTest, TheLineFollowsTheReadingsAndBreaksOnAJump) {
  DeckMotion motion;
  // 120 BPM: two beats a second, read every 10 ms from beat 10.
  int64_t t = 0;
  for (; t <= 200000; t += 10000) motion.add(t, 1, 10.0 + 2.0 * t / 1e6);
  ASSERT_TRUE(motion.locked());
  EXPECT_NEAR(motion.beatsPerSecond(), 2.0, 1e-6);
  EXPECT_NEAR(motion.positionAt(1000000), 12.0, 1e-6);
  EXPECT_EQ(motion.timeOf(11.0), 500000);
  const uint32_t restarts = motion.restarts();
  motion.add(t, 1, 3.0);  // a seek back
  EXPECT_FALSE(motion.locked());
  EXPECT_EQ(motion.restarts(), restarts + 1);
  // Nothing to go by: unanswered, NaN or far-off positions never draw a line.
  DeckMotion none;
  for (int64_t u = 0; u <= 500000; u += 10000) none.add(u, 1, u % 20000 ? NAN : 1e9);
  EXPECT_FALSE(none.locked());
  DeckMotion stopped;
  for (int64_t u = 0; u <= 500000; u += 10000) stopped.add(u, 1, 37.5);
  EXPECT_FALSE(stopped.locked()) << "a deck at rest has no tempo";
}

TEST(BeatPredictionTest, APositiveOffsetPlansTheBeatAtItsCrossingAndAStaleOneIsDropped) {
  DeckMotion motion;
  for (int64_t t = 0; t <= 300000; t += 10000) motion.add(t, 1, 5.0 + 2.0 * t / 1e6);
  ASSERT_TRUE(motion.locked());
  BeatSchedule schedule;
  schedule.plan(motion, 300000, 100000);  // beat 6 crossed at 500 ms, due at 600 ms: not yet
  int64_t due;
  EXPECT_FALSE(schedule.nextDue(&due));
  schedule.plan(motion, 490000, 100000);
  ASSERT_TRUE(schedule.nextDue(&due));
  EXPECT_EQ(due, 600000);
  int32_t beat;
  EXPECT_FALSE(schedule.takeDue(599999, &beat));
  EXPECT_FALSE(schedule.takeDue(600000 + BeatSchedule::kStaleUs + 1, &beat)) << "a beat this late is dropped";
  EXPECT_FALSE(schedule.nextDue(&due));
}
