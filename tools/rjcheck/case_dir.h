// --save-case: a reply and what rjcheck makes of it as a case directory of
// the reply corpus (tests/fixtures/README.md), made new and written through
// its descriptor, so that no link planted in its way is ever followed.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "check.h"

namespace rjcheck {

// A case directory that cannot be made: it exists already, a link included,
// or its parent is missing or not writable.
class CaseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A directory made new for --save-case, held open: files go in through the
// descriptor, so no link planted at its path or in it is ever followed.
class CaseDir {
 public:
  // Makes `path` (mode 0700: a case can hold chip numbers and PINs). Throws
  // CaseError when anything exists at `path` or it cannot be made.
  explicit CaseDir(const std::string& path);
  // Makes `name` inside `parent` the same way.
  CaseDir(const CaseDir& parent, const std::string& name);
  ~CaseDir();
  CaseDir(const CaseDir&) = delete;
  CaseDir& operator=(const CaseDir&) = delete;
  // Creates `name` in the directory (O_EXCL|O_NOFOLLOW, mode 0600) and
  // writes `content`. Throws CaseError when it exists or cannot be written.
  void WriteFile(const std::string& name, std::string_view content) const;
  const std::string& Path() const { return path_; }

 private:
  void Open(int parentFd, const std::string& name);
  std::string path_;
  int fd_ = -1;
};

// The five files of a reply case in `dir`: "reply" (the body as it is),
// "case", "frames", "outcome" and "judgement" (tests/fixtures/README.md).
void SaveCase(const Verdict& verdict, std::string_view body, const CaseDir& dir);

}  // namespace rjcheck
