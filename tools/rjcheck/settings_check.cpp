/*
 * Finds the first number line of the settings file that rjlink's integer parser rejects and puts
 * the reason into words. FindNumberLineFault lets TryParseInteger alone decide whether a line is
 * good; NumberCause then only explains a rejection and must not be used to detect one. The
 * resulting fault can be described for people or compared with the shipped example.
 */
#include "settings_check.h"

#include "common/line_io.h"
#include "common/parse_integer.h"
#include "instance/settings.h"
#include "reply_text.h"

namespace rjcheck {

namespace {

// The lines of terminal.cfg that hold a number, and what each is.
constexpr int kPortLine = 2;
constexpr int kCompanyLine = 8;

bool HasDigit(std::string_view text) {
  return text.find_first_of("0123456789") != std::string_view::npos;
}

}  // namespace

std::optional<NumberLineFault> FindNumberLineFault(const std::string& path) {
  rjlink::File file = rjlink::OpenForReading(path);
  rjlink::LineReader reader(file.Fd());
  for (int line = 1; line <= kCompanyLine; ++line) {
    bool missing = reader.AtEnd();
    // Lines that hold no number are read as well, to move the reader on to the next one.
    std::string text = missing ? std::string() : reader.ReadLine();
    if (line != kPortLine && line != kCompanyLine) continue;
    if (rjlink::TryParseInteger(text)) continue;
    NumberLineFault fault;
    fault.line = line;
    fault.what = line == kPortLine ? "the port number" : "the company number";
    fault.value = text;
    fault.cause = NumberCause(text, missing);
    return fault;
  }
  return std::nullopt;
}

std::string NumberCause(std::string_view value, bool missing) {
  if (missing) return "a missing line (the file has fewer lines)";
  // Must come before the calls of back(), which are undefined on an empty view.
  if (value.empty()) return "an empty line";
  if (value.back() == ' ') return "a trailing blank";
  if (value.back() == '\t') return "a trailing tab";
  if (HasDigit(value) && value.find('.') != std::string_view::npos) return "a decimal point";
  std::size_t e = value.find_first_of("eE");
  // A digit must stand before the "e", so "1e3" is an exponent and "EDIT ME" is not. Hexadecimal
  // marks rule it out because E is a hexadecimal digit there: "0x1EG" falls through to the general
  // cause.
  if (e != std::string_view::npos && e > 0 && HasDigit(value.substr(0, e)) &&
      value.find_first_of("xX$") == std::string_view::npos) {
    return "an exponent";
  }
  return "not a whole number (digits with at most one sign in front, or a hexadecimal number "
         "after \"$\", \"x\" or \"0x\")";
}

std::string DescribeNumberLineFault(const NumberLineFault& fault) {
  return std::string(rjlink::kSettingsFile) + " line " + std::to_string(fault.line) + " (" +
         fault.what + "): " + Quoted(fault.value) +
         " is not a number rjlink reads: " + fault.cause + "; write the number alone on the line";
}

bool IsUneditedExample(const NumberLineFault& fault) {
  return fault.line == kPortLine && fault.value == kExamplePortLine;
}

}  // namespace rjcheck
