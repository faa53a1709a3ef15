// Runs part of a test in a forked child, to give it what the test process must not have: another
// user (as root, permission bits stop nothing), or a limit on file sizes. What the child prints
// is collected; the child never returns into the test program.
#pragma once

#include <functional>
#include <string>

struct ChildRun {
  bool ran = false;    // the body returned true and the child ended normally
  std::string printed; // its standard output
};

// Forks, points the child's standard output at a pipe, runs `body` there and ends the child
// (status 0 when the body returned true). Waits for it, for as long as it takes.
ChildRun runInChild(const std::function<bool()>& body);

// In a child: takes the user and group nobody (65534) and no supplementary groups. False when
// that is refused.
bool becomeNobody();
