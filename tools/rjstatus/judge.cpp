#include "judge.h"

#include "common/errors.h"

namespace rjlink::status {

namespace {

// Stamps have whole seconds: lines of one pass are at most this far apart.
constexpr std::int64_t kSameMomentSeconds = 1;

struct RunInfo {
  std::string id;
  std::optional<std::int64_t> firstTime;
  std::optional<std::int64_t> lastTime;
  bool hasContent = false;
  std::optional<Report> report;
  bool stopped = false;  // by the service manager
  std::optional<std::int64_t> stoppedAt;
};

struct EventRecord {
  std::int64_t time = 0;
  int index = 0;
  EventOutcome outcome = EventOutcome::kAwaited;
};

struct ChipRecord {
  ChipFigures figures;
  std::size_t eventsBefore = 0;  // events reported before this chip report
};

bool EndedByStop(const RunInfo& run) {
  return run.stopped || (run.report && IsStopReport(run.report->kind));
}

// A run that failed: ended with a report that is no deliberate stop.
bool Failed(const RunInfo& run) { return run.report && !IsStopReport(run.report->kind); }

// Why an instance is not ok, the gravest first: one line for each finding
// that makes its verdict.
std::vector<std::string> Reasons(const InstanceStatus& s) {
  std::vector<std::string> out;
  if (s.state == State::kEnded && s.processGone)
    out.push_back("not running, although its log says so: " + s.process->detail +
                  "; any end report went where its standard error went");
  else if (s.state == State::kEnded && s.lastReport)
    out.push_back("ended with " + s.lastReport->kind + ": " + s.lastReport->message);
  if (s.state == State::kRestarting)
    out.push_back("restarting in a loop: " + std::to_string(kLoopRuns) +
                  " or more runs in a row ended within " +
                  std::to_string(kShortRunSeconds / kSecondsPerMinute) + " minutes");
  if (s.unstoredTooLong)
    out.push_back(std::to_string(s.unstoredEvents) + " event(s) not stored for longer than " +
                  std::to_string(s.unstoredLimitMinutes) + " minutes");
  if (s.processUnknown)
    out.push_back("whether its process still runs cannot be told: " + s.process->detail);
  if (s.lostChange > 0)
    out.push_back("the terminal lost " + std::to_string(s.lostChange) +
                  " more event(s) in the last 24 h (LostUD rising)");
  if (s.silent && s.lastHeard)
    out.push_back("the terminal silent since " + FormatLocalSeconds(*s.lastHeard));
  if (s.tablesWithoutRecords > 0)
    out.push_back(std::to_string(s.tablesWithoutRecords) +
                  " table transfer(s) in a row without records: the terminal asked for its "
                  "tables and got none");
  return out;
}

}  // namespace

bool IsStopReport(const std::string& kind) {
  return kind == ErrorKindName(ErrorKind::kControlC) || kind == ErrorKindName(ErrorKind::kQuit);
}

InstanceStatus JudgeInstance(std::string name, const std::vector<LogLine>& lines,
                             const JudgeOptions& options,
                             const std::optional<ProcessCheck>& process) {
  InstanceStatus st;
  st.name = std::move(name);
  std::vector<RunInfo> runs;
  std::vector<EventRecord> events;
  std::vector<ChipRecord> chips;
  std::string pendingChip;
  bool transferOpen = false;
  bool awaitingReportMessage = false;
  bool afterJudgement = false;  // lines left unread, written after the judgement

  // `replied`: the line that closes it shows the pass going on after the
  // reply, so a transfer without records got a reply without any (not so
  // for a report, which may have cut the exchange short).
  auto closeTransfer = [&](TablesOutcome ifRecords, TablesOutcome ifNone, bool replied = true) {
    if (!transferOpen) return;
    transferOpen = false;
    const bool records = st.lastTables->subjects + st.lastTables->permissions > 0;
    st.lastTables->outcome = records ? ifRecords : ifNone;
    if (records) {
      st.tablesWithoutRecords = 0;
    } else if (replied && st.lastTables->outcome == TablesOutcome::kNoRecords) {
      ++st.tablesWithoutRecords;
    }
  };
  // The last event got no line of its outcome before the next line: the
  // service logs both in the same pass.
  auto settleEvent = [&]() {
    if (!events.empty() && events.back().outcome == EventOutcome::kAwaited)
      events.back().outcome = EventOutcome::kUnanswered;
  };
  auto endRunWithoutReport = [&]() {
    closeTransfer(TablesOutcome::kCutOff, TablesOutcome::kCutOff);
    settleEvent();
  };
  auto startRun = [&](const std::string& id) {
    // Only ignored lines so far: no run yet, the process's banner begins it.
    if (!runs.empty() && !runs.back().hasContent) {
      runs.back().id = id;
      awaitingReportMessage = false;
      return;
    }
    if (!runs.empty() && !runs.back().report) endRunWithoutReport();
    runs.push_back(RunInfo{id, {}, {}, false, {}, false, {}});
    awaitingReportMessage = false;
  };

  for (const LogLine& line : lines) {
    if (line.stop) {
      // The unit stopped on purpose: its run is over, also when it had
      // already ended with a report and the stop ended the restarts. Lines
      // of the process that the journal got after it still belong to it. A
      // stop before any line of a run is an earlier process's.
      if (line.time && *line.time > options.now) {
        afterJudgement = true;
        break;
      }
      if (runs.empty() || runs.back().stopped || !runs.back().hasContent) continue;
      runs.back().stopped = true;
      runs.back().stoppedAt = line.time ? line.time : runs.back().lastTime;
      continue;
    }
    const std::string_view text = line.text;
    const RecognizedLine seen = RecognizeLine(text);
    const std::optional<std::int64_t> t = line.time ? line.time : seen.stamp;
    if (t && *t > options.now) {  // written after the judgement
      afterJudgement = true;
      break;
    }
    if (runs.empty()) {
      startRun(line.run);
    } else if (!line.run.empty() && line.run != runs.back().id) {
      // Another process: a new run begins with its banner (the empty line
      // first). Without one it is not rjlink's main process (a child's
      // message) or a run already over: its line is no part of this run.
      // Before the first line that meant anything there is no run yet: the
      // process that writes it begins the first, banner or not, as it would
      // with nothing ignored before it (a log that starts mid-run).
      const bool noRunYet = runs.size() == 1 && !runs.back().hasContent;
      if (!noRunYet && seen.kind != LineKind::kEmpty && seen.kind != LineKind::kBanner) {
        ++st.ignoredLines;
        continue;
      }
      startRun(line.run);
    }
    if (awaitingReportMessage) {
      awaitingReportMessage = false;
      runs.back().report->message = std::string(text);
      st.lastReport = runs.back().report;
      continue;
    }
    if (seen.kind == LineKind::kEmpty) continue;  // the banner's empty line
    if (seen.kind == LineKind::kBanner) {
      if (runs.back().hasContent) startRun(line.run);
      RunInfo& run = runs.back();
      run.hasContent = true;
      if (t) run.firstTime = run.lastTime = t;
      continue;
    }
    RunInfo& run = runs.back();
    if (seen.kind == LineKind::kReportHead) {
      // A table reply that does not parse ends the service at once, so a
      // conversion error right after a transfer's lines ended it; any other
      // report counts only when it came within the same second.
      const bool midTransfer =
          transferOpen && (seen.reportKind == ErrorKindName(ErrorKind::kConvertError) ||
                           (t && run.lastTime && *t <= *run.lastTime + kSameMomentSeconds));
      Report report{seen.reportKind, "", t ? t : run.lastTime, midTransfer};
      if (midTransfer) closeTransfer(TablesOutcome::kReport, TablesOutcome::kReport);
      closeTransfer(TablesOutcome::kTablesEnd, TablesOutcome::kNoRecords, /*replied=*/false);
      settleEvent();
      run.report = report;
      run.hasContent = true;
      if (t) run.lastTime = t;
      st.lastReport = report;
      awaitingReportMessage = true;
      continue;
    }
    bool transferLine = false;
    bool terminalSpoke = false;
    switch (seen.kind) {
      case LineKind::kTableRequest:
        closeTransfer(TablesOutcome::kTablesEnd, TablesOutcome::kNoRecords);
        settleEvent();
        st.lastTables = LastTables{*t, 0, 0, TablesOutcome::kNoRecords};
        transferOpen = true;
        transferLine = terminalSpoke = true;
        break;
      case LineKind::kSubject:
      case LineKind::kPermission:
        if (!transferOpen) {
          ++st.ignoredLines;
          continue;
        }
        ++(seen.kind == LineKind::kSubject ? st.lastTables->subjects : st.lastTables->permissions);
        transferLine = true;
        break;
      case LineKind::kEventReport:
        settleEvent();
        events.push_back(EventRecord{*t, seen.eventIndex, EventOutcome::kAwaited});
        terminalSpoke = true;
        break;
      case LineKind::kEventStored:
      case LineKind::kEventRefused:
        if (events.empty() || events.back().outcome != EventOutcome::kAwaited) {
          ++st.ignoredLines;
          continue;
        }
        events.back().outcome =
            seen.kind == LineKind::kEventStored ? EventOutcome::kStored : EventOutcome::kRefused;
        break;
      case LineKind::kChipReport:
        settleEvent();
        pendingChip = seen.chip;
        terminalSpoke = true;
        break;
      case LineKind::kTerminalStatus: {
        ChipRecord chip{seen.figures, events.size()};
        chip.figures.time = *t;
        chip.figures.chip = pendingChip;
        pendingChip.clear();
        chips.push_back(chip);
        terminalSpoke = true;
        break;
      }
      case LineKind::kTableSync:
        settleEvent();
        st.lastChange = *t;
        break;
      case LineKind::kClockSetAgain:
        settleEvent();
        st.lastClockSet = *t;
        st.lastClockWhy = seen.clockWhy;
        break;
      default:
        ++st.ignoredLines;
        continue;
    }
    if (!transferLine) closeTransfer(TablesOutcome::kTablesEnd, TablesOutcome::kNoRecords);
    if (terminalSpoke) st.lastHeard = *t;
    if (!run.firstTime) run.firstTime = t;
    run.lastTime = t;
    run.hasContent = true;
  }
  // A transfer still open at the end of the log: cut off by a stop, else
  // unfinished as far as the log tells. No line follows TablesEnd, so nothing
  // shows that it was sent: the service may be in the middle of it, or have
  // ended with a report that went elsewhere, or been killed (the process
  // check tells those apart).
  if (!runs.empty() && runs.back().stopped && !runs.back().report) endRunWithoutReport();
  closeTransfer(TablesOutcome::kUnfinished, TablesOutcome::kUnfinished);
  if (!runs.empty() && (runs.back().report || runs.back().stopped)) settleEvent();

  // Nothing but lines that are no line of rjlink's log (another file named
  // by mistake, an empty one): nothing to judge.
  bool anyRun = false;
  for (const RunInfo& run : runs) anyRun = anyRun || run.hasContent;
  if (!anyRun) {
    st.verdict = Verdict::kUnknown;
    st.noLogLine = !afterJudgement;
    if (st.ignoredLines > 0) {
      st.reasons.push_back("none of its " + std::to_string(st.ignoredLines) +
                           " line(s) is a line of rjlink's console log: not rjlink's log");
    } else if (afterJudgement) {
      st.reasons.emplace_back("no line of rjlink's console log before the time of judgement");
    } else {
      st.reasons.emplace_back("empty: no line of rjlink's console log");
    }
    return st;
  }
  st.runs = static_cast<int>(runs.size());
  const std::int64_t windowStart = options.now - kWindowSeconds;

  // Restarts: runs that began after an earlier one, inside the window. A run
  // without any time of its own (a console log's start that failed at once)
  // takes the last time known before it.
  std::optional<std::int64_t> known;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const std::optional<std::int64_t> begun = runs[i].firstTime ? runs[i].firstTime : known;
    if (i > 0 && (!begun || *begun >= windowStart)) ++st.restarts;
    if (runs[i].lastTime) known = runs[i].lastTime;
  }

