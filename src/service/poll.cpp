#include "service/poll.h"

#include "instance/clock_watch.h"
#include "instance/log.h"
#include "server/reply_files.h"
#include "server/reply_handlers.h"
#include "server/requests.h"
#include "terminal/encodings.h"

namespace rjlink {

namespace {

// Acts on the frame just received, unless this pass already issued a request.
void DispatchFrame(Service& service) {
  ServiceState& state = service.state;
  if (state.pendingRequest != 0) return;  // dropped: neither logged nor answered
  FrameBuffer& frame = service.frame;
  switch (frame[1]) {
    case kTableRequest:
      LogTableRequest(*service.env);
      TablesQuery(service);
      state.pendingRequest = static_cast<std::uint8_t>(RequestKind::kTablesQuery);
      state.changeNotice = 0;
      break;
    case kEventReport:
      LogEventReport(*service.env, frame.Word(2));
      EventPost(service);
      state.wantText = frame[13];
      state.pendingRequest = static_cast<std::uint8_t>(RequestKind::kEventPost);
      break;
    case kChipReport:
      LogChipReport(*service.env, frame);
      break;
    default:
      break;
  }
}

void HandleReply(Service& service) {
  // A body that cannot become "get.txt" is lost: the exchange failed.
  ServiceState& state = service.state;
  if (state.replyInHand) state.replyInHand = PromoteReply(*service.env);
  switch (static_cast<RequestKind>(service.state.pendingRequest)) {
    case RequestKind::kTablesQuery:
      HandleTablesReply(service);
      break;
    case RequestKind::kEventPost:
      HandleEventReply(service);
      break;
    case RequestKind::kChangePoll:
      HandleChangeReply(service);
      break;
  }
  FinishExchange(service);
}

// The terminal's clock set again, as a restart sets it: ClockSet with the
// clock and zeros in bytes 10-16. The log says why.
void SetClockAgain(Service& service, ClockResend why) {
  switch (why) {
    case ClockResend::kNone:
      return;
    case ClockResend::kOffsetChanged:
      LogClockSetAgain(*service.env, kClockWhyOffset);
      break;
    case ClockResend::kClockStepped:
      LogClockSetAgain(*service.env, kClockWhyStep);
      break;
    case ClockResend::kDaily:
      LogClockSetAgain(*service.env, kClockWhyDaily);
      break;
  }
  FrameBuffer& frame = service.frame;
  frame[1] = kClockSet;
  FillClock(service.env->Now(), frame);
  constexpr int kFirstByteAfterClock = 10;  // bytes 10-16: zero, as at start-up
  for (int i = kFirstByteAfterClock; i <= static_cast<int>(frame.bytes.size()); ++i) frame[i] = 0;
  SendFrame(*service.port, frame);
  NoteClockSet(service.clockWatch, service.env->ReadClock());
}

void WatchTrigger(Service& service, const std::string& path) {
  if (service.env->PathExists(path)) {
    service.env->RemoveFile(path);  // a trigger that stays is found again next pass
    service.state.changeNotice = 1;
  }
}

}  // namespace

void PollOnce(Service& service) {
  TerminalPort& port = *service.port;
  ServiceState& state = service.state;

  // 1. Idle count.
  if (!port.WaitReadable(kInputWaitMs)) ++state.idlePasses;

  // An error in steps 2 to 4 ends the service: it leaves no reply file behind.
  const ReplyFilesOnError cleanup(*service.env);

  // 2. Change poll, unless the terminal starts talking within the guard wait.
  if (state.idlePasses > kIdleThreshold) {
    state.idlePasses = 0;
    if (!port.WaitReadable(kInputWaitMs)) {
      ChangePoll(service);
      state.pendingRequest = static_cast<std::uint8_t>(RequestKind::kChangePoll);
    }
  }

  // 3. Frame intake: at most one frame; a burst without a whole one gives way.
  if (port.WaitReadable(kInputWaitMs) && ReceiveFrame(port, service.frame, state.answeredReport))
    DispatchFrame(service);

  // 4. Reply handling and cleanup of the request issued in this pass.
  const bool requested = state.pendingRequest != 0;
  const bool eventPosted =
      state.pendingRequest == static_cast<std::uint8_t>(RequestKind::kEventPost);
  const FrameBuffer report = service.frame;  // the acknowledgment is written over it
  if (requested) HandleReply(service);
  // Whatever the outcome: a repeat that began before the answer can have
  // left the line (see StaleFrame) was sent for want of this answer, or is
  // answered by the terminal's next repeat.
  if (eventPosted) state.answeredReport = StaleFrame{report, port.NowMs() + kSentFrameLineMs};

  // 5. Trigger files.
  WatchTrigger(service, service.paths.employeeTrigger);
  WatchTrigger(service, service.paths.categoryTrigger);

  // 6. Change notice and its countdown.
  if (state.changeNotice == 1) {
    service.frame[1] = kTablesChanged;
    FillClock(service.env->Now(), service.frame);
    SendFrame(port, service.frame);
    state.changeNotice = kNoticeRestart;
  }
  if (state.changeNotice > 1) --state.changeNotice;

  // 7. The terminal's clock, set again when it has gone wrong or a day has
  // passed; looked at only in a pass without a request, a quiet moment.
  if (!requested) SetClockAgain(service, LookAtClock(service.clockWatch, service.env->ReadClock()));
}

}  // namespace rjlink
