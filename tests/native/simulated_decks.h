// Simulated decks and hosts for the beat prediction tests, on a made-up clock
// in 0.1 ms ticks: decks that play (pauses, seeks, loops, tempo ramps, jog
// nudges, scratches) and record the moment they cross each whole beat in
// forward play; hosts that answer a deck's position continuously or per
// audio buffer, each buffer's value shown a little late now and then, with
// stalls, and answers that take their time.
#pragma once

#include <cmath>
#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

namespace simulated {

constexpr double kTickUs = 100.0;

struct Crossing {
  int32_t deck;
  int32_t beat;
  double atUs;
};

class Deck {
 public:
  explicit Deck(double bpm, double position = 0.0) : bpm_(bpm), position_(position) {}

  // One tick from nowUs; crossings of forward play are recorded.
  void tick(double nowUs, int32_t deckNumber, std::vector<Crossing>* crossings) {
    const double before = position_;
    if (nowUs < scratchUntilUs_) {
      position_ = scratchAround_ + 0.4 * std::sin((nowUs - scratchFromUs_) / 1e6 * 2.0 * 3.14159265358979 * 3.0);
    } else if (playing_) {
      if (rampUntilUs_ > nowUs) bpm_ += (rampTo_ - bpm_) * kTickUs / (rampUntilUs_ - nowUs);
      position_ += bpm_ * factor_ / 60.0 * kTickUs / 1e6;
    }
    const double afterUs = nowUs + kTickUs;
    const bool wraps = loopEnd_ > loopStart_ && position_ >= loopEnd_;
    if (crossings && std::floor(position_) > std::floor(before) && afterUs >= scratchUntilUs_ && !wraps)
      crossings->push_back({deckNumber, static_cast<int32_t>(std::floor(position_)),
                            afterUs - kTickUs * (position_ - std::floor(position_)) / (position_ - before)});
    if (wraps) {  // the loop's start is heard at once: its beat comes now
      position_ = loopStart_ + (position_ - loopEnd_);
      if (crossings) crossings->push_back({deckNumber, static_cast<int32_t>(loopStart_), afterUs});
    }
  }

  double position() const { return position_; }
  void play() { playing_ = true; }
  void pause() { playing_ = false; }
  void seek(double beats) { position_ = beats; }
  void rampTo(double bpm, double seconds, double nowUs) {
    rampTo_ = bpm;
    rampUntilUs_ = nowUs + seconds * 1e6;
  }
  void setTempo(double bpm) { bpm_ = bpm; }
  // The jog wheel held a little faster or slower (1.04, 0.95), or let go (1).
  void nudge(double factor) { factor_ = factor; }
  void scratch(double seconds, double nowUs) {
    scratchFromUs_ = nowUs;
    scratchUntilUs_ = nowUs + seconds * 1e6;
    scratchAround_ = position_;
  }
  void loop(double start, double end) {
    loopStart_ = start;
    loopEnd_ = end;
  }

 private:
  double bpm_;
  double position_;
  double factor_ = 1.0;
  bool playing_ = true;
  double rampTo_ = 0.0, rampUntilUs_ = 0.0;
  double loopStart_ = 0.0, loopEnd_ = 0.0;
  double scratchFromUs_ = 0.0, scratchUntilUs_ = 0.0, scratchAround_ = 0.0;
};

// How the host answers.
struct HostKind {
  int bufferSamples = 0;  // 0: the position at the very moment
  double sampleRate = 44100.0;
  double jitterUs = 0.0;      // each buffer's value shows up to this late
  double stallEveryUs = 0.0;  // now and then (0: never) the values stand still this long
  double stallUs = 20000.0;
  double answerUs = 0.0;  // every query takes this long; the position is the one when it answers
};

// A host with two decks, one of them active; the decks' crossings are
// recorded while each is the active one.
class Host {
 public:
  Host(const HostKind& kind, Deck first, Deck second = Deck(128.0, 40.0))
      : kind_(kind), decks_{first, second}, random_(kind.bufferSamples * 7919u + 17u) {
    bufferUs_ = kind.bufferSamples > 0 ? kind.bufferSamples * 1e6 / kind.sampleRate : 0.0;
    nextStallUs_ = kind.stallEveryUs > 0 ? kind.stallEveryUs * (0.75 + 0.5 * unit()) : 1e300;
  }

  // Something that happens at a moment, applied when the clock gets there.
  void at(double seconds, std::function<void(Host&)> event) { events_.push_back({seconds * 1e6, event, false}); }

  void runTo(double us) {
    while (nowUs_ < us) {
      for (auto& e : events_)
        if (!e.done && e.atUs <= nowUs_) {
          e.done = true;
          e.action(*this);
        }
      for (int d = 0; d < 2; ++d) decks_[d].tick(nowUs_, d + 1, d + 1 == active_ ? &crossings_ : nullptr);
      nowUs_ += kTickUs;
      if (bufferUs_ > 0 && std::floor(nowUs_ / bufferUs_) != std::floor((nowUs_ - kTickUs) / bufferUs_)) {
        // A new buffer begins: its value shows after the host's delay, or
        // at the end of a stall, and never before the buffer before it.
        double visibleUs = nowUs_ + kind_.jitterUs * unit();
        if (visibleUs >= nextStallUs_) {
          if (visibleUs < nextStallUs_ + kind_.stallUs) visibleUs = nextStallUs_ + kind_.stallUs;
          else nextStallUs_ += kind_.stallEveryUs * (0.75 + 0.5 * unit());
        }
        if (!pending_.empty()) visibleUs = std::max(visibleUs, pending_.back().visibleUs);
        pending_.push_back({visibleUs, {decks_[0].position(), decks_[1].position()}});
      }
      while (!pending_.empty() && pending_.front().visibleUs <= nowUs_) {
        shown_[0] = pending_.front().values[0];
        shown_[1] = pending_.front().values[1];
        pending_.pop_front();
      }
    }
  }
  double nowUs() const { return nowUs_; }
  int32_t activeDeck() const { return active_; }
  // The answer to "deck N get beatpos" at the present moment.
  double reading(int32_t deck) const {
    const int d = deck == 2 ? 1 : 0;
    return bufferUs_ == 0 ? decks_[d].position() : shown_[d];
  }
  double answerUs() const { return kind_.answerUs; }

  Deck& deck(int32_t number = 1) { return decks_[number == 2 ? 1 : 0]; }
  void activate(int32_t deck) { active_ = deck; }
  const std::vector<Crossing>& crossings() const { return crossings_; }

 private:
  struct Pending {
    double visibleUs;
    double values[2];
  };
  struct Event {
    double atUs;
    std::function<void(Host&)> action;
    bool done;
  };
  double unit() {
    random_ = random_ * 1664525u + 1013904223u;
    return (random_ >> 8) / 16777216.0;
  }

  HostKind kind_;
  Deck decks_[2];
  int32_t active_ = 1;
  double bufferUs_ = 0.0;
  double nowUs_ = 0.0;
  double shown_[2] = {0.0, 0.0};
  std::deque<Pending> pending_;
  double nextStallUs_;
  uint32_t random_;
  std::vector<Event> events_;
  std::vector<Crossing> crossings_;
};

}  // namespace simulated
