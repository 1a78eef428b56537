/*
 * Looks for an unreachable server over all verdicts first, so that a faulty one earlier in the
 * list cannot hide it.
 */
#include "exit_status.h"

namespace rjcheck {

int ExitStatus(const std::vector<Verdict>& verdicts, const std::vector<Warning>& general) {
  for (const Verdict& v : verdicts) {
    if (!v.unreachable.empty()) return kExitUnreachable;
  }
  bool clean = general.empty();
  for (const Verdict& v : verdicts) clean &= Clean(v);
  return clean ? kExitClean : kExitFaults;
}

}  // namespace rjcheck
