// The runtime in a slot as the client leaves it, through a small job that
// starts and finishes the way the wrapper does.
#include <gtest/gtest.h>

#include <string>

#include "slot.h"

namespace {

bool contains(const std::string& s, const std::string& part) {
    return s.find(part) != std::string::npos;
}

TEST(Runtime, JobWithoutInitDataRunsStandaloneAndFinishes) {
    zt::Slot slot;
    zt::RunResult r = zt::run({zt::test_program("runtime_job"), "0.3"}, slot.dir, 30);
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(0, r.exit_code);
    std::string err = slot.read("stderr.txt");
    EXPECT_TRUE(contains(err, "): Can't open init data file - running in standalone mode\n"))
        << err;
    EXPECT_TRUE(slot.exists("zelta_finish_called"));
    EXPECT_FALSE(slot.exists("zelta_lockfile"));
    EXPECT_FALSE(slot.exists("zelta_temporary_exit"));
}

// The interface-version text must survive linking into every program that
// starts the runtime.
TEST(Runtime, InterfaceVersionInBuiltPrograms) {
    std::string job = zt::read_file(zt::test_program("runtime_job"));
    EXPECT_TRUE(contains(job, "API_VERSION_7.1.0"));
    std::string wrapper = zt::read_file(zt::wrapper_path());
    ASSERT_FALSE(wrapper.empty());
    EXPECT_TRUE(contains(wrapper, "API_VERSION_7.1.0"));
}

}  // namespace
