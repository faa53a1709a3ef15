// The run: for now start-up is all there is; the link and the control panel come next.
#include "shell/run.hpp"

void run(Config /*conf*/) {}
