/*
 * Models the deck's motion as stretches laid end to end in time, and derives from them both the
 * position at a moment and the moments at which whole beats are reached. The writing calls move a
 * cursor of time, position and rate, and those that take time add a stretch from it; a jump moves
 * the position alone and shows in the stretch that follows. Reading back goes through the same
 * stretches, so positions and expected beats agree. steadyPlay and eventScript write the
 * ready-made scripts with these calls.
 */
#include "bench/wine/beat_offset_deck.h"

#include <algorithm>
#include <cmath>
#include <random>

namespace beat_offset {

namespace {
// Positions at a whole beat, written as one, may come out a rounding error
// away from it; a crossing is counted only where the position truly passes.
constexpr double kPositionSlack = 1e-9;
// Lies between two beats, so no whole beat coincides with the origin; at 128 BPM beat 17 comes
// about 0.17 s after it.
constexpr double kStartPosition = 16.63;
}  // namespace

const char* eventName(EventKind kind) {
  switch (kind) {
    case EventKind::Pause:
      return "pause";
    case EventKind::Seek:
      return "seek";
    case EventKind::LoopWrap:
      return "loop";
    case EventKind::TempoRamp:
      return "ramp";
  }
  return "?";
}

double Stretch::positionAt(double t) const {
  const double dt = std::max(0.0, t - start);
  if (dt > length) return endPosition() + rate1 * (dt - length);
  const double acceleration = length > 0 ? (rate1 - rate0) / length : 0;
  return position + rate0 * dt + 0.5 * acceleration * dt * dt;
}

// The mean rate times the length, exact for a linear change: 128 to 136 BPM over 2 s covers 0.5 *
// (2.133 + 2.267) * 2 = 4.4 beats.
double Stretch::endPosition() const { return position + 0.5 * (rate0 + rate1) * length; }

// For a beat inside the stretch the value under the root lies between the squares of rate0 and
// rate1, so it can't go negative. A slowing stretch that stops short of the beat would break this,
// and beatsBetween therefore asks just for beats before the end position.
double Stretch::crossingTime(double beat) const {
  const double distance = beat - position;
  const double acceleration = length > 0 ? (rate1 - rate0) / length : 0;
  // The root of position + rate0 dt + a dt^2 / 2 = beat, in the form that
  // holds for a = 0 too.
  return start + 2 * distance / (rate0 + std::sqrt(rate0 * rate0 + 2 * acceleration * distance));
}

DeckScript::DeckScript(double position, double bpm) : standing_(position), position_(position), rate_(bpm / 60) {}

// Starts at the current rate, so tempo stays continuous unless setTempo came between. The landing
// mark goes to the first stretch after a jump and is then cleared, or later stretches would count
// a landing too.
void DeckScript::append(double seconds, double rate1) {
  stretches_.push_back({now_, seconds, position_, rate_, rate1, landing_});
  landing_ = false;
  now_ += seconds;
  position_ = stretches_.back().endPosition();
  rate_ = rate1;
}

void DeckScript::play(double seconds) { append(seconds, rate_); }

void DeckScript::playTo(double position) {
  append((position - position_) / rate_, rate_);
  // The appended stretch ends within rounding of the target; the exact value is put back so that
  // errors don't build up in what follows.
  position_ = position;
}

// Leaves rate_ alone, so the next play resumes at the tempo from before the pause.
void DeckScript::pause(double seconds) {
  stretches_.push_back({now_, seconds, position_, 0, 0, landing_});
  landing_ = false;
  now_ += seconds;
}

void DeckScript::rampTo(double bpm, double seconds) { append(seconds, bpm / 60); }

void DeckScript::jumpTo(double position, bool landsOnBeat) {
  position_ = position;
  landing_ = landsOnBeat;
}

double DeckScript::positionAt(double t) const {
  if (stretches_.empty() || t < 0) return standing_;
  // Picks the last stretch that starts at or before t. At the very moment of a jump that is the
  // later stretch, so the new position counts. The first one starts at 0 and t isn't negative
  // here, so there is a stretch to step back to.
  const auto after = std::upper_bound(stretches_.begin(), stretches_.end(), t,
                                      [](double time, const Stretch& s) { return time < s.start; });
  return std::prev(after)->positionAt(t);
}

std::vector<ExpectedBeat> DeckScript::beatsBetween(double from, double to) const {
  std::vector<ExpectedBeat> beats;
  auto add = [&](double at, double beat) {
    if (at >= from && at <= to) beats.push_back({at, static_cast<int32_t>(std::lround(beat))});
  };
  for (const Stretch& s : stretches_) {
    // Comes before the check for a standing deck, so a landing followed by a pause still counts.
    if (s.landsOnBeat) add(s.start, s.position);
    if (s.rate0 <= 0 && s.rate1 <= 0) continue;
    // A beat right at either end is left out. In a loop from 25 to 29 the deck gets 26, 27 and 28
    // by motion, and at the wrap 25 by landing instead of 29.
    for (double beat = std::floor(s.position + kPositionSlack) + 1; beat < s.endPosition() - kPositionSlack; ++beat)
      add(s.crossingTime(beat), beat);
  }
  return beats;
}

SteadyPlay steadyPlay(double bpm, int beats) {
  SteadyPlay play{DeckScript(kStartPosition, bpm), 0, 0};
  const double rate = bpm / 60;
  // At 128 BPM the position after the warm-up is 18.76, so counting starts at beat 19, and 400
  // beats end with 418.
  play.firstBeat = static_cast<int32_t>(std::ceil(kStartPosition + kWarmUpSeconds * rate));
  play.lastBeat = play.firstBeat + beats - 1;
  play.script.play((play.lastBeat - kStartPosition) / rate + 0.5);
  return play;
}

DeckScript eventScript(EventKind kind, int count) {
  // The fixed seed gives runs at different offsets the same events to compare. Adding or
  // reordering a draw changes everything after it in the script.
  std::mt19937 random(1800 + static_cast<int>(kind));
  auto uniform = [&](double low, double high) { return std::uniform_real_distribution<double>(low, high)(random); };
  DeckScript script(kStartPosition, 128);
  script.play(3.0);
  for (int done = 0; done < count;) {
    const double start = script.now();
    switch (kind) {
      case EventKind::Pause:
        script.pause(uniform(0.5, 2.0));
        script.mark(kind, start, script.now());
        ++done;
        break;
      case EventKind::Seek: {
        const double distance = uniform(4, 64);
        double to = script.position() + (std::bernoulli_distribution(0.5)(random) ? -distance : distance);
        // Keeps the deck clear of the track's start: from 30, a seek back by 25 would reach 5, so
        // it goes forward to 55.
        if (to < 8) to = script.position() + distance;
        script.jumpTo(to, false);
        script.mark(kind, start, start);
        ++done;
        break;
      }
      case EventKind::LoopWrap: {
        // A loop set on the next whole beat but one, wrapped up to 4 times,
        // then left by playing on through its end.
        const double loopStart = std::floor(script.position()) + 2;
        // Each wrap counts as one event, so a loop may be cut short when the count is reached.
        // Wraps lie 4 beats or 1.875 s apart at 128 BPM, just more than the 1.75 s in which an
        // event's beats are judged.
        for (int wrap = 0; wrap < 4 && done < count; ++wrap, ++done) {
          script.playTo(loopStart + 4);
          script.mark(kind, script.now(), script.now());
          script.jumpTo(loopStart, true);
        }
        break;
      }
      case EventKind::TempoRamp:
        script.rampTo(136, 2.0);
        script.play(1.0);
        script.rampTo(128, 2.0);
        script.mark(kind, start, script.now());
        ++done;
        break;
    }
    script.play(uniform(3.0, 4.0));
  }
  return script;
}

}  // namespace beat_offset
