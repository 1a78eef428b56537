#include "service/poll.h"

namespace rjlink {

// The pass does nothing yet; the relay arrives with the polling pass.
void PollOnce(Service& service) { (void)service; }

}  // namespace rjlink
