// Line traces of a running rjlink, as pure functions over text and bytes:
// reading strace's output of the service's reads and writes, the recording
// format that `rjsim --trace` writes and `rjsim --replay` reads (described in
// docs/trace-format.md), its decoding for people, and the comparison of what
// a service sent in a recording with what it sends in a replay. Nothing here
// touches a process, a device or the clock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "frame_decode.h"

namespace rjsim {

using namespace rjtools;  // the frame decoding rjcheck shares

// ---- strace's output ---------------------------------------------------------

// One traced system call as strace prints it with -ttt -xx -yy:
//   1797490923.313825 read(3</dev/pts/5>, "\x5a\x01", 512) = 2
//   1797490923.320539 sendto(5<TCP:[127.0.0.1:32942->127.0.0.1:8765]>, "\x47", 70, ...) = 70
//   1797490923.321133 close(5<TCP:[...]>) = 0
//   1797490923.400000 unlink("/zamestnanci") = 0
//   1797490923.410000 connect(5<TCP:[719180]>, {sa_family=AF_INET, sin_port=htons(8765),
//                       sin_addr=inet_addr("127.0.0.1")}, 16) = -1 EINPROGRESS (...)
//   1797490923.411000 getsockopt(5<TCP:[719180]>, SOL_SOCKET, SO_ERROR, [ECONNREFUSED], [4]) = 0
//   1797490923.500000 writev(2</dev/pts/1>, [{iov_base="\x45", iov_len=1}, ...], 2) = 60
struct SyscallLine {
  std::int64_t micros = 0;  // time of the call, microseconds since the epoch
  std::string name;         // "read", "write", "writev", "sendto", "recvfrom", "close", ...
  int fd = -1;              // the first argument when it is a descriptor, else -1
  std::string fdPath;       // what -yy shows for it: "/dev/pts/5", "TCP:[a:1->b:2]"
  std::string data;         // the first quoted string argument, unescaped; for writev
                            // every buffer's, joined
  long long result = -1;    // the return value; -1 for a failure or an unfinished call
  std::string error;        // for a failure, the error's name: "ECONNREFUSED", else ""
  std::string args;         // the arguments after the descriptor (and its -yy text), as written
};

// Parses one line of strace's output; nothing for a line that is not a
// finished call in the form above (strace's own messages, signals, exits,
// unfinished or resumed calls).
std::optional<SyscallLine> ParseStraceLine(std::string_view line);

// The two trigger files the service watches: "/zamestnanci" and "/kategorie".
bool IsTriggerPath(std::string_view path);
// The trigger file that a deletion of `path` by the service is: "/zamestnanci"
// or "/kategorie" for those files in / or in any absolute trigger directory
// (an instance's --trigger-dir), so a recording names the file, not where the
// traced instance watched it; "" for any other path. Pure.
std::string TriggerFileOf(std::string_view path);

// ---- The recording -----------------------------------------------------------

// The flow of one record: bytes that the service read from the serial line
// (the terminal's), bytes that it wrote there, bytes it sent or received on
// an HTTP connection, the close of that connection, a trigger file that it
// found and deleted, what it wrote to standard output (its console log) and
// to standard error (its report), the end of the service, an HTTP connection
// that could not be made (an exchange of its own that failed), and the
// settings the service asks with.
enum class Flow {
  kLineIn,
  kLineOut,
  kHttpOut,
  kHttpIn,
  kHttpClose,
  kTrigger,
  kLog,
  kReport,
  kEnd,
  kHttpFail,
  kSettings
};

// "line-in", "line-out", "http-out", "http-in", "http-close", "trigger",
// "log", "report", "end", "http-fail", "settings".
std::string_view FlowName(Flow flow);

struct TraceRecord {
  std::int64_t micros = 0;  // microseconds since the epoch
  Flow flow = Flow::kLineIn;
  int connection = 0;  // http flows: the connection's number, from 1
  // Byte flows: the bytes. kTrigger: the file's path (IsTriggerPath). kEnd:
  // how the service ended, "exited with 1" or "killed by SIGINT". kHttpFail:
  // the address and why, "127.0.0.1:8765 ECONNREFUSED". kSettings: the
  // settings as key=value words, "path=/kalvenix/ httphost=www.firma.cz
  // firma=3" (see SettingsRecordText). Words are printable ASCII, one blank
  // between them.
  std::string bytes;
  bool operator==(const TraceRecord&) const = default;
};

// How strace says that the traced process ended ("+++ exited with 1 +++",
// "+++ killed by SIGTERM +++", with -ttt's time in front), as a kEnd record;
// nothing for any other line.
std::optional<TraceRecord> ParseStraceEnd(std::string_view line);

// What a recording holds in place of the credentials of an Authorization
// header: "Authorization: Basic (blanked)".
extern const char kBlankedCredentials[];

// Turns the traced calls of a service into records: reads and writes of
// its serial descriptor (`serialFd`) and of its connected TCP sockets, the
// close of those, the deletion of the trigger files, and its writes to
// descriptors 1 and 2. A TCP connect that fails, at once or later (a
// non-blocking connect whose SO_ERROR names an error, or whose socket closes
// before it connected), becomes an http-fail record with the next connection
// number: the address it tried ("127.0.0.1:8765", "[::1]:80", "?" when strace
// does not show it) and the error's name ("ECONNREFUSED"; "closed" for a
// socket closed while it was still connecting). A frame's nineteen one-byte writes come out as one
// line-out record: writes to the line are collected until another record
// comes, a frame is complete, or the next write is more than kWriteGapMicros
// later.
//
// No credentials reach a record: in what the service sends on a connection,
// up to the empty line that ends the request's header, an Authorization
// header's credentials are replaced by kBlankedCredentials. A header line
// that is or may become an Authorization header is held back until its end
// has been sent (or its connection closes, or Flush), so that credentials
// split over two sends are blanked too. A connection first seen in the middle
// of a request (a trace attached then: its first send is no "GET ") has
// everything up to its header's end left out, recorded as one line of
// kBlankedCredentials; no line of that header can be read for what it is.
// When Flush releases such a line
// before its end, the rest of that line, should it still be sent, is
// withheld but for its line end: it may be the credentials.
class StraceTracker {
 public:
  static constexpr std::int64_t kWriteGapMicros = 50000;
  explicit StraceTracker(int serialFd) : serialFd_(serialFd) {}
  std::vector<TraceRecord> Take(const SyscallLine& call);
  // The line-out bytes still collected and the header lines held back, as
  // records (none when there are none).
  std::vector<TraceRecord> Flush();

