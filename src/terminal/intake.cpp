#include "terminal/intake.h"

#include <utility>

namespace rjlink {

bool ContinuesBurst(const Arrival& prev, const Arrival& next) {
  return !next.afterLoss && next.readMs - prev.firstMs <= kFrameGapMs;
}

void Intake::Add(std::string bytes, long long firstMs, long long readMs) {
  if (bytes.empty()) return;
  Arrival arrival;
  arrival.firstMs = firstMs;
  arrival.readMs = readMs;
  if (discarding_) {
    if (readMs <= discardUntilMs_ && ContinuesBurst(discardTail_, arrival)) {
      discardTail_ = arrival;
      return;
    }
    discarding_ = false;
  }
  const std::size_t room = kIntakeCapacity - heldBytes_;
  if (bytes.size() > room) {
    lostBytes_ += bytes.size() - room;
    bytes.resize(room);
    if (bytes.empty()) {
      lossPending_ = true;
      return;
    }
    arrival.afterLoss = std::exchange(lossPending_, true);
  } else {
    arrival.afterLoss = std::exchange(lossPending_, false);
  }
  heldBytes_ += bytes.size();
  arrival.bytes = std::move(bytes);
  arrivals_.push_back(std::move(arrival));
}

void Intake::DropArrivals(std::size_t count) {
  for (std::size_t i = 0; i < count && !arrivals_.empty(); ++i) {
    heldBytes_ -= arrivals_.front().bytes.size();
    arrivals_.pop_front();
  }
  // A loss behind nothing separates nothing.
  if (arrivals_.empty()) lossPending_ = false;
}

void Intake::DiscardBehindFrame(std::size_t markerArrival, std::size_t lastArrival) {
  const long long untilMs = arrivals_[markerArrival].firstMs + kFrameReadPointMs;
  Arrival tail = arrivals_[lastArrival];
  tail.bytes.clear();
  const bool lostBehind = lastArrival + 1 == arrivals_.size() && lossPending_;
  DropArrivals(lastArrival + 1);
  while (!arrivals_.empty() && arrivals_.front().readMs <= untilMs &&
         ContinuesBurst(tail, arrivals_.front())) {
    tail.firstMs = arrivals_.front().firstMs;
    tail.readMs = arrivals_.front().readMs;
    DropArrivals(1);
  }
  // Bytes dropped for want of room may have been anything: what follows
  // them is not known to continue the frame's burst.
  discarding_ = arrivals_.empty() && !lostBehind;
  discardUntilMs_ = untilMs;
  discardTail_ = tail;
}

}  // namespace rjlink
