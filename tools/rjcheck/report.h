// rjcheck's verdicts written out: the report for people and the JSON object
// for programs (nlohmann-json).
#pragma once

#include <string>
#include <vector>

#include "check.h"

namespace rjcheck {

// {"ok": ..., "warnings": [...], "replies": [...]}: one object per verdict,
// `general` the warnings of the whole run (the URL). Text fields are the
// reply's bytes as JSON strings: valid UTF-8 kept, every other byte b as the
// character U+00b.
std::string VerdictsJson(const std::vector<Verdict>& verdicts,
                         const std::vector<Warning>& general = {});

// The report for people: frames decoded with their lines, the warnings, the
// end of the service with its line, field and likely cause, and the outcome.
std::string FormatVerdict(const Verdict& verdict);

// The report with the address in its first line written as XXXXXXXX.
std::string MaskReportAddress(const std::string& report);

}  // namespace rjcheck
