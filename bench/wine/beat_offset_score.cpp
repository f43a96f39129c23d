/*
 * Compares the beat commands that arrived with the beats that were due, and turns the differences
 * into counts and errors in milliseconds. A beat is due at its crossing plus the offset, and
 * beatValue gives the value it should carry. Steady play finds the beat by rounding the deck's
 * position; event scripts first settle the beats that were right and then sort out what is left
 * between them; worlds pair arrivals and beats nearest first. The scorers share no state, so they
 * may run in any order.
 */
#include "bench/wine/beat_offset_score.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>

namespace beat_offset {

namespace {
constexpr double kNearestBeatWithin = 0.25;  // seconds; under half a beat at the scripts' tempos
constexpr double kJudgedUntilBeforeEnd = 0.3;
}  // namespace

// Every fourth beat counted from 0 is a downbeat: beat 8 is 254 over TCP and 2 otherwise, beat 9
// is 255 and 1.
int32_t beatValue(int32_t beat, bool overTcp) {
  const bool downbeat = beat % 4 == 0;
  return overTcp ? (downbeat ? 254 : 255) : (downbeat ? 2 : 1);
}

SteadyScore scoreSteady(const std::vector<Received>& received, const SteadyPlay& play, double offsetSeconds,
                        bool overTcp) {
  SteadyScore score;
  // The wide limits take in the whole script; the beats of the play are picked out below and
  // stored from index 0, whatever number the first one has.
  const std::vector<ExpectedBeat> crossings = play.script.beatsBetween(-1e9, 1e9);
  std::vector<double> crossingOf(play.lastBeat - play.firstBeat + 1, 0);
  for (const ExpectedBeat& c : crossings)
    if (c.beat >= play.firstBeat && c.beat <= play.lastBeat) crossingOf[c.beat - play.firstBeat] = c.at;
  std::vector<int> arrivals(crossingOf.size(), 0);
  for (const Received& r : received) {
    // The script's one stretch runs at a constant rate from its origin.
    const double position = play.script.positionAt(r.at - offsetSeconds);
    // Without the offset, an arrival on time lies at a whole position, so rounding names its beat:
    // 12.4 belongs to beat 12.
    const int32_t beat = static_cast<int32_t>(std::lround(position));
    if (beat < play.firstBeat || beat > play.lastBeat) {
      // An arrival beyond either end has no crossing to compare with, so it is counted here and
      // gives no error.
      ++score.outside;
      continue;
    }
    const size_t index = beat - play.firstBeat;
    ++arrivals[index];
    // Positive is late: a crossing at 10.000 s with an offset of 0.050 s and an arrival at 10.052
    // s gives +2 ms.
    score.errorsMs.push_back((r.at - (crossingOf[index] + offsetSeconds)) * 1000.0);
    if (r.value != beatValue(beat, overTcp)) ++score.wrongValue;
  }
  // A beat that arrived three times counts as doubled once, as this counts beats and not surplus
  // arrivals.
  for (int count : arrivals) score.missed += count == 0, score.doubled += count > 1;
  return score;
}

EventScore scoreEvents(const std::vector<Received>& received, const DeckScript& script, double offsetSeconds,
                       bool overTcp) {
  EventScore score;
  // The judged span is measured in crossing times, so the same beats are judged at every offset.
  const double judgedFrom = kWarmUpSeconds, judgedTo = script.end() - kJudgedUntilBeforeEnd;
  const std::vector<ExpectedBeat> expected = script.beatsBetween(-1e9, 1e9);
  std::vector<double> due(expected.size());
  for (size_t i = 0; i < expected.size(); ++i) due[i] = expected[i].at + offsetSeconds;
  // The due times have to ascend for the binary search. With beats due at 1.0 and 1.5 an arrival
  // at 1.2 gets the first; halfway between, the earlier one wins. -1 means that no beat is
  // expected at all.
  auto nearest = [&](double at) -> long {
    if (due.empty()) return -1;
    const long after = std::lower_bound(due.begin(), due.end(), at) - due.begin();
    if (after == 0) return 0;
    if (after == static_cast<long>(due.size())) return after - 1;
    return at - due[after - 1] <= due[after] - at ? after - 1 : after;
  };

  // Sorted because the first fitting arrival takes the beat and the leftovers are paired in order
  // of time.
  std::vector<Received> arrivals = received;
  std::sort(arrivals.begin(), arrivals.end(), [](const Received& a, const Received& b) { return a.at < b.at; });
  std::vector<bool> right(expected.size(), false), matched(arrivals.size(), false);
  for (size_t a = 0; a < arrivals.size(); ++a) {
    const long j = nearest(arrivals[a].at);
    if (j >= 0 && !right[j] && std::fabs(arrivals[a].at - due[j]) <= kRightWithin &&
        arrivals[a].value == beatValue(expected[j].beat, overTcp)) {
      // Beats outside the judged span are marked too, as they serve as anchors for the gaps; only
      // their errors are left out.
      right[j] = matched[a] = true;
      if (expected[j].at >= judgedFrom && expected[j].at <= judgedTo)
        score.rightErrorsMs.push_back((arrivals[a].at - due[j]) * 1000.0);
    }
  }

  // Between two beats that were right the plug-in sent the others in order:
  // the arrivals left there take the beats left there one for one (a beat at
  // the wrong moment: one problem, at the beat's crossing); an arrival more
  // is a second one for a beat that had its arrival within a quarter of a
  // second, or else a beat where none was due; a beat more is missing. Each
  // problem is placed on the deck's time, so that it meets the event windows
  // whatever the offset.
  std::vector<double> anchors;
  for (size_t j = 0; j < expected.size(); ++j)
    if (right[j]) anchors.push_back(due[j]);
  // The index is the number of right beats due up to that moment: with anchors at 1.0 and 2.0, a
  // time of 1.4 gives 1. Leftover arrivals and beats with the same index lie between the same two
  // right beats.
  auto gapOf = [&](double at) { return std::upper_bound(anchors.begin(), anchors.end(), at) - anchors.begin(); };
  struct Gap {
    std::vector<size_t> arrivals, beats;
  };
  std::map<long, Gap> gaps;
  for (size_t a = 0; a < arrivals.size(); ++a)
    if (!matched[a]) gaps[gapOf(arrivals[a].at)].arrivals.push_back(a);
  for (size_t j = 0; j < expected.size(); ++j)
    if (!right[j]) gaps[gapOf(due[j])].beats.push_back(j);

  std::vector<Problem> problems;
  std::vector<bool> arrived = right;
  for (const auto& [index, gap] : gaps) {
    // With three arrivals and two beats in a gap, two pairs become wrong and the third arrival
    // waits for the loop further down; with the numbers swapped, one beat is missing.
    const size_t paired = std::min(gap.arrivals.size(), gap.beats.size());
    for (size_t i = 0; i < paired; ++i) {
      const size_t j = gap.beats[i];
      arrived[j] = true;
      problems.push_back({Problem::Wrong, expected[j].at, (arrivals[gap.arrivals[i]].at - due[j]) * 1000.0, -1});
    }
    for (size_t i = paired; i < gap.beats.size(); ++i)
      problems.push_back({Problem::Missing, expected[gap.beats[i]].at, 0, -1});
  }
  // A pass of its own, because the beat nearest to a surplus arrival may lie in another gap, and
  // arrived is complete only once all gaps have been paired.
  for (const auto& [index, gap] : gaps) {
    for (size_t i = gap.beats.size(); i < gap.arrivals.size(); ++i) {
      const Received& arrival = arrivals[gap.arrivals[i]];
      const long j = nearest(arrival.at);
      const double errorMs = j < 0 ? 0 : (arrival.at - due[j]) * 1000.0;
      const bool second = j >= 0 && arrived[j] && std::fabs(arrival.at - due[j]) <= kNearestBeatWithin;
      problems.push_back({second ? Problem::Doubled : Problem::Wrong, arrival.at - offsetSeconds, errorMs, -1});
    }
  }
  for (size_t j = 0; j < expected.size(); ++j) {
    const bool judged = expected[j].at >= judgedFrom && expected[j].at <= judgedTo;
    score.expected += judged;
    score.right += judged && right[j];
  }

  const std::vector<Event>& events = script.events();
  score.events = static_cast<int>(events.size());
  score.perEvent.assign(events.size(), 0);
  for (Problem& p : problems) {
    // Problems outside the judged span are dropped from the totals and from the list alike.
    if (p.at < judgedFrom || p.at > judgedTo) continue;
    score.wrong += p.kind == Problem::Wrong;
    score.doubled += p.kind == Problem::Doubled;
    score.missing += p.kind == Problem::Missing;
    // The first event whose window holds the problem takes it, so where windows overlap it is
    // counted once.
    const auto in = std::find_if(events.begin(), events.end(), [&](const Event& e) {
      return p.at >= e.start - kEventWindowBefore && p.at <= e.end + kEventWindowAfter;
    });
    if (in == events.end()) {
      ++score.steady;
    } else {
      p.event = static_cast<int>(in - events.begin());
      ++score.perEvent[p.event];
    }
    score.problems.push_back(p);
  }
  // The problems were collected gap by gap in two passes, so they are put in order of time for the
  // detail lines.
  std::sort(score.problems.begin(), score.problems.end(),
            [](const Problem& a, const Problem& b) { return a.at < b.at; });
  return score;
}

WorldScore scoreWorld(const std::vector<Received>& received, const std::vector<ExpectedBeat>& expected,
                      double offsetSeconds, bool overTcp, double matchWithin, double judgedFrom, double judgedTo) {
  std::vector<double> due(expected.size());
  for (size_t j = 0; j < expected.size(); ++j) due[j] = expected[j].at + offsetSeconds;
  // Every pair an arrival may make, nearest first.
  struct Pair {
    double distance;
    size_t arrival, beat;
  };
  std::vector<Pair> pairs;
  std::vector<long> candidate(received.size(), -1);  // the nearest beat it may match
  for (size_t a = 0; a < received.size(); ++a) {
    const double at = received[a].at;
    double nearest = 1e30;
    // Starts at the first beat due no earlier than matchWithin before the arrival and stops past
    // the same distance after it, which needs expected in ascending order.
    for (size_t j = std::lower_bound(due.begin(), due.end(), at - matchWithin) - due.begin();
         j < due.size() && due[j] <= at + matchWithin; ++j) {
      // A beat with another value makes no pair, so an arrival at the right moment with the wrong
      // value can end up as a stray while its beat is missed.
      if (received[a].value != beatValue(expected[j].beat, overTcp)) continue;
      pairs.push_back({std::fabs(at - due[j]), a, j});
      if (std::fabs(at - due[j]) < nearest) nearest = std::fabs(at - due[j]), candidate[a] = static_cast<long>(j);
    }
  }
  // Taking the closest pairs first settles who owns a beat: for one due at 1.000 s, an arrival at
  // 0.990 beats one at 1.020, which then counts as doubled if no other beat is free for it.
  std::sort(pairs.begin(), pairs.end(), [](const Pair& x, const Pair& y) { return x.distance < y.distance; });
  std::vector<long> arrivalOf(expected.size(), -1), beatOf(received.size(), -1);
  for (const Pair& p : pairs)
    if (arrivalOf[p.beat] < 0 && beatOf[p.arrival] < 0)
      arrivalOf[p.beat] = static_cast<long>(p.arrival), beatOf[p.arrival] = static_cast<long>(p.beat);

  WorldScore score;
  auto judged = [&](double crossing) { return crossing >= judgedFrom && crossing <= judgedTo; };
  for (size_t j = 0; j < expected.size(); ++j) {
    if (!judged(expected[j].at)) continue;
    ++score.expected;
    if (arrivalOf[j] < 0) {
      ++score.missed;
      continue;
    }
    const double error = received[arrivalOf[j]].at - due[j];
    score.errorsMs.push_back(error * 1000.0);
    // A beat that came too far off is wrong but not missed, and its error stays in the list.
    score.wrong += std::fabs(error) > kWrongBeyond;
  }
  // Each arrival is counted by the beat it owns, else by the nearest beat it could have matched,
  // else as a stray by its own time less the offset; one whose time is not judged adds nothing.
  for (size_t a = 0; a < received.size(); ++a) {
    if (beatOf[a] >= 0) {
      score.received += judged(expected[beatOf[a]].at);
    } else if (candidate[a] >= 0) {
      const bool counted = judged(expected[candidate[a]].at);
      score.received += counted, score.doubled += counted;
    } else if (judged(received[a].at - offsetSeconds)) {
      ++score.received, ++score.wrong, ++score.unmatched;
    }
  }
  return score;
}

}  // namespace beat_offset
