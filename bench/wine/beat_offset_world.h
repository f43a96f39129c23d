// The hosts the beat-offset benchmark stages, and the worlds of its "world"
// cases: how the host answers the plug-in's queries (continuous positions,
// positions stepped per audio buffer and seen late, stalls, slow answers, two
// decks and the active one) and what the DJ's hands do (jog nudges, the pitch
// fader ridden, the active deck flipped), with the beats expected of them.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "bench/wine/beat_offset_deck.h"

namespace beat_offset {

// ---- The host's answers ------------------------------------------------------------

// Which deck is active when: deck 1 until the first flip, then the other one,
// and so on.
struct ActiveDeck {
  std::vector<double> flips;  // seconds after the origin, in order
  int32_t at(double t) const;
};

// How the host answers. t: seconds after the deck's origin at the moment the
// answer is given (before the origin the decks stand).
class Host {
 public:
  virtual ~Host() = default;
  virtual int32_t activeDeck(double t) const { return active_.at(t); }
  // The beat position the host answers for deck 1 or 2 (0 for a deck it has not).
  virtual double position(int32_t deck, double t) const = 0;
  // How long every answer takes: the host answers only after this.
  double answerSeconds() const { return answerSeconds_; }

 protected:
  Host(std::vector<DeckScript> decks, ActiveDeck active, double answerSeconds)
      : decks_(std::move(decks)), active_(std::move(active)), answerSeconds_(answerSeconds) {}
  const DeckScript* deck(int32_t number) const {
    return number >= 1 && number <= static_cast<int32_t>(decks_.size()) ? &decks_[number - 1] : nullptr;
  }

 private:
  std::vector<DeckScript> decks_;
  ActiveDeck active_;
  double answerSeconds_;
};

// The position of the script at the very moment, or, stepped per buffer, the
// one at the start of the buffer the moment falls in (seen at once).
class ClockHost final : public Host {
 public:
  ClockHost(DeckScript deck, double bufferSeconds, double answerSeconds = 0)
      : Host({std::move(deck)}, {}, answerSeconds), bufferSeconds_(bufferSeconds) {}
  double position(int32_t deck, double t) const override;

 private:
  double bufferSeconds_;
};

// A host that plays in audio buffers: buffer k starts at k * B after the
// origin, holds the decks' positions at its start, and is seen from
// k * B + d_k, d_k uniform in [0, jitter]. With stalls, every 1.5 to 2.5 s
// the host stalls for 20 ms: what would be seen during a stall is seen at its
// end. A query answers the latest buffer seen. The same every run (seeded).
class BufferedHost final : public Host {
 public:
  struct Timing {
    double bufferSeconds;
    double jitterSeconds = 0.003;
    bool stalls = false;
  };
  static constexpr double kStallSeconds = 0.020;

  BufferedHost(std::vector<DeckScript> decks, ActiveDeck active, Timing timing, double until, unsigned seed);
  double position(int32_t deck, double t) const override;
  int stalls() const { return stalls_; }

 private:
  double bufferSeconds_;
  std::vector<double> seenAt_;  // by buffer, from buffer 0 at the origin
  int stalls_ = 0;
};

// ---- The worlds ----------------------------------------------------------------------

// jitter: the buffered host (512 samples at 44.1 kHz, 0-3 ms late, stalls),
//   steady at 128 BPM for 60 s; long: the same for 10 minutes;
// nudge: the jitter host, the jog wheel nudged every 3 to 4 s: the tempo times
//   1 +- 3..6 % for 0.2 to 1 s;
// pitch: the jitter host, the pitch fader ridden: +1 % over 10 s and back,
//   +8 % in 1 s, held 2 s, back in 1 s, twice;
// flip: two decks at 128 BPM 0.37 beat apart, the jitter host for both, the
//   active deck flipped every 4 to 8 s;
// big: 4096-sample buffers at 44.1 kHz (93 ms), 0-3 ms late, no stalls;
//   big48: 8192 samples at 48 kHz (171 ms);
// slow: every answer takes 4 ms and holds the position at its moment.
enum class WorldKind { Jitter, Nudge, Pitch, Flip, Long, Big, Big48, Slow };
constexpr WorldKind kWorldKinds[] = {WorldKind::Jitter, WorldKind::Nudge, WorldKind::Pitch, WorldKind::Flip,
                                     WorldKind::Long,   WorldKind::Big,   WorldKind::Big48, WorldKind::Slow};
const char* worldName(WorldKind kind);
// One line on the world, for the report.
const char* worldDescription(WorldKind kind);
double worldSeconds(WorldKind kind);
// Whether the world's host is its own (so that the CPU share is measured on it).
bool hasCostCase(WorldKind kind);

constexpr double kSlowAnswerSeconds = 0.004;
constexpr double kWorldBpm = 128;

struct World {
  std::unique_ptr<Host> host;
  double end;                          // seconds of play after the origin
  std::vector<ExpectedBeat> expected;  // the whole beats the active deck crosses, in time order
  int flips = 0;
  int stalls = 0;
};
World makeWorld(WorldKind kind);

// The world's host over other scripts (deck 1 only; the active deck never
// flips): for the CPU share of a deck playing or idle on that host.
std::unique_ptr<Host> worldHost(WorldKind kind, DeckScript deck, double until);

}  // namespace beat_offset