 private:
  struct Connection {
    std::string fdPath;  // what -yy shows: the connection's addresses
    int number = 0;
    bool headerSent = false;        // the empty line after the request's header went out
    std::string line;               // the header line under way, sent in part so far
    std::size_t released = 0;       // how much of it is recorded (0: all of it held)
    bool withholding = false;       // released unfinished: its rest is not recorded
    bool joinedMidRequest = false;  // first seen in the middle of a request's header
    std::int64_t heldMicros = 0;
  };
  std::vector<TraceRecord> FlushLineOut();
  // What of `data` sent on `c` may be recorded now, credentials blanked.
  std::string RecordableRequest(Connection& c, std::string_view data, std::int64_t micros);
  // The held header line of `c` as a record, when there is one.
  std::vector<TraceRecord> ReleaseHeld(Connection& c);

  int serialFd_;
  struct Connecting {
    int fd = -1;
    std::string address;  // what was connected to, "127.0.0.1:8765"
  };
  // An http-fail record for `address`, with the next connection number.
  std::vector<TraceRecord> Failed(std::int64_t micros, const std::string& address,
                                  const std::string& why);
  std::vector<TraceRecord> TakeConnectCall(const SyscallLine& call);

  std::vector<TraceRecord> pendingOut_;  // at most one line-out record
  std::vector<Connection> connections_;
  std::vector<Connecting> connecting_;  // non-blocking connects under way
  int lastConnection_ = 0;
};

// Blanks the PINs of a table transfer in records as they are made (`rjsim
// --trace --blank-pins`): every byte of field 3 of an employee line (the
// four digits, between the second and the third "|" of a line above the
// "-------" line) in the body of an http-in reply becomes "0", and bytes 10
// and 11 of every SubjectRecord in line-out bytes (after F0 F0 A5 and the
// command 3) become 0, as the service makes them of "0000". Lengths never
// change, so the reply's framing (Content-Length) still holds and a replay
// of the blanked recording sends the blanked frames. Works across records:
// a reply or a frame split over several is blanked the same. The body starts
// after the reply's first empty line (all of it is body when the reply does
// not start with "HTTP/"); lines end at LF and a CR is never blanked.
// Chunked replies (which an HTTP/1.0 request does not get) are not told
// apart from plain ones.
class PinBlanker {
 public:
  void Apply(TraceRecord& record);

 private:
  struct Reply {
    int connection = 0;
    std::string head;  // the reply's bytes before its body, up to its empty line
    bool inBody = false;
    std::string lineStart;     // the current line's first characters (CR dropped), up to 7
    int bars = 0;              // the "|" of the current line so far
    bool permissions = false;  // past the "-------" line
  };
  Reply& ReplyOf(int connection);
  void BlankBody(Reply& reply, std::string& bytes, std::size_t from);

  std::vector<Reply> replies_;
  int preamble_ = 0;   // line-out: how much of F0 F0 A5 was seen
  int framePos_ = -1;  // line-out: the byte number (1-16) of the frame under way, -1 outside
  bool subject_ = false;
};

// The first line of every recording.
extern const char kRecordingHeader[];

// The record's own lines (the record line and its continuation lines), each
// ending in LF. Hex bytes are wrapped at kHexPerLine a line.
constexpr std::size_t kHexPerLine = 32;
std::string FormatRecord(const TraceRecord& record);

// Reads a recording. Comment lines ("#..."), blank lines and a CR before an
// LF are ignored. Returns nothing and sets `error` ("line N: why") for text
// that is not a recording. A trigger record names one of the two trigger
// files and nothing else, since a replay creates the files it names.
std::optional<std::vector<TraceRecord>> ParseRecording(std::string_view text, std::string* error);

// ---- Decoding for people ---------------------------------------------------------

// Follows the records in order and says what they mean: the terminal's frames
// and the frames to the terminal by name and field, each request line, each
// reply's size and body when its connection closes, the console log and the
// report line by line, the service's end. Every line it returns starts with
// kDecodedPrefix, so that it can stand in a recording.
extern const char kDecodedPrefix[];  // "#   "
class TraceDecoder {
 public:
  std::vector<std::string> Decode(const TraceRecord& record);
  // What is still open at the end: replies whose connection never closed,
  // console lines without their line feed.
  std::vector<std::string> Finish();

