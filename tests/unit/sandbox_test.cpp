// lib/sandbox: what the run log says of each Landlock ABI, and which
// <sandbox_read> values would void the sandbox. What a confined task can and
// cannot do is tried end to end (tests/e2e/sandbox_test.cpp).
#include "lib/sandbox.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "lib/spawn.h"
#include "record_text.h"
#include "slot.h"

namespace {

TEST(SandboxKernelLine, NamesWhatEachAbiCannotRestrict) {
    const unsigned both = SANDBOX_PATHNAME_UNIX | SANDBOX_UDP;
    struct {
        int abi;
        unsigned later;
        const char* line;
    } cases[] = {
        {0, 0,
         "sandbox: no Landlock in this kernel (Function not implemented): sandboxed tasks run "
         "unconfined"},
        {1, 0,
         "sandbox: Landlock ABI 1: truncation, TCP, device ioctls, abstract UNIX sockets, "
         "signals, UDP and pathname UNIX sockets not restricted; links and renames across "
         "directories always refused"},
        {2, 0,
         "sandbox: Landlock ABI 2: truncation, TCP, device ioctls, abstract UNIX sockets, "
         "signals, UDP and pathname UNIX sockets not restricted"},
        {3, 0,
         "sandbox: Landlock ABI 3: TCP, device ioctls, abstract UNIX sockets, signals, UDP and "
         "pathname UNIX sockets not restricted"},
        {4, 0,
         "sandbox: Landlock ABI 4: device ioctls, abstract UNIX sockets, signals, UDP and "
         "pathname UNIX sockets not restricted"},
        {5, 0,
         "sandbox: Landlock ABI 5: abstract UNIX sockets, signals, UDP and pathname UNIX "
         "sockets not restricted"},
        {6, 0, "sandbox: Landlock ABI 6: UDP and pathname UNIX sockets not restricted"},
        {8, SANDBOX_PATHNAME_UNIX, "sandbox: Landlock ABI 8: UDP not restricted"},
        {8, SANDBOX_UDP, "sandbox: Landlock ABI 8: pathname UNIX sockets not restricted"},
        {11, both,
         "sandbox: Landlock ABI 11: files, TCP, UDP, pathname UNIX sockets, abstract UNIX "
         "sockets and signals restricted"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.line, sandbox_kernel_line(c.abi, ENOSYS, c.later)) << c.abi << " " << c.later;
    }
}

// A control channel that was replaced after the start was planned (by a
// file, or a link to one outside the slot) is covered nowhere: the child
// ends with the step's line rather than cover what now has the name.
TEST(SandboxConfine, ReplacedControlChannelFailsTheStart) {
    if (sandbox_abi() < 1) GTEST_SKIP() << "no Landlock in this kernel";
    if (!sandbox_namespace_line().empty()) GTEST_SKIP() << sandbox_namespace_line();
    // The first stays, so that the new name cannot reuse its inode number.
    for (const char* replace : {"echo other > channel", "ln -s outside channel"}) {
        zt::TempDir slot;
        zt::write_file(slot.path("channel"), "the client's\n");
        zt::write_file(slot.path("outside"), "the volunteer's\n");
        SandboxRequest req;
        req.slot_dir = slot.dir;
        req.hidden = {slot.path("channel")};
        SandboxRuleset rs;
        ASSERT_EQ(0, sandbox_build(req, rs));
        ASSERT_EQ(0, zt::sh(slot.dir, std::string("mv channel kept && ") + replace));
        static char* const argv[] = {const_cast<char*>("true"), nullptr};
        SpawnPlan plan;
        plan.path = "/bin/true";
        plan.argv = argv;
        plan.sandbox = &rs.confinement;
        plan.sandbox_failure_text = "sandbox: can't ";
        plan.sandbox_failure_status = 42;
        int status = -1;
        std::string err = zt::capture_stderr([&] {
            pid_t pid = 0;
            if (spawn_process(plan, pid) != 0) return;
            zt::RunResult r = zt::wait_child(pid, 30);
            status = r.exited ? r.exit_code : -1;
        });
        sandbox_release(rs);
        EXPECT_EQ(42, status) << replace;
        EXPECT_EQ("sandbox: can't cover the control channel: Stale file handle\n", err) << replace;
    }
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
