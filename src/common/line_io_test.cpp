#include "common/line_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/errors.h"
#include "test_support.h"

namespace rjlink {
namespace {

using testing::ReadFile;
using testing::RunInChild;
using testing::TempDir;
using testing::WriteFile;

// A ReadFn that hands out the given chunks in order, each at most as large as
// the reader asks for, so one chunk may take several reads.
LineReader::ReadFn FeedChunks(std::vector<std::string> chunks) {
  auto queue = std::make_shared<std::deque<std::string>>(chunks.begin(), chunks.end());
  return [queue](char* buffer, unsigned long n) -> long {
    while (!queue->empty() && queue->front().empty()) queue->pop_front();
    if (queue->empty()) return 0;
    std::string& front = queue->front();
    std::size_t count = std::min<std::size_t>(n, front.size());
    front.copy(buffer, count);
    front.erase(0, count);
    return static_cast<long>(count);
  };
}

// Every line up to the end, as the service reads a file.
std::vector<std::string> ReadAllLines(LineReader& reader) {
  std::vector<std::string> lines;
  while (!reader.AtEnd()) lines.push_back(reader.ReadLine());
  return lines;
}

struct LinesCase {
  const char* name;
  std::vector<std::string> chunks;  // the bytes, as successive reads return them
  std::vector<std::string> lines;
};

std::ostream& operator<<(std::ostream& os, const LinesCase& c) { return os << c.name; }

class LineReaderTable : public ::testing::TestWithParam<LinesCase> {};

TEST_P(LineReaderTable, SplitsBytesIntoLines) {
  const LinesCase& c = GetParam();
  LineReader reader(FeedChunks(c.chunks));
  EXPECT_EQ(ReadAllLines(reader), c.lines);
  // Reading on at the end is no error: every further line is empty.
  EXPECT_TRUE(reader.AtEnd());
  EXPECT_EQ(reader.ReadLine(), "");
  EXPECT_EQ(reader.ReadLine(), "");
  EXPECT_TRUE(reader.AtEnd());
}

const std::string kLongLine(100000, 'a');

INSTANTIATE_TEST_SUITE_P(
    Bytes, LineReaderTable,
    ::testing::Values(LinesCase{"lf", {"one\ntwo\n"}, {"one", "two"}},
                      LinesCase{"crlf", {"one\r\ntwo\r\n"}, {"one", "two"}},
                      LinesCase{"lone_cr_dropped", {"a\rb\nc\r\r\n\rd\n"}, {"ab", "c", "d"}},
                      LinesCase{"missing_final_lf", {"one\ntwo"}, {"one", "two"}},
                      LinesCase{"empty_lines_kept", {"\n\nx\n"}, {"", "", "x"}},
                      LinesCase{"empty_file", {}, {}}, LinesCase{"only_lf", {"\n"}, {""}},
                      LinesCase{"byte_1a_ordinary",
                                {"a\x1A"
                                 "b\n\x1A\n"},
                                {"a\x1A"
                                 "b",
                                 "\x1A"}},
                      LinesCase{"blanks_kept", {" a \n\t\n"}, {" a ", "\t"}},
                      LinesCase{"nul_kept", {std::string("a\0b\n", 4)}, {std::string("a\0b", 3)}},
                      LinesCase{"longer_than_a_read", {kLongLine + "\nz\n"}, {kLongLine, "z"}},
                      LinesCase{"crlf_split_across_reads", {"one\r", "\ntwo\r\n"}, {"one", "two"}},
                      LinesCase{
                          "line_split_across_reads", {"o", "n", "e\n", "two"}, {"one", "two"}},
                      LinesCase{"lf_at_chunk_start", {"one", "\ntwo"}, {"one", "two"}}));

// ReadLine(keep): the first `keep` bytes of the line (stray CRs dropped
// before they count), the rest of the line consumed, over chunk borders too.
TEST(LineReader, ReadLineKeepsAPrefixAndSkipsTheRestOfTheLine) {
  LineReader reader(FeedChunks(
      {"ab\rcdefgh", "ijkl\r\nnext\n", std::string(10000, 'z'), "\nshort\n", "\n", "tail"}));
  EXPECT_EQ(reader.ReadLine(5), "abcde");
  EXPECT_EQ(reader.ReadLine(5), "next");
  EXPECT_EQ(reader.ReadLine(3), "zzz");
  EXPECT_EQ(reader.ReadLine(0), "");
  EXPECT_EQ(reader.ReadLine(3), "");
  EXPECT_EQ(reader.ReadLine(4), "tail");
  EXPECT_TRUE(reader.AtEnd());
  EXPECT_EQ(reader.ReadLine(4), "");
}

TEST(LineReader, EmptyFileIsAtEndAtOnce) {
  int reads = 0;
  LineReader reader([&](char*, unsigned long) -> long {
    ++reads;
    return 0;
  });
  EXPECT_TRUE(reader.AtEnd());
  EXPECT_EQ(reader.ReadLine(), "");
  EXPECT_EQ(reads, 1) << "the end, once seen, is not read again";
}

TEST(LineReader, ReadsAFileDescriptor) {
  TempDir dir;
  WriteFile("f.txt", "a\r\nb");
  File file = OpenForReading("f.txt");
  LineReader reader(file.Fd());
  EXPECT_EQ(ReadAllLines(reader), (std::vector<std::string>{"a", "b"}));
}

TEST(LineReader, ReadErrorIsAFileErrorWithItsCode) {
  TempDir dir;
  File directory = OpenForReading(dir.Path());  // opening succeeds; reading fails
  LineReader reader(directory.Fd());
  try {
    reader.ReadLine();
    FAIL() << "no error reading a directory";
  } catch (const ServiceError& e) {
    EXPECT_EQ(e.Kind(), ErrorKind::kInOutError);
    EXPECT_STREQ(e.what(), "I/O error 21");
  }
}

TEST(LineReader, AtEndReportsAReadError) {
  LineReader reader([](char*, unsigned long) -> long {
    errno = EIO;
    return -1;
  });
  try {
    reader.AtEnd();
    FAIL() << "no error";
  } catch (const ServiceError& e) {
    EXPECT_EQ(e.Kind(), ErrorKind::kInOutError);
    EXPECT_STREQ(e.what(), "I/O error 5");
  }
}

TEST(LineReader, RetriesAnInterruptedReadWhenNoSignalIsPending) {
  bool interrupted = false;
  auto feed = FeedChunks({"a\nb\n"});
  LineReader reader([&](char* buffer, unsigned long n) -> long {
    if (!interrupted) {
      interrupted = true;
      errno = EINTR;
      return -1;
    }
    return feed(buffer, n);
  });
  EXPECT_EQ(ReadAllLines(reader), (std::vector<std::string>{"a", "b"}));
}

TEST(WriteLine, EndsEachLineWithOneLf) {
  TempDir dir;
  File out = CreateForWriting("w.txt");
  WriteLine(out.Fd(), "abc");
  WriteLine(out.Fd(), "");
  WriteLine(out.Fd(), "x\r");
  out.Close();
  EXPECT_EQ(ReadFile("w.txt"), "abc\n\nx\r\n");
}

TEST(CreateForWriting, GivesMode0666LessTheUmask) {
  TempDir dir;
  for (mode_t mask : {mode_t{022}, mode_t{027}, mode_t{0}}) {
    testing::ScopedUmask scoped(mask);
    std::string name = "new" + std::to_string(mask);
    CreateForWriting(name).Close();
    struct stat st {};
    ASSERT_EQ(stat(name.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0666u & ~mask) << "umask " << std::oct << mask;
  }
}

TEST(CreateForWriting, EmptiesAnExistingFile) {
  TempDir dir;
  WriteFile("old.txt", "a long old content\n");
  File out = CreateForWriting("old.txt");
  WriteAll(out.Fd(), "new");
  out.Close();
  EXPECT_EQ(ReadFile("old.txt"), "new");
}

TEST(CreateForWriting, FailureIsAFileError) {
  TempDir dir;
  try {
    CreateForWriting("no-such-dir/file");
    FAIL() << "no error";
  } catch (const ServiceError& e) {
    EXPECT_EQ(e.Kind(), ErrorKind::kInOutError);
    EXPECT_STREQ(e.what(), "File not found");
  }
}

TEST(OpenForReading, MissingFileIsFileNotFound) {
  TempDir dir;
  try {
    OpenForReading("missing.txt");
    FAIL() << "no error";
  } catch (const ServiceError& e) {
    EXPECT_EQ(e.Kind(), ErrorKind::kInOutError);
    EXPECT_STREQ(e.what(), "File not found");
  }
}

TEST(WriteAll, FailedWriteIsAFileErrorWithItsCode) {
  TempDir dir;
  WriteFile("ro.txt", "");
  File in = OpenForReading("ro.txt");
  try {
    WriteAll(in.Fd(), "x");
    FAIL() << "no error";
  } catch (const ServiceError& e) {
    EXPECT_EQ(e.Kind(), ErrorKind::kInOutError);
    EXPECT_STREQ(e.what(), "I/O error 9");  // EBADF: not open for writing
  }
}

TEST(File, CloseTwiceIsFileNotOpen) {
  TempDir dir;
  File out = CreateForWriting("c.txt");
  out.Close();
  try {
    out.Close();
    FAIL() << "no error";
  } catch (const ServiceError& e) {
    EXPECT_STREQ(e.what(), "I/O error 103");
  }
}

// A blocking file call must give way to SIGINT: the handlers are installed
// without SA_RESTART, so the call returns EINTR and has to raise EControlC
// instead of waiting on. Each case blocks for ever unless the signal ends it;
// the child raises SIGINT every 20 ms so that it also arrives after the call
// has begun.
struct BlockingCase {
  const char* name;
  std::function<void(const std::string& fifo)> block;
};

std::ostream& operator<<(std::ostream& os, const BlockingCase& c) { return os << c.name; }

class InterruptedFileCall : public ::testing::TestWithParam<BlockingCase> {};

TEST_P(InterruptedFileCall, EndsWithControlC) {
  TempDir dir;
  const std::string fifo = dir.Join("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const BlockingCase& c = GetParam();
  testing::ChildOutcome outcome = RunInChild([&]() -> std::string {
    InstallSignalHandlers();
    testing::RaiseRepeatedly(SIGINT, 20);
    try {
      c.block(fifo);
      return "returned";
    } catch (const ServiceError& e) {
      return std::string(ErrorKindName(e.Kind())) + ": " + e.what();
    }
  });
  EXPECT_TRUE(outcome.finished) << "the call went on waiting after SIGINT";
  EXPECT_EQ(outcome.output, "EControlC: Control-C hit");
}

INSTANTIATE_TEST_SUITE_P(
    Calls, InterruptedFileCall,
    ::testing::Values(
        // Opening a FIFO waits for a writer.
        BlockingCase{"open_for_reading", [](const std::string& fifo) { OpenForReading(fifo); }},
        // Reading a FIFO whose writer never writes.
        BlockingCase{"read_line",
                     [](const std::string& fifo) {
                       int fd = open(fifo.c_str(), O_RDWR);  // keeps a writer, never writes
                       LineReader reader(fd);
                       reader.ReadLine();
                     }},
        // Writing into a pipe that nobody reads (a stalled standard output).
        BlockingCase{"write_all", [](const std::string& fifo) {
                       int fd = open(fifo.c_str(), O_RDWR);  // keeps a reader, never reads
                       WriteAll(fd, std::string(1 << 20, 'x'));
                     }}));

// A single SIGINT that cuts a write short after part of it went out (write()
// then returns the count, not EINTR) must still end the next blocking write.
TEST(InterruptedWrite, OneSignalEndsAWriteThatStalledPartWay) {
  TempDir dir;
  const std::string fifo = dir.Join("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  testing::ChildOutcome outcome = RunInChild(
      [&]() -> std::string {
        InstallSignalHandlers();
        int fd = open(fifo.c_str(), O_RDWR);  // keeps a reader, never reads
        testing::RaiseAfter(SIGINT, 200);
        try {
          WriteAll(fd, std::string(1 << 20, 'x'));
          return "returned";
        } catch (const ServiceError& e) {
          return std::string(ErrorKindName(e.Kind())) + ": " + e.what();
        }
      },
      3000);
  EXPECT_TRUE(outcome.finished) << "the write went on waiting after SIGINT";
  EXPECT_EQ(outcome.output, "EControlC: Control-C hit");
}

}  // namespace
}  // namespace rjlink
