// The build names itself: zelta_sim --version, and the wrapper's run log right
// after "wrapper: starting", so that a team reading a volunteer's stderr.txt
// knows which build ran.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "sim_support.h"
#include "slot.h"

namespace {

// "1.0.0" from the tree's VERSION file.
std::string tree_version() {
    std::string text = zt::read_file(std::string(ZELTA_SOURCE_DIR) + "/VERSION");
    return text.substr(0, text.find('\n'));
}

// PROGRAM VERSION (TRIPLET, static|dynamic[, commit HASH])
std::regex build_line(const std::string& program) {
    return std::regex(program + " " + std::regex_replace(tree_version(), std::regex("\\."), "\\.") +
                      " \\([a-z0-9_]+-[a-z0-9_]+-linux-gnu[a-z]*, (static|dynamic)"
                      "(, commit [0-9a-f]{7}(-dirty)?)?\\)");
}

TEST(Version, TheSimulatorPrintsItsBuild) {
    zt::TempDir dir;
    zt::RunResult r = zt::run({zt::sim_path(), "--version"}, dir.dir, 10, dir.path("out"));
    ASSERT_TRUE(r.exited && r.exit_code == 0);
    std::string out = zt::read_file(dir.path("out"));
    EXPECT_TRUE(std::regex_match(out, std::regex(".*\n"))) << out;
    EXPECT_TRUE(std::regex_match(out.substr(0, out.size() - 1), build_line("zelta_sim"))) << out;
}

// Every run writes the line, a restart in the same slot too.
TEST(Version, TheRunLogNamesTheBuildAfterTheStart) {
    zt::Slot slot;
    slot.write("job.xml",
               "<job_desc><task><application>/bin/true</application></task></job_desc>\n");
    for (int run = 0; run < 2; run++) {
        zt::RunResult r = zt::wait_child(zt::spawn_sim(slot, {"--timeout", "30"}), 40);
        ASSERT_TRUE(r.exited && r.exit_code == 0);
    }
    std::string log = slot.read("stderr.txt");
    std::smatch m;
    std::string rest = log;
    int found = 0;
    while (std::regex_search(rest, m, std::regex("wrapper: starting\n([^\n]*)\n"))) {
        EXPECT_TRUE(std::regex_match(std::string(m[1]), build_line("wrapper"))) << m[1];
        rest = m.suffix();
        found++;
    }
    EXPECT_EQ(2, found) << log;
}

}  // namespace
