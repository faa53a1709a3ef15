// Processes that a killed or interrupted agent leaves behind (an lpr still handing over a job).
// The soak makes itself their subreaper, so that they come to it rather than to init: it can
// then wait until they are done before it reads what the agent left, and reap them.
#pragma once

#include <chrono>
#include <sys/types.h>
#include <vector>

// Once, at the start of the soak.
void becomeSubreaper();

// Reaps the soak's children that are not in `known`, waiting at most `limit` for those still
// running; true when none is left.
bool reapOrphans(const std::vector<pid_t>& known, std::chrono::milliseconds limit);
