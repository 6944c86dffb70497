// Packing on several threads and in pieces: the archive's bytes do not
// depend on the thread count, and members cut into many pieces still read
// back exactly with the system's unzip, Python's zipfile and our unpacking.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lib/error_numbers.h"
#include "slot.h"
#include "zip/zelta_zip.h"

namespace {

using zt::sh;

// Files whose pieces end in every way a Deflate stream can: text (Huffman
// blocks, the end anywhere in a byte), random bytes (stored blocks, ending
// on a byte boundary), both mixed, sizes one below, at and one above a whole
// number of pieces, a one-byte and an empty file.
std::vector<std::string> make_mixed_files(const zt::TempDir& t, size_t piece) {
    std::string p = std::to_string(piece);
    EXPECT_EQ(0, sh(t.dir,
                    "seq 1 40000 > text && head -c 150000 /dev/urandom > random && "
                    "{ seq 1 5000; head -c 30000 /dev/urandom; seq 7 9000; } > mixed && "
                    "head -c " +
                        std::to_string(3 * piece - 1) +
                        " text > below && "
                        "head -c " +
                        std::to_string(3 * piece) +
                        " random > at && "
                        "head -c " +
                        std::to_string(3 * piece + 1) +
                        " mixed > above && "
                        "printf x > one && : > empty && chmod 751 mixed"));
    std::vector<std::string> files;
    for (const char* name : {"text", "random", "mixed", "below", "at", "above", "one", "empty"}) {
        files.push_back(t.path(name));
    }
    return files;
}

std::string pack_with(const std::vector<std::string>& files, const std::string& zip, int threads,
                      size_t piece) {
    PackOptions options;
    options.threads = threads;
    options.piece_size = piece;
    EXPECT_EQ(0, zelta_zip_pack(zip, &files, options));
    return zt::read_file(zip);
}

const char* PYTHON_CHECK =
    "python3 -c 'import sys, zipfile\n"
    "z = zipfile.ZipFile(sys.argv[1])\n"
    "for n in z.namelist():\n"
    "    assert z.read(n) == open(n, \"rb\").read(), n\n"
    "print(len(z.namelist()))' ";

// Descriptors open in this process, and its threads.
int open_descriptors() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (struct dirent* e = readdir(d)) n += e->d_name[0] != '.';
        closedir(d);
    }
    return n - 1;  // the listing's own
}

int thread_count() {
    std::string status = zt::read_file("/proc/self/status");
    size_t at = status.find("Threads:");
    return at == std::string::npos ? -1 : atoi(status.c_str() + at + 8);
}

// A failure while workers compress: packing reports it and returns its
// status once the workers are done with the queued pieces and joined, with
// the files it packed closed and no archive left (the caller, not packing,
// ends the process).
TEST(ZipPack, FailureWithWorkersBusyReturnsItsStatusAndReleasesAll) {
    zt::TempDir t;
    ASSERT_EQ(0, sh(t.dir, "head -c 4000000 /dev/urandom > big && echo small > small"));
    std::vector<std::string> files{t.path("big"), t.path("small")};
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        // The archive may not grow past 256 KiB: a write of it fails (EFBIG)
        // while later pieces of the big file are still with the workers.
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = {256 * 1024, 256 * 1024};
        setrlimit(RLIMIT_FSIZE, &limit);
        int before = open_descriptors();
        int threads_before = thread_count();
        (void)threads_before;
        PackOptions options;
        options.threads = 4;
        options.piece_size = 64 * 1024;
        int r = zelta_zip_pack(t.path("out.zip"), &files, options);
        bool released = open_descriptors() == before;
#ifndef __SANITIZE_THREAD__
        // (ThreadSanitizer starts a thread of its own in a forked child meanwhile.)
        released = released && thread_count() == threads_before;
#endif
        _exit(r == ZIP_EXIT_WRITE && released ? 0 : 100 + (released ? 0 : 1));
    }
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_FALSE(zt::file_exists(t.path("out.zip")));
}

}  // namespace

