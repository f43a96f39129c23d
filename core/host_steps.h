// How the host moves the position it answers: in steps of one audio buffer
// (a value stands for the buffer's length, then the next one shows, a little
// late now and then), or continuously (every reading is new).
//
// A stepping host's values are exact: each is the deck's position at the
// start of its buffer, and the buffers follow one another at a fixed length
// on the sound card's clock. Once that length and the moment the buffers
// start (the grid) are learned, every value is placed at its buffer's start,
// however late it was seen: a stall or a slow answer makes a reading later,
// never its value's moment. A host that moves continuously answers the
// position at the moment it answers; its values are placed there.
//
// Pure logic on the worker's clock (microseconds). Belongs to one worker.
#pragma once

#include <array>
#include <cstdint>

namespace lumivane {

class HostSteps {
 public:
  // Buffers from 64 samples (1.3 ms at 48 kHz) to 8,192 (186 ms at 44.1 kHz),
  // and a little more.
  static constexpr double kLongestStepUs = 200000;
  // Values of a chain (one run of steady forward motion) kept for the grid:
  // some 10 s of 512-sample buffers.
  static constexpr int kCapacity = 1024;

  // The deck's motion broke (a jump, another deck, a stop): the next value
  // starts a new chain.
  void startChain();
  // A reading of a moving deck that shows the value of the reading before.
  void repeat() { ++pendingRepeats_; }
  // A new value, on from the previous one of the chain (forward, no jump).
  // Returns its moment: the start of its buffer once the grid is known, else
  // the moment of the answer.
  double place(int64_t answeredUs, double position);
  // Since the last place(), the grid's moments moved by this much (earlier
  // when negative), for values placed before: shift them alike.
  double takeShiftUs();

  // Whether each value's moment is its buffer's start (a stepping host whose
  // grid is learned), or the moment of the answer (a continuous host).
  bool placesExactly() const { return stepUs_ > 0 && chainHasGrid_; }
  bool continuous() const { return continuous_; }
  // Whether enough is known to draw a deck's line from the places.
  bool known() const { return continuous_ || placesExactly(); }
  double stepUs() const { return stepUs_; }
  // How long a value may stand before the deck counts as stopped: a buffer,
  // the time of a stall, the time of a pass.
  double standingAllowanceUs() const;
  // More pause for this pass, so that the readings of a host whose buffers
  // outlast a pass fall on every part of its buffers; 0 for other hosts.
  int64_t pauseDitherUs(uint32_t pass) const;

 private:
  struct Sighting {
    int64_t answeredUs;
    int64_t count;  // buffers since the chain's first value
  };
  const Sighting& at(int index) const { return chain_[(first_ + index) % kCapacity]; }
  void learnStep();
  void refineStep();
  void updatePhase();

  std::array<Sighting, kCapacity> chain_ = {};
  std::array<int, kCapacity> hull_ = {};  // refineStep()'s workspace
  int first_ = 0;
  int count_ = 0;
  double lastPosition_ = 0.0;
  double beatsPerStep_ = 0.0;  // the deck's motion per buffer, lately
  int repeats_ = 0;            // repeats seen while learning
  int pendingRepeats_ = 0;     // since the last value
  int sightingsSeen_ = 0;
  bool continuous_ = false;
  double stepUs_ = 0.0;      // 0: not known (or continuous)
  double stepSpanUs_ = 0.0;  // the span of readings the step was measured over
  bool chainHasGrid_ = false;
  double chainPhaseUs_ = 0.0;  // the start of the chain's first value's buffer
  double shiftUs_ = 0.0;
  // The grid of the last long chain, which a new chain starts on.
  bool haveGrid_ = false;
  double gridPhaseUs_ = 0.0;
};

}  // namespace lumivane
