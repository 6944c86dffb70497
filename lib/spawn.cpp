#include "lib/spawn.h"

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <cstdint>
#include <mutex>

#include "lib/descriptor_io.h"
#include "lib/error_numbers.h"
#include "lib/sandbox.h"

extern char** environ;

const char* plain_error_text(int err) {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 32))
    const char* text = strerrordesc_np(err);
    return text ? text : "Unknown error";
#else
    return strerror(err);
#endif
}

void reset_signal_dispositions() {
    struct sigaction dfl;
    memset(&dfl, 0, sizeof(dfl));
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    // The numbers the C library keeps for itself are refused (EINVAL) and
    // stay as they are.
    for (int sig = 1; sig < NSIG; sig++) {
        if (sig != SIGKILL && sig != SIGSTOP) sigaction(sig, &dfl, nullptr);
    }
}

namespace {

// On the caller's stack the child shares the caller's memory, where a
// sanitizer keeps its own record of the handlers: the kernel's table of the
// child alone (it is a copy: no CLONE_SIGHAND) is set through the system
// call. An all-zero kernel sigaction is SIG_DFL with no flags and an empty
// mask whatever the architecture's field order; the mask's size is the
// kernel's sigset_t, 64 signals (the architectures the wrapper ships for).
// Nothing is written on the borrowed stack for it: the record is a constant,
// since an address sanitizer's record of that stack is the last child's,
// whose frames never returned.
alignas(8) const unsigned char KERNEL_SIG_DFL[64] = {};

void reset_dispositions_in_kernel() {
#ifdef __linux__
    const void* dfl = KERNEL_SIG_DFL;
    for (int sig = 1; sig <= 64; sig++) {
        if (sig != SIGKILL && sig != SIGSTOP) syscall(SYS_rt_sigaction, sig, dfl, nullptr, 8);
    }
#endif
}

// Whether a child without a stack of the caller's shares the caller's
// memory until it executes the program (clone with CLONE_VM | CLONE_VFORK,
// as posix_spawn does): a fork copies the caller's page tables, the exec
// throws the copy away, and every page the caller writes meanwhile is
// copied at a fault. For a job of many short tasks that is most of what a
// start costs. A sanitizer keeps state of its own in the process's memory
// (its record of handlers and descriptors) that the child's intercepted
// calls would change under the caller: its builds copy the process.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZELTA_SPAWN_SHARES_MEMORY 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#define ZELTA_SPAWN_SHARES_MEMORY 0
#endif
#endif
#ifndef ZELTA_SPAWN_SHARES_MEMORY
#define ZELTA_SPAWN_SHARES_MEMORY 1
#endif

// The stack a child that shares the caller's memory runs on until its exec.
// Not on the caller's own: the runtime's timer thread, which starts the
// graphics program, has 32 KB in all. The deepest step (the Landlock
// ruleset's, the descriptors' listing with its 2 KB buffer, a lazy binding
// of a library call that saves the vector registers) needs a few KB.
constexpr size_t SHARED_CHILD_STACK = 64 * 1024;

// Held by one start at a time, for as long as its child runs on the stack.
// Taken with try_lock: a start that finds it held (another thread's start,
// or a copy of the process forked while it was held, where it stays held)
// copies the process instead, and never waits.
std::mutex shared_child_stack_lock;

// The top of the stack, made at the first use (an inaccessible page below
// it, so that an overflow faults rather than write over other memory);
// null when it cannot be made. Call with the lock held.
char* shared_child_stack_top() {
    static char* const top = []() -> char* {
        long page = sysconf(_SC_PAGESIZE);
        size_t guard = page > 0 ? (size_t)page : 4096;
        size_t size = SHARED_CHILD_STACK + guard;
        void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) return nullptr;
        if (mprotect(p, guard, PROT_NONE) != 0) {
            munmap(p, size);
            return nullptr;
        }
        return static_cast<char*>(p) + size;
    }();
    return top;
}

