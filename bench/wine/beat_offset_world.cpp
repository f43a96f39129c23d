/*
 * Builds the hosts and scripts of each world, and the list of beats a perfect relay would deliver
 * in it. makeWorld writes one or two deck scripts, takes the expected beats from them, and only
 * then moves the scripts into the host that answers position queries. A BufferedHost works out at
 * construction when each audio buffer is seen, so a query is just a search in that table. All
 * randomness comes from fixed seeds, which makes stalls, jitter, nudges and flips repeat from run
 * to run.
 */
#include "bench/wine/beat_offset_world.h"

#include <algorithm>
#include <cmath>
#include <random>

namespace beat_offset {

namespace {

// 0.37 beat short of beat 17: at 128 BPM a beat lasts 60 / 128 = 0.469 s, so the first crossing
// comes about 0.173 s after the origin.
constexpr double kStartPosition = 16.63;
// Deck 2 of the flip world: another position, 0.37 beat out of phase with deck 1.
constexpr double kSecondDeckPosition = 41.0;

// The default serves the worlds on the jitter host; Slow does not get here, as both callers give
// it a ClockHost first.
BufferedHost::Timing timingOf(WorldKind kind) {
  switch (kind) {
    case WorldKind::Big:
      return {4096 / 44100.0, 0.003, false};
    case WorldKind::Big48:
      return {8192 / 48000.0, 0.003, false};
    default:
      return {512 / 44100.0, 0.003, true};
  }
}

// Every draw advances the one generator, so adding, dropping or reordering draws changes all later
// values of that seed.
class Uniform {
 public:
  explicit Uniform(unsigned seed) : random_(seed) {}
  double operator()(double low, double high) { return std::uniform_real_distribution<double>(low, high)(random_); }
  bool coin() { return std::bernoulli_distribution(0.5)(random_); }

