// lib/sandbox: what the run log says of each Landlock ABI, and which
// <sandbox_read> values would void the sandbox.
#include "lib/sandbox.h"

#include <errno.h>
#include <gtest/gtest.h>

namespace {

// The error number shows only in the ABI 0 line, as its text; the other rows pass ENOSYS as well
// and do not mention it. Each step from 1 to 6 shortens the list of gaps, and ABI 11 reads like 6
// apart from the number.
TEST(SandboxKernelLine, NamesWhatEachAbiCannotRestrict) {
    struct {
        int abi;
        const char* line;
    } cases[] = {
        {0,
         "sandbox: no Landlock in this kernel (Function not implemented): sandboxed tasks run "
         "unconfined"},
        {1,
         "sandbox: Landlock ABI 1: truncation, TCP, device ioctls, abstract UNIX sockets and "
         "signals not restricted; links and renames across directories always refused"},
        {2,
         "sandbox: Landlock ABI 2: truncation, TCP, device ioctls, abstract UNIX sockets and "
         "signals not restricted"},
        {3,
         "sandbox: Landlock ABI 3: TCP, device ioctls, abstract UNIX sockets and signals not "
         "restricted"},
        {4,
         "sandbox: Landlock ABI 4: device ioctls, abstract UNIX sockets and signals not "
         "restricted"},
        {5, "sandbox: Landlock ABI 5: abstract UNIX sockets and signals not restricted"},
        {6, "sandbox: Landlock ABI 6: files, TCP, abstract UNIX sockets and signals restricted"},
        {11, "sandbox: Landlock ABI 11: files, TCP, abstract UNIX sockets and signals restricted"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.line, sandbox_kernel_line(c.abi, ENOSYS)) << c.abi;
}

// A null result means the path is accepted. Dot segments count when looking for the root: /usr/..
// and /a/b/../../ end at / and are refused, while /var/tmp/x/.. ends at /var/tmp and /a/../b at
// /b.
TEST(SandboxReadRefusal, RelativePathsAndTheRootAreRefused) {
    for (const char* bad :
         {"", "data", "./data", "../x", "/", "//", "/.", "/usr/..", "/a/b/../../"}) {
        EXPECT_NE(nullptr, sandbox_read_refusal(bad)) << bad;
    }
    for (const char* good : {"/usr/share", "/var/tmp/x/..", "/data", "/a/../b"}) {
        EXPECT_EQ(nullptr, sandbox_read_refusal(good)) << good;
    }
}

}  // namespace
