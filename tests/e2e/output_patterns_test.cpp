// Output-file patterns through the built wrapper, in a temporary slot
// (standalone: no init data, no shared memory).
#include <gtest/gtest.h>

#include <string>

#include "slot.h"

namespace {

// A pattern whose search on a 255-character name is many thousand steps deep
// selects that name: it lands in the archive and the job ends well.
TEST(OutputPatterns, DeepPatternSelectsTheLongestName) {
    zt::Slot slot;
    const std::string name = std::string(251, 'r') + ".out";
    slot.write_script("task.sh", "echo x > " + name + "\necho y > short.txt\n");
    slot.write("job.xml",
               "<job_desc>\n<task><application>task.sh</application></task>\n"
               "<zip_output><zipfilename>results.zip</zipfilename>"
               "<filename>^((((((((((((.))))))))))))*\\.out$</filename></zip_output>\n"
               "</job_desc>\n");
    zt::WrapperRun o = zt::run_wrapper_in(slot);
    ASSERT_TRUE(o.run.exited);
    EXPECT_EQ(0, o.run.exit_code) << o.err;
    EXPECT_EQ(std::string::npos, o.err.find("REGEXP ERROR")) << o.err;
    zt::RunResult l = zt::run({"/usr/bin/unzip", "-Z1", slot.path("results.zip")}, slot.dir, 30,
                              slot.path("names.txt"));
    ASSERT_TRUE(l.exited && l.exit_code == 0);
    EXPECT_EQ(name + "\n", slot.read("names.txt"));
}

}  // namespace
