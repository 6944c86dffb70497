// A GoogleTest fixture whose tests run in a fresh slot directory as the
// current directory, as the wrapper runs in the slot the client prepared.
#ifndef ZELTA_TESTS_SUPPORT_IN_SLOT_H
#define ZELTA_TESTS_SUPPORT_IN_SLOT_H

#include <gtest/gtest.h>
#include <unistd.h>

#include "slot.h"

namespace zt {

struct InSlot : ::testing::Test {
    Slot slot;
    char old_cwd[1024] = {};

    void SetUp() override {
        ASSERT_TRUE(getcwd(old_cwd, sizeof old_cwd));
        ASSERT_EQ(0, chdir(slot.dir.c_str()));
    }
    void TearDown() override { ASSERT_EQ(0, chdir(old_cwd)); }
};

}  // namespace zt

#endif