  const RunInfo& last = runs.back();
  st.since = last.firstTime;
  if (EndedByStop(last)) {
    st.state = State::kStopped;
    st.stoppedByManager = last.stopped;
    st.stopped = last.stopped ? last.stoppedAt : last.report->time;
  } else {
    st.state = last.report ? State::kEnded : State::kRunning;
    // A loop: the last runs failed soon after they began. A current run that
    // has not yet lasted that long may be the next of them.
    auto isShort = [](const RunInfo& run) {
      if (!run.firstTime || !run.lastTime) return true;
      return *run.lastTime - *run.firstTime < kShortRunSeconds;
    };
    int i = static_cast<int>(runs.size()) - 1;
    if (!last.report) {
      if (last.firstTime && options.now - *last.firstTime >= kShortRunSeconds) i = -1;
      --i;
    }
    int failures = 0;
    for (; i >= 0 && Failed(runs[i]) && isShort(runs[i]); --i) ++failures;
    st.loop = failures >= kLoopRuns;
    if (st.loop) st.state = State::kRestarting;
  }

  // The log says it runs: a console log's process tells whether it does.
  st.process = process;
  if (process && st.state == State::kRunning) {
    if (process->finding == ProcessFinding::kUnknown) {
      st.processUnknown = true;
    } else if (process->finding != ProcessFinding::kRuns) {
      st.state = State::kEnded;
      st.processGone = true;
      if (st.lastTables && st.lastTables->outcome == TablesOutcome::kUnfinished)
        st.lastTables->outcome = TablesOutcome::kCutOff;
    }
  }

