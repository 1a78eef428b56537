#include "terminal/intake.h"

#include <utility>

namespace rjlink {

Spacing SpacingBetween(const Arrival& prev, const Arrival& next) {
  // The longest the silence between them can have been: from the earliest
  // the bytes before can have come to the latest these can have.
  if (next.readMs - prev.firstMs <= kFrameGapMs) return Spacing::kContinues;
  // The shortest it can have been.
  if (next.firstMs - prev.readMs > kFrameGapMs) return Spacing::kApart;
  return Spacing::kUndetermined;
}

Intake::Intake(long long openedMs) {
  last_.firstMs = openedMs;
  last_.readMs = openedMs;
}

void Intake::Add(std::string bytes, long long firstMs, long long readMs) {
  if (bytes.empty()) return;
  Arrival arrival;
  arrival.firstMs = firstMs;
  arrival.readMs = readMs;
  const Spacing spacing = SpacingBetween(last_, arrival);
  // Read after an unwatched stretch longer than the bound, the bytes may
  // hold a silence that cut a frame.
  const bool seenWhole = readMs - firstMs <= kFrameGapMs;
  const bool begins = seenWhole && (spacing == Spacing::kApart || answerOpen_);
  last_ = arrival;
  cleanAfterFrame_ = false;
  answerOpen_ = false;
  if (begins) {
    dropping_ = false;
    arrival.startsBurst = true;
  } else if (dropping_ || spacing != Spacing::kContinues || !seenWhole) {
    dropping_ = true;
    return;
  }
  const std::size_t room = kIntakeCapacity - heldBytes_;
  if (bytes.size() > room) {
    lostBytes_ += bytes.size() - room;
    bytes.resize(room);
    // What follows the loss may begin anywhere in a frame.
    dropping_ = true;
    if (bytes.empty()) return;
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
  if (arrivals_.empty()) dropping_ = true;
}

void Intake::TakeFrame(bool endsAtLastByte, bool holdsMarker) {
  cleanAfterFrame_ = endsAtLastByte && !holdsMarker && !dropping_;
  answerOpen_ = false;
  arrivals_.clear();
  heldBytes_ = 0;
  dropping_ = true;
}

void Intake::NoteOutput() {
  if (cleanAfterFrame_) answerOpen_ = true;
}

}  // namespace rjlink
