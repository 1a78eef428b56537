// The number lines of terminal.cfg (line 2, the port number, and line 8, the
// company number) judged as rjlink converts them: when rjlink would end at
// start on one, the line, its value and the cause in words.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace rjcheck {

struct NumberLineFault {
  int line = 0;       // 2 or 8
  std::string what;   // "the port number", "the company number"
  std::string value;  // the line's text as rjlink reads it
  std::string cause;  // "a trailing blank", ...
};

// The first of lines 2 and 8 of the settings file at `path`, read by rjlink's
// own line rules (LineReader: LF ends a line, CR is dropped; a missing line
// reads as empty), that rjlink's ParseInteger rejects; nullopt when both
// convert. Throws the service's file errors.
std::optional<NumberLineFault> FindNumberLineFault(const std::string& path);

// Why ParseInteger rejects `value`: "a trailing blank", "a trailing tab",
// "an empty line", "a missing line (the file has fewer lines)", "a decimal
// point", "an exponent", or "not a whole number" with what one looks like.
// `missing` when the file ended before the line.
std::string NumberCause(std::string_view value, bool missing);

// Line 2 of the shipped example settings file (packaging/terminal.cfg.example):
// no port number, so that rjlink refuses the example before it opens
// anything, and the converted text says what to do.
inline constexpr char kExamplePortLine[] =
    "EDIT ME: the serial port number of the terminal's line (1 = /dev/ttyS0, 2 = /dev/ttyS1, "
    "...)";

// True when `fault` is line 2 of the example as shipped: terminal.cfg is
// the example copied and not yet edited.
bool IsUneditedExample(const NumberLineFault& fault);

// One line for people: "terminal.cfg line 2 (the port number): \"76 \" is not
// a number rjlink reads: a trailing blank; write the number alone on the line".
std::string DescribeNumberLineFault(const NumberLineFault& fault);

}  // namespace rjcheck