  // Events: the last, the last stored, and what came after it unstored. The
  // service logs an event's outcome in the pass that reported it: a last
  // event still without one after the limit got no usable reply (a dead
  // server, and no line since to tell).
  const std::int64_t limitSeconds = std::int64_t{options.unstoredAfterMinutes} * kSecondsPerMinute;
  if (!events.empty() && events.back().outcome == EventOutcome::kAwaited &&
      (st.processGone || options.now - events.back().time > limitSeconds))
    events.back().outcome = EventOutcome::kUnanswered;
  std::optional<std::size_t> lastStored;
  for (std::size_t i = 0; i < events.size(); ++i) {
    const EventRecord& e = events[i];
    if (e.outcome == EventOutcome::kStored) lastStored = i;
    if (e.time < windowStart) continue;
    if (e.outcome == EventOutcome::kStored) ++st.eventsInWindow.stored;
    if (e.outcome == EventOutcome::kRefused) ++st.eventsInWindow.refused;
    if (e.outcome == EventOutcome::kUnanswered) ++st.eventsInWindow.unanswered;
  }
  if (!events.empty())
    st.lastEvent = LastEvent{events.back().time, events.back().index, events.back().outcome};
  if (lastStored) st.lastStoredEvent = events[*lastStored].time;
  const std::size_t firstAfterStored = lastStored ? *lastStored + 1 : 0;
  for (std::size_t i = firstAfterStored; i < events.size(); ++i) {
    ++st.unstoredEvents;
    if (!st.unstoredSince) st.unstoredSince = events[i].time;
  }
  st.unstoredLimitMinutes = options.unstoredAfterMinutes;
  st.unstoredTooLong = st.unstoredSince && options.now - *st.unstoredSince > limitSeconds;

