// Wakes every loop that has a completion queue, so queued log records get drained.
#pragma once

namespace pyhalcyx {
void wake_all_loops();
}