// What the child gets: the plan, and the parent's mask from before the fork.
struct ChildStart {
    const SpawnPlan* plan;
    pid_t parent;
    sigset_t caller_mask;
    int cgroup_procs;      // the cgroup's cgroup.procs, to join by a write; -1: none
    int joined;            // closed once the child has tried to join (the parent waits); -1: none
    int descriptor_limit;  // the descriptor limit, for close_descriptors without /proc
    // A child sharing the caller's memory stores the join's error here and
    // ends, for the caller to report as clone3 would; null: the child
    // writes it to its standard error itself.
    int* join_error;
};

void write_text(const char* text) {
    if (text) write_all(STDERR_FILENO, text, strlen(text));
}

// False when the stream is refused or its path cannot be opened (its text
// then written).
bool set_up_stream(const SpawnStream& s, int target) {
    if (s.refused) {
        write_text(s.failure_text);
        return false;
    }
    int fd = s.fd;
    if (fd == target) {
        // The caller's descriptor is the stream already, and is likely
        // close-on-exec, as the caller's descriptors are.
        fcntl(fd, F_SETFD, 0);
        return true;
    }
    if (fd < 0 && s.path) {
        fd = open(s.path, s.flags, 0666);
        if (fd < 0) {
            write_text(s.failure_text);
            return false;
        }
        if (fd != target) {
            dup2(fd, target);
            close(fd);
        }
        return true;
    }
    if (fd >= 0 && fd != target) dup2(fd, target);
    return true;
}

#ifndef SYS_close_range
#define SYS_close_range 436
#endif

