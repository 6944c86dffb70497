// zelta_sim --check --run over every example job: each runs once in a
// scratch slot and must pass, output patterns and processes included.
#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "slot.h"

namespace {

std::vector<std::string> example_jobs() {
    std::vector<std::string> names;
    if (DIR* d = opendir(ZELTA_SOURCE_DIR "/examples")) {
        while (dirent* e = readdir(d)) {
            std::string name = e->d_name;
            if (name[0] != '.' &&
                zt::file_exists(ZELTA_SOURCE_DIR "/examples/" + name + "/job.xml"))
                names.push_back(name);
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

class ExampleTrialRun : public ::testing::TestWithParam<std::string> {};

TEST_P(ExampleTrialRun, PassesTheChecker) {
    zt::TempDir out("zelta-check-out");
    // Two threads, so that a job that starts $NTHREADS workers starts several.
    std::vector<std::string> argv{zt::sim_path(),
                                  "--check",
                                  "--run",
                                  "--job",
                                  ZELTA_SOURCE_DIR "/examples/" + GetParam(),
                                  "--wrapper",
                                  zt::wrapper_path(),
                                  "--",
                                  "--nthreads",
                                  "2"};
    zt::RunResult r = zt::run(argv, out.dir, 240, out.path("out"), out.path("out"));
    std::string text = zt::read_file(out.path("out"));
    ASSERT_TRUE(r.exited) << text;
    EXPECT_EQ(0, r.exit_code) << text;
    EXPECT_NE(std::string::npos, text.find("no findings")) << text;
}

INSTANTIATE_TEST_SUITE_P(Examples, ExampleTrialRun, ::testing::ValuesIn(example_jobs()),
                         [](const ::testing::TestParamInfo<std::string>& i) { return i.param; });

}  // namespace