TEST(ZipPack, SameBytesAtEveryThreadCountAndEveryReaderAgrees) {
    zt::TempDir t;
    for (size_t piece : {size_t(1024), size_t(4096), size_t(0)}) {
        SCOPED_TRACE(piece);
        std::vector<std::string> files = make_mixed_files(t, piece ? piece : 4096);
        std::string one = pack_with(files, t.path("one.zip"), 1, piece);
        ASSERT_FALSE(one.empty());
        for (int threads : {2, 8, 200}) {
            SCOPED_TRACE(threads);
            EXPECT_TRUE(one == pack_with(files, t.path("many.zip"), threads, piece));
        }
        EXPECT_EQ(0, sh(t.dir, "unzip -tq one.zip"));
        std::string count;
        EXPECT_EQ(0, sh(t.dir, std::string(PYTHON_CHECK) + "one.zip", &count));
        EXPECT_EQ("8\n", count);
        std::vector<std::string> target{t.path("back")};
        ASSERT_EQ(0, zelta_zip(ZIP_UNPACK, t.path("one.zip"), &target));
        EXPECT_EQ(0, sh(t.dir,
                        "for f in text random mixed below at above one empty; do "
                        "cmp $f back/$f || exit 1; done"));
        struct stat st;
        ASSERT_EQ(0, stat(t.path("back/mixed").c_str(), &st));
        EXPECT_EQ(0751u, st.st_mode & 07777);
        sh(t.dir, "rm -rf back");
    }
}

// The facade's own packing is the one-thread form with the default pieces.
TEST(ZipPack, FacadePacksAsOneThreadDoes) {
    zt::TempDir t;
    std::vector<std::string> files = make_mixed_files(t, 4096);
    ASSERT_EQ(0, zelta_zip(ZIP_PACK, t.path("facade.zip"), &files));
    EXPECT_TRUE(zt::read_file(t.path("facade.zip")) == pack_with(files, t.path("p.zip"), 6, 0));
}

// Very repetitive pieces are compressed with the bytes before them as their
// history: a 20,000-byte random block repeated over 8 MB costs its bytes
// once, not once in each of its 8 pieces (7 x 20 KB more than the 120 KB the
// three files take), and the archive is still the same at any thread count
// and reads back everywhere. Lines repeated in runs and zeros with a tail
// take the same path.
TEST(ZipPack, RepetitivePiecesReferToThePieceBeforeThem) {
    zt::TempDir t;
    ASSERT_EQ(0, sh(t.dir,
                    "head -c 20000 /dev/urandom > b && for i in $(seq 400); do cat b; done > block "
                    "&& seq 1 4000 | awk '{for (i = 0; i < 50; i++) print \"iter \" $1 "
                    "\" residual=1.5e-3 converging\"}' > lines && "
                    "truncate -s 5M zeros && printf end >> zeros"));
    std::vector<std::string> files{t.path("block"), t.path("lines"), t.path("zeros")};
    for (size_t piece : {size_t(0), size_t(65536)}) {
        SCOPED_TRACE(piece);
        std::string one = pack_with(files, t.path("one.zip"), 1, piece);
        ASSERT_FALSE(one.empty());
        if (piece == 0) {
            EXPECT_LT(one.size(), 180000u);
        }
        EXPECT_TRUE(one == pack_with(files, t.path("many.zip"), 8, piece));
        EXPECT_EQ(0, sh(t.dir, "unzip -tq one.zip"));
        std::string count;
        EXPECT_EQ(0, sh(t.dir, std::string(PYTHON_CHECK) + "one.zip", &count));
        EXPECT_EQ("3\n", count);
        std::vector<std::string> target{t.path("back")};
        ASSERT_EQ(0, zelta_zip(ZIP_UNPACK, t.path("one.zip"), &target));
        EXPECT_EQ(0, sh(t.dir,
                        "cmp block back/block && cmp lines back/lines && "
                        "cmp zeros back/zeros && rm -rf back"));
    }
}

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM").
long status_kib(const char* field) {
    std::string status = zt::read_file("/proc/self/status");
    size_t at = status.find(std::string(field) + ":");
    return at == std::string::npos ? -1 : atol(status.c_str() + at + strlen(field) + 1);
}

