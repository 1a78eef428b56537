/*
 * Makes a private directory and writes a judged reply into it as five files. Both constructors go
 * through Open, which leaves a descriptor in fd_; WriteFile creates files relative to that
 * descriptor, while path_ serves for messages and for naming nested cases. SaveCase turns a
 * finished Verdict into text and needs a directory that holds none of its five names yet. A throw
 * midway leaves the files written so far, and the same path is then refused on a retry.
 */
#include "case_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/errors.h"
#include "common/line_io.h"
#include "report.h"
#include "text.h"

namespace rjcheck {

CaseDir::CaseDir(const std::string& path) : path_(path) { Open(AT_FDCWD, path); }

CaseDir::CaseDir(const CaseDir& parent, const std::string& name)
    : path_(parent.path_ + "/" + name) {
  Open(parent.fd_, name);
}

CaseDir::~CaseDir() {
  if (fd_ >= 0) close(fd_);
}

void CaseDir::Open(int parentFd, const std::string& name) {
  constexpr mode_t kCaseDirMode = 0700;
  if (mkdirat(parentFd, name.c_str(), kCaseDirMode) != 0) {
    // Building the message may change errno, so it is kept first.
    int error = errno;
    throw CaseError(path_ + ": " +
                    (error == EEXIST ? std::string("exists already; a case directory is always "
                                                   "made new")
                                     : std::strerror(error)));
  }
  fd_ = openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st {};
  // O_DIRECTORY and O_NOFOLLOW already make openat fail on a plain file or a link; the owner check
  // adds a directory of another user. Throwing here leaves a constructor, so the destructor does
  // not run and the descriptor has to be closed by hand.
  if (fd_ < 0 || fstat(fd_, &st) != 0 || st.st_uid != geteuid()) {
    // Swapped for something else between mkdir and open.
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    throw CaseError(path_ + ": not the directory just made");
  }
}

void CaseDir::WriteFile(const std::string& name, std::string_view content) const {
  constexpr mode_t kCaseFileMode = 0600;
  std::string path = path_ + "/" + name;
  int fd = openat(fd_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  kCaseFileMode);
  if (fd < 0) throw CaseError(path + ": " + std::strerror(errno));
  rjlink::File file(fd);
  try {
    rjlink::WriteAll(file.Fd(), content);
    // Closed inside the try, so that a ServiceError from the close also comes out as a CaseError
    // with the path.
    file.Close();
  } catch (const rjlink::ServiceError& e) {
    throw CaseError(path + ": " + e.Message());
  }
}

void SaveCase(const Verdict& v, std::string_view body, const CaseDir& dir) {
  dir.WriteFile("reply", body);

  std::string caseText =
      "# written by rjcheck --save-case\nkind: " + std::string(ReplyKindName(v.kind)) + "\n";
  if (v.kind == ReplyKind::kEvent)
    caseText += std::string("want-text: ") + (v.wantText ? "1" : "0") + "\n";
  caseText +=
      "note: " +
      (v.url.empty() ? std::string("saved reply") : "reply to " + rjtools::PrintableText(v.url)) +
      "\n";
  dir.WriteFile("case", caseText);

  std::string frames;
  for (const SentFrame& sent : v.frames) {
    std::string hex = FrameHex(sent.frame);
    // Index 1 is the byte FrameHex prints first.
    std::uint8_t command = sent.frame[1];
    if (v.kind == ReplyKind::kTables &&
        (command == rjlink::kTablesBegin || command == rjlink::kTablesEnd) && sent.line == 0) {
      // Two digits make a byte: offset 2 keeps the command, and 16 digits cover the eight bytes
      // after it, which change with the clock.
      hex.replace(2, 16, std::string(16, 'x'));
    }
    frames += hex + "\n";
  }
  dir.WriteFile("frames", frames);

  // An ignored reply still went through its handler, so an end of the service is asked for first.
  std::string outcome = v.endsService ? "ends\n" + MaskReportAddress(*v.endsService)
                        : v.ignored   ? "ignored\n"
                                      : "handled\n";
  if (!outcome.ends_with('\n')) outcome += "\n";
  if (v.kind == ReplyKind::kChange)
    outcome += std::string("tabsync: ") + (v.tabsync ? "1" : "0") + "\n";
  dir.WriteFile("outcome", outcome);

  std::string judgement =
      "# what rjcheck says of the reply\nverdict: " + std::string(OutcomeName(OutcomeOf(v))) + "\n";
  if (v.endsService) {
    judgement +=
        "ends: line " + std::to_string(v.endsAt.line) + " field " + std::to_string(v.endsAt.field);
    if (!v.endsAt.cause.empty()) judgement += " cause " + v.endsAt.cause;
    judgement += "\n";
  }
  for (const Warning& w : v.warnings) {
    judgement += "warning: line " + std::to_string(w.line) + " " + w.code + "\n";
  }
  dir.WriteFile("judgement", judgement);
}

}  // namespace rjcheck
