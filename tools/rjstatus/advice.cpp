/*
 * Turns what was found about an rjlink instance into advice in plain words. A constant table pairs
 * a report's kind and message with what to do about it, and ReportAdvice searches it from the top
 * for the first entry that fits. InstanceAdvice goes through the fields of an InstanceStatus in a
 * fixed order and appends a text for each finding that holds, asking ReportAdvice about the last
 * report and UnstoredAdvice about events not stored. No state is kept between calls.
 */
#include "advice.h"

#include "common/errors.h"

namespace rjlink::status {

namespace {

// substr cuts its length to what is there, so a text shorter than the prefix compares unequal, and
// an empty prefix matches every text. The general entries with "" depend on the latter.
bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// One row of the table, matched by kind and message together. Its views point at string literals,
// which live as long as the program, so a row owns nothing.
struct Advice {
  ErrorKind kind;
  // The message without its final ".", exactly; or, when `prefix`, its
  // beginning ("" for every message of the kind).
  std::string_view message;
  // Exact matching keeps numbers whole: "I/O error 13" does not catch "I/O error 130". A prefix
  // has to bring its own end mark: without the colon, "Communication error 2:" would also catch
  // error 25.
  bool prefix;
  std::string_view whatToDo;
  // During a table transfer, when that changes the cause.
  std::string_view midTransfer = {};
};

// The operator guide's "Error reports and what to do", in short. The first
// entry that matches counts, so specific messages come before general ones.
constexpr Advice kAdvice[] = {
    {ErrorKind::kConvertError, "", true,
     "a number in terminal.cfg is not valid: check lines 2 and 8 for a trailing blank or tab, a "
     "missing line, a decimal point",
     "the web application's table reply has a line in the wrong form (the last \"Prenos\" line "
     "shows its first field): fix its data or script; until then every table request ends rjlink "
     "again"},
    {ErrorKind::kInOutError, "File not found", false,
     "terminal.cfg vanished between rjlink's check and its opening: start again"},
    {ErrorKind::kInOutError, "I/O error 13", false,
     "permission denied: run as root; check that the working directory, terminal.cfg and /var/lock "
     "are readable and writable"},
    {ErrorKind::kInOutError, "I/O error 21", false,
     "terminal.cfg is a directory: remove it and write the file"},
    {ErrorKind::kInOutError, "I/O error 28", false, "the disk is full: free space"},
    {ErrorKind::kInOutError, "I/O error 39", false,
     "the lock file's path is a directory with files in it: remove it by hand"},
    {ErrorKind::kInOutError, "Disk full", false, "a write stopped short: free space"},
    {ErrorKind::kInOutError, "Read beyond end of file", false,
     "a file ended in the middle of a read: start again; check the disk"},
    {ErrorKind::kInOutError, "I/O error ", true,
     "the log could not be written (its reader went away) or another system error: look the "
     "number up with errno <n> (package moreutils)"},
    {ErrorKind::kSynaSerError, "Communication error 9991:", true,
     "another program (another rjlink, minicom) holds the port: stop it or correct the port "
     "number; never delete a lock file whose process runs"},
    {ErrorKind::kSynaSerError, "Communication error 9993:", true,
     "line 2 of terminal.cfg is 0: port numbers start at 1"},
    {ErrorKind::kSynaSerError, "Communication error 9997:", true,
     "the line announced input that could not be read: check the cable and the adapter"},
    {ErrorKind::kSynaSerError, "Communication error 2:", true,
     "no such device: the port number names no /dev/ttyS device"},
    {ErrorKind::kSynaSerError, "Communication error 13:", true,
     "permission denied on the device: run as root"},
    {ErrorKind::kSynaSerError, "Communication error 5:", true,
     "the device went away (a USB adapter unplugged) or the line hung up: reconnect; systemd "
     "restarts rjlink"},
    {ErrorKind::kSynaSerError, "Communication error 6:", true,
     "/dev/ttyS<n> has no serial port behind it: check the number (BIOS, dmesg | grep ttyS)"},
    {ErrorKind::kSynaSerError, "Communication error 16:", true,
     "the device is busy: another program has it open exclusively"},
    {ErrorKind::kSynaSerError, "Communication error 25:", true,
     "not a serial port (a pseudo-terminal without the simulator's modem-line shim)"},
    {ErrorKind::kSynaSerError, "", true,
     "a system call on the port failed with that error number: look it up with errno <n>"},
    {ErrorKind::kFCreateError, "", true,
     "get.tmp could not be created: the working directory is not writable, was removed, or the "
     "disk is full"},
    {ErrorKind::kWriteError, "", true,
     "writing a server reply to get.tmp stopped short: the disk is full"},
    {ErrorKind::kOutOfMemory, "", true,
     "no memory: terminal.cfg or a server reply holds a line without end, or a memory limit was "
     "reached; check the settings file and the web application's reply"},
    {ErrorKind::kUnsafeDirectory, "", true,
     "other users may write rjlink's working directory: run the chmod go-w the message names, "
     "then start again"},
    {ErrorKind::kControlC, "", true, "not a fault: stopped with Ctrl-C (SIGINT)"},
    {ErrorKind::kQuit, "", true, "not a fault: stopped with Ctrl-\\ (SIGQUIT)"},
};

}  // namespace

// Returns the text of the first row whose kind and message both fit. "I/O error 13." loses its
// full stop and equals the exact row for 13; "I/O error 99." equals no exact row and ends at the
// prefix row "I/O error ".
std::string ReportAdvice(std::string_view kind, std::string_view message, bool midTransfer) {
  std::string_view bare = message;
  // Only one full stop is removed, and a message without one is compared as it stands. The empty
  // check must come first, since back() on an empty view is undefined.
  if (!bare.empty() && bare.back() == '.') bare.remove_suffix(1);
  for (const Advice& a : kAdvice) {
    // The kind arrives as text, so it is compared with the name of the row's kind; an unknown name
    // matches no row and the result is empty.
    if (kind != ErrorKindName(a.kind)) continue;
    if (a.prefix ? !StartsWith(bare, a.message) : bare != a.message) continue;
    // A row without a text for table transfers falls back to `whatToDo`, so the flag changes the
    // answer only for a row that fills that field, here the kConvertError one.
    return std::string(midTransfer && !a.midTransfer.empty() ? a.midTransfer : a.whatToDo);
  }
  return {};
}

std::string UnstoredAdvice(const InstanceStatus& s) {
  const std::string where = s.directory.empty() ? "the instance's working directory" : s.directory;
  return "run `rjcheck --event` in " + where +
         ": it posts one test event as rjlink does and shows the server's reply as rjlink reads "
         "it (no reply, an error page, or a reply without ---OK---)";
}

// The order of these checks is the order of the result, so moving one changes what the reader sees
// first. They do not exclude each other: several findings can hold at once, and each adds its own
// text.
std::vector<std::string> InstanceAdvice(const InstanceStatus& s) {
  std::vector<std::string> advice;
  const std::string where = s.directory.empty() ? "the instance's working directory" : s.directory;
  if (s.verdict == Verdict::kUnknown)
    advice.push_back(
        "name rjlink's console log (kept with `rjlink >>rjlink.log 2>&1` in its working "
        "directory) or a journal export (journalctl -o json); without a source rjstatus reads the "
        "journal of the rjlink units");
  if (s.processGone)
    advice.push_back(
        "start it again in " + where +
        " (systemctl start rjlink@<name>, or `rjlink >>rjlink.log 2>&1`); keep standard "
        "error in the log (2>&1) so that its end report is there next time");
  if (s.unstoredTooLong) advice.push_back(UnstoredAdvice(s));
  if (s.lastReport) {
    std::string what =
        ReportAdvice(s.lastReport->kind, s.lastReport->message, s.lastReport->midTransfer);
    // A report outside the table gets this general text only when the instance has ended or is
    // restarting. In another state `what` stays empty and is not pushed, so the list gets no blank
    // item.
    if (what.empty() && (s.state == State::kEnded || s.state == State::kRestarting))
      what =
          "the report is not in the operator guide's \"Error reports and what to do\": its "
          "kind and message name the failed step; start rjlink again once that is fixed";
    if (!what.empty()) advice.push_back(std::move(what));
  }
  if (s.processUnknown)
    advice.push_back(
        "keep the console log in the instance's working directory, beside its terminal.cfg, and "
        "run "
        "rjstatus where it can read the lock directory: the lock LCK..ttyS<n> names the process");
  // Only a rise counts; a change of zero or below adds nothing.
  if (s.lostChange > 0)
    advice.push_back(
        "the terminal dropped events it could not keep (LostUD): check its line and that its "
        "events "
        "get stored; tell the terminal's supplier");
  if (s.silent)
    advice.push_back(
        "check that the terminal is powered and cabled: rjlink logs a line for each frame it gets, "
        "and none came");
  if (s.tablesWithoutRecords > 0)
    advice.push_back("run `rjcheck` in " + where +
                     ": it asks for the tables as rjlink does and shows the records of the reply "
                     "(a reply of 30 bytes or less has none: the script's query returned nothing, "
                     "or the server did not answer)");
  return advice;
}

}  // namespace rjlink::status