// Packing a file far larger than the pieces keeps to the stated memory:
// pieces, not the member, are held. (A sparse file costs no disk.)
TEST(ZipPack, MemoryStaysBoundedForAMemberLargerThanMemoryAllows) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers' own memory hides the figure";
#endif
    zt::TempDir t;
    ASSERT_EQ(0, sh(t.dir, "truncate -s 64M big && printf end >> big"));
    std::vector<std::string> files{t.path("big")};
    for (int threads : {1, 4}) {
        SCOPED_TRACE(threads);
        int pipe_fds[2];
        ASSERT_EQ(0, pipe(pipe_fds));
        fflush(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            // The peak from here on, beyond what the test process already held.
            zt::write_file("/proc/self/clear_refs", "5");
            long before = status_kib("VmRSS");
            PackOptions options;
            options.threads = threads;
            int r = zelta_zip_pack(t.path("big.zip"), &files, options);
            long growth = status_kib("VmHWM") - before;
            if (write(pipe_fds[1], &growth, sizeof growth) != sizeof growth) r = -1;
            _exit(r == 0 ? 0 : 100);
        }
        close(pipe_fds[1]);
        long growth = -1;
        EXPECT_EQ(ssize_t(sizeof growth), read(pipe_fds[0], &growth, sizeof growth));
        close(pipe_fds[0]);
        int status = 0;
        ASSERT_EQ(pid, waitpid(pid, &status, 0));
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        EXPECT_GT(growth, 0);
        EXPECT_LT(growth, threads * 13 * 1024 + 4 * 1024) << "KiB";
        EXPECT_EQ(0, sh(t.dir, "unzip -tq big.zip"));
    }
}

// Many small files queued behind a big one stay within a low limit of open
// descriptors (a volunteer's machine may allow 1024, or fewer).
TEST(ZipPack, ManySmallFilesKeepFewDescriptorsOpen) {
    zt::TempDir t;
    ASSERT_EQ(0, sh(t.dir,
                    "seq 1 400000 > big && mkdir s && cd s && "
                    "for i in $(seq 1 1500); do echo $i > f$i; done"));
    std::vector<std::string> files{t.path("big")};
    for (int i = 1; i <= 1500; i++) files.push_back(t.path("s/f" + std::to_string(i)));
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        struct rlimit limit = {100, 100};
        setrlimit(RLIMIT_NOFILE, &limit);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        PackOptions options;
        options.threads = 8;
        _exit(zelta_zip_pack(t.path("out.zip"), &files, options) == 0 ? 0 : 100);
    }
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(0, sh(t.dir, "unzip -tq out.zip"));
}