  // The chip report's figures: the last one against the last one before the
  // window (the value the window began with), else the first inside it.
  if (!chips.empty()) {
    st.lastChip = chips.back().figures;
    const ChipFigures* base = &chips.front().figures;
    for (const ChipRecord& c : chips)
      if (c.figures.time < windowStart) base = &c.figures;
    st.lostChange = chips.back().figures.lostUD - base->lostUD;
    st.queueChange = chips.back().figures.queue - base->queue;
    // The queue since the last stored event: events waiting in the terminal.
    const ChipRecord* first = nullptr;
    for (const ChipRecord& c : chips) {
      if (c.eventsBefore >= firstAfterStored) {
        first = &c;
        break;
      }
    }
    if (st.unstoredEvents > 0 && first && chips.back().figures.queue > first->figures.queue) {
      st.queueGrewFrom = first->figures.queue;
      st.queueGrewTo = chips.back().figures.queue;
    }
  }

  if (st.state == State::kRunning && options.silentAfterMinutes > 0) {
    std::optional<std::int64_t> heard = st.lastHeard;
    if (last.firstTime && (!heard || *heard < *last.firstTime)) heard = last.firstTime;
    if (heard) {
      st.lastHeard = heard;
      st.silenceJudged = true;
      const std::int64_t quiet =
          options.workingHours ? WorkingSecondsBetween(*heard, options.now, *options.workingHours)
                               : options.now - *heard;
      st.silent = quiet > std::int64_t{options.silentAfterMinutes} * kSecondsPerMinute;
    }
  }

  if (st.state == State::kEnded || st.state == State::kRestarting || st.unstoredTooLong) {
    st.verdict = Verdict::kCritical;
  } else if (st.silent || st.lostChange > 0 || st.tablesWithoutRecords > 0 || st.processUnknown) {
    st.verdict = Verdict::kWarning;
  } else {
    st.verdict = Verdict::kOk;
  }
  st.reasons = Reasons(st);
  return st;
}

Verdict OverallVerdict(const std::vector<InstanceStatus>& instances) {
  // Ranks of the precedence: ok < unknown < warning < critical.
  auto rank = [](Verdict v) {
    switch (v) {
      case Verdict::kOk:
        return 0;
      case Verdict::kUnknown:
        return 1;
      case Verdict::kWarning:
        return 2;
      case Verdict::kCritical:
        return 3;
    }
    return 1;
  };
  std::optional<Verdict> worst;
  for (const InstanceStatus& s : instances) {
    bool counts = s.verdict != Verdict::kUnknown || (s.namedFile && s.noLogLine);
    if (counts && (!worst || rank(s.verdict) > rank(*worst))) worst = s.verdict;
  }
  return worst.value_or(Verdict::kUnknown);
}

int ExitStatus(Verdict verdict) {
  switch (verdict) {
    case Verdict::kOk:
      return 0;
    case Verdict::kWarning:
      return 1;
    case Verdict::kCritical:
      return 2;
    case Verdict::kUnknown:
      break;
  }
  return 3;
}

const char* StateName(State state) {
  switch (state) {
    case State::kRunning:
      return "running";
    case State::kStopped:
      return "stopped";
    case State::kEnded:
      return "ended";
    case State::kRestarting:
      return "restarting";
  }
  return "?";
}

const char* VerdictName(Verdict verdict) {
  switch (verdict) {
    case Verdict::kOk:
      return "ok";
    case Verdict::kWarning:
      return "warning";
    case Verdict::kCritical:
      return "critical";
    case Verdict::kUnknown:
      break;
  }
  return "unknown";
}

}  // namespace rjlink::status