// Every descriptor from 3 up, by close_range (5.9). Where it is missing
// (ENOSYS, or EPERM from a container's seccomp filter), those
// /proc/self/fd lists, read with getdents64 into a buffer on the stack;
// without /proc, every number below limit. Async-signal-safe.
void close_descriptors_from_3(int limit) {
    if (syscall(SYS_close_range, 3U, ~0U, 0U) == 0) return;
    int dir;
    do {
        dir = open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (dir < 0 && errno == EINTR);
    if (dir < 0) {
        for (int fd = 3; fd < limit; fd++) close(fd);
        return;
    }
    // The directory is read by descriptor number, so closing the ones read
    // skips none of the rest.
    alignas(8) char buf[2048];
    for (;;) {
        long n = syscall(SYS_getdents64, dir, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (long at = 0; at < n;) {
            // struct linux_dirent64: inode (8), offset (8), record length
            // (2), type (1), then the name.
            unsigned short reclen;
            memcpy(&reclen, buf + at + 16, sizeof reclen);
            const char* name = buf + at + 19;
            int fd = 0;
            bool number = *name != '\0';
            for (const char* c = name; *c; c++) {
                if (*c < '0' || *c > '9') {
                    number = false;
                    break;
                }
                fd = fd * 10 + (*c - '0');
            }
            if (number && fd >= 3 && fd != dir) close(fd);
            if (reclen == 0) break;
            at += reclen;
        }
    }
    close(dir);
}

// The parent's handlers are meaningless in the child, and what it ignores
// (SIGPIPE) is not the program's choice; signals stay blocked (as they were
// across the fork) until every disposition is reset.
void reset_handlers_and_mask(SpawnMask mask, const sigset_t& caller_mask) {
    reset_signal_dispositions();
    if (mask == SpawnMask::caller) {
        sigprocmask(SIG_SETMASK, &caller_mask, nullptr);
    } else if (mask == SpawnMask::none) {
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
    }
}

// The child's side: only async-signal-safe calls, on data made before the
// fork. It ends in exec, or returns the exit status of the step that failed:
// on the caller's stack the child ends by returning, since the address
// sanitizer takes a call that does not return (_exit) for a jump off the
// stack it knows and reports the stack as overflowed.
int run_child(const ChildStart& start) {
    const SpawnPlan& plan = *start.plan;
    if (start.cgroup_procs >= 0) {
        ssize_t w;
        do {
            w = write(start.cgroup_procs, "0", 1);  // "0": the writer itself
        } while (w < 0 && errno == EINTR);
        if (start.joined >= 0) close(start.joined);
        if (w != 1) {
            int err = errno;
            if (start.join_error) {
                *start.join_error = err ? err : EIO;
                return plan.exec_failure_status == SPAWN_STATUS_ERRNO ? err
                                                                      : plan.exec_failure_status;
            }
            write_text("can't join the cgroup: ");
            write_text(plain_error_text(err));
            write_text("\n");
            return plan.exec_failure_status == SPAWN_STATUS_ERRNO ? err : plan.exec_failure_status;
        }
        close(start.cgroup_procs);
    }
#ifdef __linux__
    if (plan.die_with_parent) {
        // If the parent died before this call, the child has been
        // reparented already and ends at once.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != start.parent) return 1;
    }
#endif
    if (plan.new_session) {
        setsid();
    } else if (plan.new_process_group) {
        setpgid(0, 0);
    }
    // On the caller's stack the child shares the caller's memory, where the
    // sanitizers keep their record of the handlers: it changes no mask, and
    // with every signal blocked no handler runs in it. The program keeps the
    // full mask; exec resets the handlers, and what the caller ignores is
    // reset in the kernel alone.
    if (plan.stack) {
        reset_dispositions_in_kernel();
    } else {
        reset_handlers_and_mask(plan.mask, start.caller_mask);
    }

    if (!set_up_stream(plan.streams[STDOUT_FILENO], STDOUT_FILENO) ||
        !set_up_stream(plan.streams[STDIN_FILENO], STDIN_FILENO) ||
        !set_up_stream(plan.streams[STDERR_FILENO], STDERR_FILENO)) {
        return plan.open_failure_status;
    }
    if (plan.lowest_priority) setpriority(PRIO_PROCESS, 0, 19);
    if (plan.dir && chdir(plan.dir) != 0) {
        write_text(plan.dir_failure_text);
        return plan.dir_failure_status;
    }
    // Whatever reaches files the ruleset does not grant (the streams, the
    // directory) has been done.
    if (plan.sandbox) {
        const char* step = "";
        int err = sandbox_confine(*plan.sandbox, &step);
        if (err) {
            write_text(plan.sandbox_failure_text);
            write_text(step);
            write_text(": ");
            write_text(plain_error_text(err));
            write_text("\n");
            return plan.sandbox_failure_status;
        }
    }
    // Last, as the ruleset's descriptor was needed until now.
    if (plan.close_descriptors) close_descriptors_from_3(start.descriptor_limit);
    execve(plan.path, plan.argv, plan.envp ? plan.envp : environ);
    int err = errno;
    if (plan.exec_failure_label) {
        write_text(plan.exec_failure_label);
        write_text(plain_error_text(err));
        write_text("\n");
    }
    return plan.exec_failure_status == SPAWN_STATUS_ERRNO ? err : plan.exec_failure_status;
}

int run_child_on_stack(void* arg) { return run_child(*static_cast<const ChildStart*>(arg)); }

#ifndef SYS_clone3
#define SYS_clone3 435
#endif
constexpr uint64_t CLONE_INTO_CGROUP_FLAG = 0x200000000ULL;

// clone_args as the kernel knows it from 5.7 on (the headers may be older).
struct CloneArgs {
    uint64_t flags;
    uint64_t pidfd;
    uint64_t child_tid;
    uint64_t parent_tid;
    uint64_t exit_signal;
    uint64_t stack;
    uint64_t stack_size;
    uint64_t tls;
    uint64_t set_tid;
    uint64_t set_tid_size;
    uint64_t cgroup;
};

// A fork straight into the cgroup: like fork, 0 in the child. The C
// library's fork handlers do not run, which the child's discipline (system
// calls only) does not need.
pid_t fork_into_cgroup(int cgroup_fd) {
#ifndef __linux__
    (void)cgroup_fd;
    errno = ENOSYS;
    return -1;
#else
    CloneArgs args;
    memset(&args, 0, sizeof args);
    args.flags = CLONE_INTO_CGROUP_FLAG;
    args.exit_signal = SIGCHLD;
    args.cgroup = (uint64_t)cgroup_fd;
    return (pid_t)syscall(SYS_clone3, &args, sizeof args);
#endif
}

// The probe's child: it marks the flag it was given, in the memory it shares
// with the caller when the kernel gives it that.
int mark_shared(void* flag) {
    *static_cast<volatile int*>(flag) = 1;
    return 0;
}

// Whether a child made with CLONE_VM | CLONE_VFORK shares the caller's
// memory and holds the caller until it ends, as the kernel's does: an
// emulator (qemu-user) makes it a copy of the process instead, which would
// run on beside the caller and write its join error into its own copy.
// Tried once, on the shared stack (call with its lock held).
bool vfork_shares_memory(char* top) {
    static int known = -1;
    if (known < 0) {
        volatile int flag = 0;
        pid_t child = clone(mark_shared, top, CLONE_VM | CLONE_VFORK | SIGCHLD, (void*)&flag);
        if (child > 0) {
            while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
            }
        }
        known = child > 0 && flag == 1 ? 1 : 0;
    }
    return known == 1;
}

}  // namespace