 private:
  struct Exchange {
    int connection = 0;
    std::string request;
    std::string reply;
  };
  std::vector<std::string> DescribeReply(const Exchange& exchange);
  Exchange& Open(int connection);

  std::string terminalBytes_;  // line-in bytes not yet taken as a frame
  std::string logLine_;        // console log bytes after the last line feed
  std::string reportLine_;     // report bytes after the last line feed
  WireReader toTerminal_;
  std::optional<FrameBuffer> lastEvent_;
  std::vector<Exchange> open_;
};

// The terminal's frames in a stream of bytes that it sent: every 'Z' followed
// by sixteen bytes; the search goes on after the frame. `rest` (when given)
// gets the bytes from the last 'Z' that has not sixteen bytes after it yet.
std::vector<FrameBuffer> TerminalFrames(std::string_view bytes, std::string* rest = nullptr);

// An HTTP reply split at its first empty line: the body, or the whole reply
// when it has no header end.
std::string_view ReplyBody(std::string_view reply);
// The request's first line without its line end.
std::string_view RequestLine(std::string_view request);
// `reply` with its body replaced by `body`: the status line and the headers
// stay, but a Content-Length header gives the new body's length. A reply
// without a header end is replaced whole.
std::string WithBody(std::string_view reply, std::string_view body);

// ---- What a recording holds, and a replay's comparison ---------------------------

struct RecordedExchange {
  std::string request;  // the bytes the service sent
  std::string reply;    // the bytes it received
  std::string failure;  // for a connection that could not be made: its http-fail
                        // words ("127.0.0.1:8765 ECONNREFUSED"); else ""
};

struct TimedBytes {
  std::int64_t micros = 0;
  std::string bytes;
};

struct Session {
  std::vector<TimedBytes> fromTerminal;     // line-in records, in order
  std::vector<TimedBytes> triggers;         // trigger records: the path in `bytes`
  std::vector<FrameBuffer> toTerminal;      // the frames the service sent
  std::vector<RecordedExchange> exchanges;  // by the order of their first request bytes
                                            // or their failure
  std::int64_t firstMicros = 0;             // the first record's time
  std::int64_t lastMicros = 0;              // the last record's time
  std::string ended;                        // how the service ended; "" while it ran
  std::string settings;                     // the last settings record's words, or ""
};
// The session of a recording. An http-fail record is an exchange of its own
// (its request unknown, its `failure` the record's words), but libcurl tries
// a name's addresses one after the other: failed connections within a second
// of the one before, with no line-in, line-out or trigger record between,
// are the same request (their words joined in `failure`), and a connection
// that then answers is that request too (its `failure` cleared).
Session SessionOf(const std::vector<TraceRecord>& records);

// The settings a replay gives the service so that it asks as in the
// recording: the request target of the first request up to and including
// its last "/" before "qzsync.php" (the server URL's path), and the values of
// "httphost" and "firma" in its query. Without a request (every connection
// failed): those of the recording's settings record; without that either:
// "/", no host, 0.
struct ReplaySettings {
  std::string urlPath = "/";
  std::string httpHost;  // "" when the requests carry none
  long companyId = 0;
};
ReplaySettings SettingsFor(const Session& session);

// The words of a settings record for the service's server URL, httphost and
// firma as its settings file gives them: "path=P httphost=H firma=N", P the
// server URL's path from its first "/" after the host ("/" when it has none),
// H the host as sent ("" when the service sends none: empty or "localhost"),
// N the company (0: none). Nothing when a value is not printable ASCII
// without blanks.
std::optional<std::string> SettingsRecordText(std::string_view serverUrl, std::string_view httpHost,
                                              long companyId);

// The request line a failed exchange stands for in a comparison: it was
// never sent, so any request line made in its place agrees with it.
extern const char kFailedRequest[];

// A frame with its clock block (bytes 2-9 of ClockSet, TablesBegin, TablesEnd
// and TablesChanged) set to zero: what a comparison looks at.
FrameBuffer WithoutClock(const FrameBuffer& frame);

// The differences between the frames and request lines of a recording and of
// a replay, one line each; none when they agree. Frames compare without their
// clock blocks, requests by their request line; a recorded kFailedRequest
// agrees with any request made in its place.
std::vector<std::string> CompareSessions(const std::vector<FrameBuffer>& recordedFrames,
                                         const std::vector<FrameBuffer>& replayedFrames,
                                         const std::vector<std::string>& recordedRequests,
                                         const std::vector<std::string>& replayedRequests);

}  // namespace rjsim
