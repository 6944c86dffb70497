/*
 * Runs a function in a forked copy of the test process and turns its GoogleTest failures into an
 * exit status. The child inherits the parent's result parts, so their count is noted before the
 * fork and child_failed looks only at the parts past it.
 */
#include "child.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

namespace zt {

static int parts_before_fork = 0;

static const ::testing::TestResult* current_result() {
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return info ? info->result() : nullptr;
}

bool child_failed() {
    const ::testing::TestResult* r = current_result();
    if (!r) return false;
    for (int i = parts_before_fork; i < r->total_part_count(); i++) {
        if (r->GetTestPartResult(i).failed()) return true;
    }
    return false;
}

RunResult run_in_child(const std::function<void()>& fn, const std::string& dir, double timeout_s) {
    // Output still buffered here would be copied by the fork and printed twice.
    fflush(nullptr);
    const ::testing::TestResult* r = current_result();
    parts_before_fork = r ? r->total_part_count() : 0;
    pid_t pid = fork();
    if (pid == 0) {
        if (!dir.empty() && chdir(dir.c_str()) != 0) _exit(126);
        fn();
        // _exit does not flush stdio, so buffered failure messages would be lost.
        fflush(nullptr);
        _exit(child_failed() ? 1 : 0);
    }
    return wait_child(pid, timeout_s);
}

}  // namespace zt
