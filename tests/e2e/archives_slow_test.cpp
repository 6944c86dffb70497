// Output archives across restarts of the built wrapper, in a temporary slot
// (standalone: no init data, no shared memory), checked with the system's
// zip tools.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "slot.h"

namespace {

int sh(const std::string& dir, const std::string& cmd, std::string* out = nullptr) {
    return zt::sh(dir, cmd, out, 60);
}

const char* TASK = "<task><application>task.sh</application></task>\n";

}  // namespace

// Input archive made by the system's zip; two zip_output elements (the last
// name, the patterns of both); a new file matching "out" that came from the
// input archive stays out; a restart after completion runs no task and
// builds the archive only when it is missing.
TEST(ArchivesAcrossRestarts, TwoOutputElementsAndARestartAfterCompletion) {
    zt::Slot slot;
    zt::TempDir src;
    ASSERT_EQ(0, sh(src.dir,
                    "mkdir sub && echo old > output.txt && echo 1 > input.dat && "
                    "echo p=1 > sub/params.cfg && zip -qr " +
                        slot.path("in.zip") + " ."));
    slot.write_script("task.sh",
                      "[ -f in.zip ] && exit 9\n"
                      "echo run >> runs.txt\n"
                      "cat sub/params.cfg > result.out\n"
                      "echo new >> output.txt\n"
                      "echo log > log1\n"
                      "echo no > new.dat\n");
    slot.write("job.xml",
               std::string("<job_desc>\n<unzip_input><zipfilename>in.zip</zipfilename>"
                           "</unzip_input>\n") +
                   TASK +
                   "<zip_output><zipfilename>first.zip</zipfilename><filename>out</filename>"
                   "</zip_output>\n"
                   "<zip_output><filename>^log</filename><zipfilename>results.zip</zipfilename>"
                   "</zip_output>\n</job_desc>\n");

    zt::WrapperRun o = zt::run_wrapper_in(slot);
    ASSERT_TRUE(o.run.exited);
    ASSERT_EQ(0, o.run.exit_code) << o.err;
    EXPECT_FALSE(slot.exists("in.zip"));
    EXPECT_FALSE(slot.exists("first.zip"));
    EXPECT_FALSE(slot.exists("temp.zip"));
    EXPECT_EQ(0, sh(slot.dir, "unzip -tq results.zip"));
    std::string names;
    sh(slot.dir, "zipinfo -1 results.zip | sort", &names);
    EXPECT_EQ("log1\nresult.out\n", names);
    std::string archive = slot.read("results.zip");

    // Restart with the archive there: nothing runs, nothing is rebuilt.
    o = zt::run_wrapper_in(slot);
    ASSERT_EQ(0, o.run.exit_code) << o.err;
    EXPECT_EQ("run\n", slot.read("runs.txt"));
    EXPECT_EQ(archive, slot.read("results.zip"));

    // Restart without it: nothing runs, the archive is built again.
    unlink(slot.path("results.zip").c_str());
    o = zt::run_wrapper_in(slot);
    ASSERT_EQ(0, o.run.exit_code) << o.err;
    EXPECT_EQ("run\n", slot.read("runs.txt"));
    sh(slot.dir, "zipinfo -1 results.zip | sort", &names);
    EXPECT_EQ("log1\nresult.out\n", names);
}
