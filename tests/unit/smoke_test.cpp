/*
 * Runs a shell script through the test support code and checks its exit status and working
 * directory.
 */
#include <gtest/gtest.h>

#include "slot.h"

TEST(Support, RunsAProgramInADirectory) {
    zt::Slot slot;
    slot.write_script("t.sh", "pwd > where.txt\nexit 3\n");
    zt::RunResult r = zt::run({slot.path("t.sh")}, slot.dir, 10);
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(3, r.exit_code);
    EXPECT_NE(std::string::npos, slot.read("where.txt").find("zelta-slot"));
}
