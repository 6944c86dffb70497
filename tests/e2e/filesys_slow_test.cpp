// Renames and deletes that keep failing give up after about 5 s of retries.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "lib/error_numbers.h"
#include "lib/filesys.h"
#include "lib/util.h"
#include "slot.h"

namespace {

TEST(ZeltaRename, MissingFileGivesMinus109AfterAboutFiveSeconds) {
    zt::TempDir dir;
    double start = dtime();
    EXPECT_EQ(ERR_RENAME, zelta_rename(dir.path("missing").c_str(), dir.path("new").c_str()));
    double took = dtime() - start;
    EXPECT_GE(took, 5.0);
    EXPECT_LE(took, 8.0);  // the last pause may end up to 2 s after the 5 s
    EXPECT_FALSE(zt::file_exists(dir.path("new")));
}

TEST(ZeltaDeleteFile, UndeletablePathGivesMinus110AfterAboutFiveSeconds) {
    zt::TempDir dir;
    mkdir(dir.path("subdir").c_str(), 0755);  // unlink() refuses directories, even to root
    double start = dtime();
    EXPECT_EQ(ERR_UNLINK, zelta_delete_file(dir.path("subdir").c_str()));
    double took = dtime() - start;
    EXPECT_GE(took, 5.0);
    EXPECT_LE(took, 8.0);
}

}  // namespace
