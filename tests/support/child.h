// Running a piece of the test in a forked child process, for code with
// process-wide state (the runtime) or code that ends the process.
#ifndef ZELTA_TESTS_SUPPORT_CHILD_H
#define ZELTA_TESTS_SUPPORT_CHILD_H

#include <functional>
#include <string>

#include "slot.h"

namespace zt {

// Forks; the child changes to dir (when not empty), runs fn and ends with 1
// if a GoogleTest assertion failed in it, else 0 (fn may also end the process
// itself). The parent waits up to timeout_s. Failure messages of the child
// appear on standard output.
RunResult run_in_child(const std::function<void()>& fn, const std::string& dir, double timeout_s);

// In a child made by run_in_child: true when an assertion has failed since
// the fork (failures of the parent before the fork do not count).
bool child_failed();

}  // namespace zt

#endif