int spawn_process(const SpawnPlan& plan, pid_t& pid) {
    ChildStart start{&plan, getpid(), {}, -1, -1, 1024, nullptr};
    if (plan.close_descriptors) {
        struct rlimit rl;
        if (getrlimit(RLIMIT_NOFILE, &rl) == 0) {
            // A loop past a million numbers would hold the start for long;
            // /proc is seldom missing where close_range is.
            start.descriptor_limit = rl.rlim_cur == RLIM_INFINITY || rl.rlim_cur > (1 << 20)
                                         ? (1 << 20)
                                         : (int)rl.rlim_cur;
        }
    }
    std::unique_lock<std::mutex> shared(shared_child_stack_lock, std::defer_lock);
    char* shared_top = nullptr;
    if (ZELTA_SPAWN_SHARES_MEMORY && !plan.stack && shared.try_lock()) {
        shared_top = shared_child_stack_top();
        if (shared_top && !vfork_shares_memory(shared_top)) shared_top = nullptr;
    }
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &start.caller_mask);
    pid_t child;
    if (plan.stack) {
        char* top = static_cast<char*>(plan.stack) + plan.stack_size;
        child = clone(run_child_on_stack, top, CLONE_VM | CLONE_VFORK | SIGCHLD, &start);
    } else if (shared_top) {
        // The child joins the cgroup by its first step, and is a member
        // when this returns (the caller is held until the exec): a kill or
        // a freeze of the cgroup right after the start reaches it.
        int join_error = 0;
        if (plan.cgroup_fd >= 0) {
            start.cgroup_procs = openat(plan.cgroup_fd, "cgroup.procs", O_WRONLY | O_CLOEXEC);
            start.join_error = &join_error;
        }
        if (plan.cgroup_fd >= 0 && start.cgroup_procs < 0) {
            child = -1;
        } else {
            child = clone(run_child_on_stack, shared_top, CLONE_VM | CLONE_VFORK | SIGCHLD, &start);
        }
        if (child > 0 && join_error) {
            // It ended at the join, and no child is left once it is reaped.
            while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
            }
            child = -1;
            errno = join_error;
        }
    } else {
        child = plan.cgroup_fd >= 0 ? fork_into_cgroup(plan.cgroup_fd) : fork();
        if (child < 0 && errno == ENOSYS && plan.cgroup_fd >= 0) {
            // No clone3: the child joins by itself before anything else,
            // and is a member when this returns (as after clone3): a kill
            // or a freeze of the cgroup right after the start reaches it.
            int joined[2] = {-1, -1};
            start.cgroup_procs = openat(plan.cgroup_fd, "cgroup.procs", O_WRONLY | O_CLOEXEC);
            if (start.cgroup_procs >= 0 && pipe2(joined, O_CLOEXEC) == 0) {
                start.joined = joined[1];
                child = fork();
                if (child != 0) {
                    int fork_err = errno;
                    close(joined[1]);
                    // The child's copy closes after its write to cgroup.procs
                    // (or as it ends).
                    char c;
                    while (child > 0 && read(joined[0], &c, 1) < 0 && errno == EINTR) {
                    }
                    close(joined[0]);
                    errno = fork_err;
                }
            }
        }
        if (child == 0) _exit(run_child(start));
    }
    int err = errno;
    if (start.cgroup_procs >= 0) close(start.cgroup_procs);
    pthread_sigmask(SIG_SETMASK, &start.caller_mask, nullptr);
    if (child < 0) {
        errno = err;
        return ERR_FORK;
    }
    pid = child;
    return 0;
}

pid_t fork_process() {
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    pid_t child = fork();
    int err = errno;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    errno = err;
    return child;
}
