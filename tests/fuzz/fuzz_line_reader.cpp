// LineReader over arbitrary file bytes, delivered in reads of every size and
// cut short by EINTR now and then, and once more from a real descriptor: the
// lines are those of the plain line rule, and reading on at the end gives
// empty lines.
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/line_io.h"
#include "fuzz_support.h"

using namespace rjlink;
using rjlink::fuzz::Check;

namespace {

std::vector<std::string> ReadAllLines(LineReader& reader) {
  std::vector<std::string> lines;
  while (!reader.AtEnd()) lines.push_back(reader.ReadLine());
  for (int i = 0; i < 3; ++i) {
    Check(reader.ReadLine().empty(), "a line read past the end is not empty");
    Check(reader.AtEnd(), "the end of the file went away");
  }
  return lines;
}

}  // namespace

// Input: one byte that sets the read sizes (low 7 bits + 1) and whether every
// third read is cut short by EINTR (high bit), then the file's bytes.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t step = (data[0] & 0x7F) + 1u;
  const bool interrupted = (data[0] & 0x80) != 0;
  const std::string_view file = fuzz::Bytes(data + 1, size - 1);
  const std::vector<std::string> expected = fuzz::ReferenceLines(file);

  std::size_t pos = 0;
  int calls = 0;
  LineReader pieces([&](char* buffer, unsigned long n) -> long {
    if (interrupted && ++calls % 3 == 0) {
      errno = EINTR;
      return -1;
    }
    std::size_t take = std::min<std::size_t>({n, step, file.size() - pos});
    std::memcpy(buffer, file.data() + pos, take);
    pos += take;
    return static_cast<long>(take);
  });
  Check(ReadAllLines(pieces) == expected, "lines differ from the line rule (read in pieces)");

  int fd = memfd_create("rjlink-fuzz-lines", MFD_CLOEXEC);
  if (fd < 0) fuzz::Fail("harness: memfd_create");
  for (std::string_view rest = file; !rest.empty();) {
    ssize_t n = write(fd, rest.data(), rest.size());
    if (n <= 0) fuzz::Fail("harness: write");
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (lseek(fd, 0, SEEK_SET) != 0) fuzz::Fail("harness: lseek");
  {
    LineReader whole(fd);
    Check(ReadAllLines(whole) == expected, "lines differ from the line rule (from a descriptor)");
  }
  close(fd);
  return 0;
}