// A file that grows while it is packed (a task's daemon still writing) is
// packed as it was when opened, and a warning names it; the archive stays
// sound.
TEST(ZipPack, FileThatGrowsIsPackedAsOpenedWithAWarning) {
    zt::TempDir t;
    ASSERT_EQ(0, sh(t.dir, "seq 1 500000 > growing"));
    std::string start = zt::read_file(t.path("growing"));
    fflush(nullptr);
    pid_t writer = fork();
    if (writer == 0) {
        // Appends without pause until killed.
        int fd = open(t.path("growing").c_str(), O_WRONLY | O_APPEND);
        for (;;) {
            if (write(fd, "more\n", 5) != 5) _exit(1);
        }
    }
    ASSERT_TRUE(
        zt::wait_for([&] { return zt::read_file(t.path("growing")).size() > start.size(); }, 10));
    pid_t packer = fork();
    if (packer == 0) {
        int fd = open(t.path("stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, 2);
        std::vector<std::string> files{t.path("growing")};
        _exit(zelta_zip(ZIP_PACK, t.path("g.zip"), &files) == 0 ? 0 : 100);
    }
    int st = 0;
    waitpid(packer, &st, 0);
    kill(writer, SIGKILL);
    waitpid(writer, nullptr, 0);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(0, WEXITSTATUS(st));
    std::string err = zt::read_file(t.path("stderr"));
    EXPECT_EQ(0u, err.find("zip warning: " + t.path("growing") + " grew while being packed; "))
        << err;
    EXPECT_EQ(0, sh(t.dir, "unzip -tq g.zip && mkdir out && cd out && unzip -q ../g.zip"));
    std::string packed = zt::read_file(t.path("out/growing"));
    std::string now = zt::read_file(t.path("growing"));
    EXPECT_GE(packed.size(), start.size());
    EXPECT_LT(packed.size(), now.size());
    EXPECT_TRUE(now.compare(0, packed.size(), packed) == 0);
}

// A file rewritten in place while it is packed (two very repetitive versions
// in turns) gives a sound archive: a piece whose history was read from one
// version while the piece before it was read from the other is compressed
// again without a history, so what the inflater holds never differs from what
// the piece refers to.
TEST(ZipPack, FileRewrittenInPlaceWhilePackedStaysSound) {
    zt::TempDir t;
    ASSERT_EQ(0, sh(t.dir,
                    "yes 'iter 1 residual=1.5e-3 converging' | head -c 8000000 > a && "
                    "yes 'step 2 energy=-1234.5 stalled' | head -c 8000000 > b && cp a changing"));
    std::string versions[2] = {zt::read_file(t.path("a")), zt::read_file(t.path("b"))};
    fflush(nullptr);
    pid_t writer = fork();
    if (writer == 0) {
        int fd = open(t.path("changing").c_str(), O_WRONLY);
        for (int i = 0;; i ^= 1) {
            // In slices, so that a version change falls anywhere in a piece.
            for (size_t at = 0; at < versions[i].size(); at += 65536) {
                size_t n = std::min<size_t>(65536, versions[i].size() - at);
                if (pwrite(fd, versions[i].data() + at, n, static_cast<off_t>(at)) !=
                    static_cast<ssize_t>(n)) {
                    _exit(1);
                }
            }
        }
    }
    std::vector<std::string> files{t.path("changing")};
    for (int round = 0; round < 5; round++) {
        SCOPED_TRACE(round);
        pack_with(files, t.path("c.zip"), 8, 0);
        EXPECT_EQ(0, sh(t.dir, "unzip -tq c.zip"));
    }
    kill(writer, SIGKILL);
    waitpid(writer, nullptr, 0);
}

namespace {

// Names given by absolute path: their directories are the caller's (here
// reached through a link), but a name that is itself a link, a FIFO or a
// device is left out with its line, and packing never waits on the FIFO.
TEST(ZipPack, PacksOnlyRegularFilesReachedThroughNoLinkOfTheirOwn) {
    zt::TempDir t;
    zt::write_file(t.path("secret"), "SECRET");
    mkdir(t.path("real").c_str(), 0755);
    ASSERT_EQ(0, symlink(t.path("real").c_str(), t.path("via").c_str()));
    zt::write_file(t.path("real/data"), "data");
    ASSERT_EQ(0, symlink(t.path("secret").c_str(), t.path("real/link").c_str()));
    ASSERT_EQ(0, mkfifo(t.path("real/fifo").c_str(), 0644));
    std::vector<std::string> files{t.path("via/data"), t.path("via/link"), t.path("via/fifo")};
    alarm(20);
    testing::internal::CaptureStderr();
    PackOptions options;
    EXPECT_EQ(0, zelta_zip_pack(t.path("out.zip"), &files, options));
    std::string err = testing::internal::GetCapturedStderr();
    alarm(0);
    EXPECT_NE(std::string::npos,
              err.find("not packed: " + t.path("via/link") + " is a symbolic link"))
        << err;
    EXPECT_NE(std::string::npos, err.find("not packed: " + t.path("via/fifo") + " is a FIFO"))
        << err;
    std::string listing;
    EXPECT_EQ(0, sh(t.dir, "unzip -Z1 out.zip", &listing));
    EXPECT_EQ("data\n", listing);
}

// ------------------------------------------------------------ the control

// The process's CPU time (every thread), in seconds.
double process_cpu() {
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec +
           ru.ru_stime.tv_usec / 1e6;
}

// A control that answers each call with script(i, done): i counts the calls
// from 0, done is the share of the finished archive (`final_size` bytes)
// written by then. It records each call: when it came, the process's CPU
// time and the archive's size then.
struct Asked {
    double t;
    double cpu;
    off_t archive_size;
};
struct ScriptedControl {
    std::string archive;
    double final_size = 1;
    std::function<PackControl(int, double)> script;
    std::vector<Asked> calls;

    // For PackOptions::control; `this` must outlive the packing.
    std::function<PackControl()> control() {
        return [this] {
            struct stat st;
            off_t size = stat(archive.c_str(), &st) == 0 ? st.st_size : 0;
            calls.push_back({zt::now(), process_cpu(), size});
            return script(static_cast<int>(calls.size()) - 1, double(size) / final_size);
        };
    }
};

// Enough work for some twenty calls on four threads: text in many 16 KiB pieces.
const size_t BUSY_PIECE = 16384;
std::vector<std::string> make_busy_files(const zt::TempDir& t) {
    std::vector<std::string> files = make_mixed_files(t, BUSY_PIECE);
    EXPECT_EQ(0, sh(t.dir, "seq 1 2000000 > long"));
    files.push_back(t.path("long"));
    return files;
}

// Pauses at the start, in the middle or twice, on one thread and on
// several: while one lasts no thread computes and nothing is written (once
// the workers have ended the pieces they held), and the archive is the one
// packed without a control.
TEST(ZipPackControl, PausesHoldEveryThreadAndLeaveTheBytesAlone) {
    zt::TempDir t;
    std::vector<std::string> files = make_busy_files(t);
    std::string plain = pack_with(files, t.path("plain.zip"), 4, BUSY_PIECE);
    ASSERT_FALSE(plain.empty());
    const int SPELL = 8;  // calls of one pause: 0.4 s
    struct Case {
        const char* name;
        int threads;
        std::vector<double> marks;  // a pause begins once this share is written
    } cases[] = {{"at the start", 4, {0}}, {"in the middle", 1, {0.5}}, {"twice", 4, {0.2, 0.6}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + ", threads " + std::to_string(c.threads));
        ScriptedControl sc;
        sc.archive = t.path("paused.zip");
        sc.final_size = double(plain.size());
        std::vector<int> spells;  // the call that began each pause
        sc.script = [&](int i, double done) {
            if (!spells.empty() && i - spells.back() < SPELL) return PackControl::PAUSE;
            if (spells.size() < c.marks.size() && done >= c.marks[spells.size()]) {
                spells.push_back(i);
                return PackControl::PAUSE;
            }
            return PackControl::RUN;
        };
        PackOptions options;
        options.threads = c.threads;
        options.piece_size = BUSY_PIECE;
        options.control = sc.control();
        ASSERT_EQ(0, zelta_zip_pack(sc.archive, &files, options));
        EXPECT_TRUE(plain == zt::read_file(sc.archive));
        ASSERT_EQ(c.marks.size(), spells.size()) << sc.calls.size() << " calls";
        for (int first : spells) {
            // From the pause's second call on the workers have ended their pieces.
            const Asked& from = sc.calls[static_cast<size_t>(first + 1)];
            const Asked& to = sc.calls[static_cast<size_t>(first + SPELL - 1)];
            EXPECT_GE(to.t - from.t, 0.05 * (SPELL - 3)) << "paused calls came too fast";
            EXPECT_LT(to.cpu - from.cpu, 0.03) << "CPU seconds used while paused";
            EXPECT_EQ(from.archive_size, to.archive_size) << "written while paused";
        }
    }
}

// Asked at least every 0.05 s while it works, also when one piece takes a
// worker far longer (one piece of 2 MB of text, over half a second), with
// one thread as with several.
TEST(ZipPackControl, AskedOftenWhateverThePieceSize) {
    zt::TempDir t;
    ASSERT_EQ(0, sh(t.dir, "seq 1000000 1250000 > text"));
    std::vector<std::string> files{t.path("text")};
    for (int threads : {1, 3}) {
        SCOPED_TRACE(threads);
        ScriptedControl sc;
        sc.archive = t.path("out.zip");
        sc.script = [](int, double) { return PackControl::RUN; };
        PackOptions options;
        options.threads = threads;
        options.piece_size = 4 << 20;
        options.control = sc.control();
        double start = zt::now();
        ASSERT_EQ(0, zelta_zip_pack(sc.archive, &files, options));
        double took = zt::now() - start;
        ASSERT_FALSE(sc.calls.empty());
        double longest = sc.calls[0].t - start;
        for (size_t i = 1; i < sc.calls.size(); i++) {
            longest = std::max(longest, sc.calls[i].t - sc.calls[i - 1].t);
        }
        EXPECT_LT(longest, 0.25) << sc.calls.size() << " calls in " << took << " s";
        EXPECT_EQ(0, sh(t.dir, "unzip -tq out.zip"));
    }
}

// A stop before the first piece, after some, during a pause or halfway, on
// one thread and on several: packing returns ERR_JOB_STOPPED without a
// message, having joined its workers, closed its files and removed the
// partial archive.
TEST(ZipPackControl, StopEndsPackingAtAnyPointAndLeavesNothing) {
    zt::TempDir t;
    std::vector<std::string> files = make_busy_files(t);
    double final_size = double(pack_with(files, t.path("whole.zip"), 4, BUSY_PIECE).size());
    ASSERT_GT(final_size, 0);
    struct Case {
        const char* name;
        // The answer to call i once `done` of the archive is written.
        std::function<PackControl(int i, double done, int& since)> script;
    } cases[] = {
        {"at once", [](int, double, int&) { return PackControl::STOP; }},
        {"after some pieces",
         [](int, double done, int&) { return done > 0 ? PackControl::STOP : PackControl::RUN; }},
        {"while paused",
         [](int i, double done, int& since) {
             if (since < 0 && done > 0) since = i;
             if (since < 0) return PackControl::RUN;
             return i - since < 3 ? PackControl::PAUSE : PackControl::STOP;
         }},
        {"halfway",
         [](int, double done, int&) { return done >= 0.5 ? PackControl::STOP : PackControl::RUN; }},
    };
    for (int threads : {1, 4}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", threads " + std::to_string(threads));
            ScriptedControl sc;
            sc.archive = t.path("stopped.zip");
            sc.final_size = final_size;
            int since = -1;
            int stopped_at = -1;
            sc.script = [&](int i, double done) {
                PackControl answer = c.script(i, done, since);
                if (answer == PackControl::STOP && stopped_at < 0) stopped_at = i;
                return answer;
            };
            PackOptions options;
            options.threads = threads;
            options.piece_size = BUSY_PIECE;
            options.control = sc.control();
            int descriptors = open_descriptors();
            int threads_before = thread_count();
            testing::internal::CaptureStdout();
            EXPECT_EQ(ERR_JOB_STOPPED, zelta_zip_pack(sc.archive, &files, options));
            EXPECT_EQ("", testing::internal::GetCapturedStdout());
            EXPECT_EQ(size_t(stopped_at + 1), sc.calls.size()) << "asked after the stop";
            EXPECT_EQ(descriptors, open_descriptors());
            // A joined thread may still be listed for a moment (under an
            // emulator, for longer).
            EXPECT_TRUE(zt::wait_for([&] { return thread_count() == threads_before; }, 2))
                << thread_count() << " threads, " << threads_before << " before";
            EXPECT_FALSE(zt::file_exists(sc.archive));
        }
    }
}

// ---------------------------------------------------------- a full disk

// A file system of `size` that the test mounts (root only) and removes.
class SmallFileSystem : public testing::Test {
   protected:
    zt::TempDir dir{"zelta-small-fs"};
    bool mounted = false;
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a tmpfs";
        if (mount("tmpfs", dir.dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=256k") != 0) {
            GTEST_SKIP() << "can't mount a tmpfs: " << strerror(errno);
        }
        mounted = true;
    }
    void TearDown() override {
        if (mounted) umount2(dir.dir.c_str(), MNT_DETACH);
    }
};

// An archive that does not fit its file system: ERR_NO_SPACE without a
// message, nothing left of it; the facade, which stands in for the kit's zip,
// says it as a write error (14).
TEST_F(SmallFileSystem, PackingOntoAFullFileSystemSaysSoAndLeavesNothing) {
    zt::TempDir t;
    ASSERT_EQ(0, sh(t.dir, "head -c 600000 /dev/urandom > random && seq 1 100 > small"));
    std::vector<std::string> files{t.path("random"), t.path("small")};
    std::string archive = dir.path("out.zip");
    for (int threads : {1, 4}) {
        SCOPED_TRACE(threads);
        PackOptions options;
        options.threads = threads;
        options.piece_size = 65536;
        testing::internal::CaptureStdout();
        EXPECT_EQ(ERR_NO_SPACE, zelta_zip_pack(archive, &files, options));
        EXPECT_EQ("", testing::internal::GetCapturedStdout());
        EXPECT_FALSE(zt::file_exists(archive));
    }
    testing::internal::CaptureStdout();
    EXPECT_EQ(ZIP_EXIT_WRITE, zelta_zip(ZIP_PACK, archive, &files));
    EXPECT_EQ(
        "\nzip error: write error on the archive: No space left on device (" + archive + ")\n",
        testing::internal::GetCapturedStdout());
    EXPECT_FALSE(zt::file_exists(archive));
}

}  // namespace