 private:
  std::mt19937 random_;
};

// Every 3 to 4 s (start to start) the tempo times 1 +- 3..6 % for 0.2 to 1 s.
DeckScript nudgedPlay(double end) {
  Uniform uniform(2400);
  DeckScript script(kStartPosition, kWorldBpm);
  // The margin of 1.0 s is the longest nudge, so each ends before the play does. Starts lie at
  // least 3 s apart, which leaves at least 2 s at the normal tempo between nudges.
  for (double start = uniform(3, 4); start + 1.0 < end; start += uniform(3, 4)) {
    script.play(start - script.now());
    const double length = uniform(0.2, 1.0);
    const double change = uniform(0.03, 0.06);
    script.setTempo(kWorldBpm * (uniform.coin() ? 1 + change : 1 - change));
    script.play(length);
    script.setTempo(kWorldBpm);
  }
  script.play(end - script.now());
  return script;
}

// +1 % over 10 s and back, then +8 % in 1 s, held 2 s, back in 1 s; 30 s a round.
DeckScript riddenPitch(double end) {
  DeckScript script(kStartPosition, kWorldBpm);
  // One round adds up to 3 + 10 + 10 + 3 + 1 + 2 + 1 = 30 s, so 60 s hold two; a remainder too
  // short for a round is played at the steady tempo.
  while (script.now() + 30 <= end) {
    script.play(3);
    script.rampTo(kWorldBpm * 1.01, 10);
    script.rampTo(kWorldBpm, 10);
    script.play(3);
    script.rampTo(kWorldBpm * 1.08, 1);
    script.play(2);
    script.rampTo(kWorldBpm, 1);
  }
  if (end > script.now()) script.play(end - script.now());
  return script;
}

}  // namespace

int32_t ActiveDeck::at(double t) const {
  // A flip at exactly t already counts. With flips at 5 and 9, t = 5 gives one flip and deck 2, t
  // = 9 gives two and deck 1.
  const size_t flipped = std::upper_bound(flips.begin(), flips.end(), t) - flips.begin();
  return flipped % 2 == 0 ? 1 : 2;
}

double ClockHost::position(int32_t number, double t) const {
  const DeckScript* script = deck(number);
  if (!script) return 0;
  // Played in buffers from the origin on, the position is the one at the
  // start of the buffer the moment falls in.
  if (bufferSeconds_ > 0 && t > 0) t = std::floor(t / bufferSeconds_) * bufferSeconds_;
  return script->positionAt(t);
}

BufferedHost::BufferedHost(std::vector<DeckScript> decks, ActiveDeck active, Timing timing, double until, unsigned seed)
    : Host(std::move(decks), std::move(active), 0), bufferSeconds_(timing.bufferSeconds) {
  Uniform uniform(seed);
  std::vector<double> stallStarts;
  // Stall starts are drawn before any jitter. They are at least 1.5 s apart, so stalls of 20 ms
  // cannot overlap.
  if (timing.stalls)
    for (double at = uniform(1.5, 2.5); at < until; at += uniform(1.5, 2.5)) stallStarts.push_back(at);
  stalls_ = static_cast<int>(stallStarts.size());
  // Two buffers more than `until` needs; a query after the last one is seen keeps getting that
  // buffer's position.
  const size_t buffers = static_cast<size_t>(std::ceil(until / bufferSeconds_)) + 2;
  seenAt_.reserve(buffers);
  size_t stall = 0;
  for (size_t k = 0; k < buffers; ++k) {
    double seen = k * bufferSeconds_ + uniform(0, timing.jitterSeconds);
    if (!seenAt_.empty()) seen = std::max(seen, seenAt_.back());  // seen in order
    while (stall < stallStarts.size() && stallStarts[stall] + kStallSeconds <= seen) ++stall;
    // With a stall from 2.000, a buffer due at 2.005 is seen at 2.020. Several buffers can share
    // that moment.
    if (stall < stallStarts.size() && seen >= stallStarts[stall]) seen = stallStarts[stall] + kStallSeconds;
    seenAt_.push_back(seen);
  }
}

double BufferedHost::position(int32_t number, double t) const {
  const DeckScript* script = deck(number);
  if (!script) return 0;
  // The last entry not after t. Of buffers seen together at a stall's end the newest wins, and the
  // search relies on seenAt_ never decreasing.
  const long seen = static_cast<long>(std::upper_bound(seenAt_.begin(), seenAt_.end(), t) - seenAt_.begin()) - 1;
  // Before buffer 0 is seen, the answer is the position of the standing deck, taken one second
  // before the origin.
  return script->positionAt(seen < 0 ? -1 : seen * bufferSeconds_);
}

const char* worldName(WorldKind kind) {
  switch (kind) {
    case WorldKind::Jitter:
      return "jitter";
    case WorldKind::Nudge:
      return "nudge";
    case WorldKind::Pitch:
      return "pitch";
    case WorldKind::Flip:
      return "flip";
    case WorldKind::Long:
      return "long";
    case WorldKind::Big:
      return "big";
    case WorldKind::Big48:
      return "big48";
    case WorldKind::Slow:
      return "slow";
  }
  return "?";
}

const char* worldDescription(WorldKind kind) {
  switch (kind) {
    case WorldKind::Jitter:
      return "512-sample buffers at 44.1 kHz seen 0-3 ms late, a 20 ms stall every 1.5-2.5 s; steady 128 BPM, 60 s";
    case WorldKind::Nudge:
      return "the jitter host; the jog nudged every 3-4 s: tempo x (1 +- 3..6 %) for 0.2-1 s; 60 s";
    case WorldKind::Pitch:
      return "the jitter host; pitch +1 % over 10 s and back, +8 % in 1 s, held 2 s, back in 1 s; twice, 60 s";
    case WorldKind::Flip:
      return "the jitter host, two decks at 128 BPM 0.37 beat apart, the active one flipped every 4-8 s; 60 s";
    case WorldKind::Long:
      return "the jitter host, steady 128 BPM for 10 minutes";
    case WorldKind::Big:
      return "4096-sample buffers at 44.1 kHz (93 ms) seen 0-3 ms late; steady 128 BPM, 60 s";
    case WorldKind::Big48:
      return "8192-sample buffers at 48 kHz (171 ms) seen 0-3 ms late; steady 128 BPM, 60 s";
    case WorldKind::Slow:
      return "every answer takes 4 ms and holds the continuous position at its moment; steady 128 BPM, 60 s";
  }
  return "?";
}

double worldSeconds(WorldKind kind) { return kind == WorldKind::Long ? 600 : 60; }

bool hasCostCase(WorldKind kind) {
  return kind == WorldKind::Jitter || kind == WorldKind::Big || kind == WorldKind::Slow;
}

std::unique_ptr<Host> worldHost(WorldKind kind, DeckScript deck, double until) {
  if (kind == WorldKind::Slow) return std::make_unique<ClockHost>(std::move(deck), 0, kSlowAnswerSeconds);
  // The same seed as in makeWorld, so the stalls fall at the same moments as in the world itself,
  // as far as both hosts reach.
  return std::make_unique<BufferedHost>(std::vector<DeckScript>{std::move(deck)}, ActiveDeck{}, timingOf(kind), until,
                                        3300 + static_cast<unsigned>(kind));
}

World makeWorld(WorldKind kind) {
  World world;
  world.end = worldSeconds(kind);
  std::vector<DeckScript> decks;
  if (kind == WorldKind::Nudge) {
    decks.push_back(nudgedPlay(world.end));
  } else if (kind == WorldKind::Pitch) {
    decks.push_back(riddenPitch(world.end));
  } else {
    decks.emplace_back(kStartPosition, kWorldBpm);
    decks.back().play(world.end);
  }
  ActiveDeck active;
  if (kind == WorldKind::Flip) {
    decks.emplace_back(kSecondDeckPosition, kWorldBpm);
    decks.back().play(world.end);
    Uniform uniform(2500);
    for (double at = uniform(4, 8); at < world.end; at += uniform(4, 8)) active.flips.push_back(at);
    world.flips = static_cast<int>(active.flips.size());
  }
  // The crossings of whichever deck is active at the crossing moment.
  for (size_t d = 0; d < decks.size(); ++d)
    for (const ExpectedBeat& beat : decks[d].beatsBetween(-1e9, 1e9))
      if (active.at(beat.at) == static_cast<int32_t>(d + 1)) world.expected.push_back(beat);
  // The beats were gathered deck by deck; with two decks they interleave only after sorting.
  std::sort(world.expected.begin(), world.expected.end(),
            [](const ExpectedBeat& a, const ExpectedBeat& b) { return a.at < b.at; });
  if (kind == WorldKind::Slow) {
    world.host = std::make_unique<ClockHost>(std::move(decks.front()), 0, kSlowAnswerSeconds);
  } else {
    // Empties decks and active, so the expected beats must be complete by now. The extra second
    // keeps new buffers coming for queries made shortly after the end.
    auto host = std::make_unique<BufferedHost>(std::move(decks), std::move(active), timingOf(kind), world.end + 1,
                                               3300 + static_cast<unsigned>(kind));
    world.stalls = host->stalls();
    world.host = std::move(host);
  }
  return world;
}

}  // namespace beat_offset
