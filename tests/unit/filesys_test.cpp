#include "lib/filesys.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "lib/error_numbers.h"
#include "lib/util.h"
#include "slot.h"

namespace {

TEST(ZeltaFopen, MissingFileForReadingFailsAtOnce) {
    zt::TempDir dir;
    // "r+" belongs here because it also writes but never creates the file.
    for (const char* mode : {"r", "rb", "r+"}) {
        double start = dtime();
        EXPECT_EQ(nullptr, zelta_fopen(dir.path("missing").c_str(), mode)) << mode;
        EXPECT_LT(dtime() - start, 0.1) << mode;
    }
}

TEST(ZeltaFopen, PermanentFailureForWritingFailsWithoutPausing) {
    zt::TempDir dir;
    double start = dtime();
    // A missing parent directory will not appear by waiting, so even an open for writing should
    // give up at once.
    EXPECT_EQ(nullptr, zelta_fopen(dir.path("no/such/dir").c_str(), "w"));
    EXPECT_LT(dtime() - start, 0.1);
}

TEST(ZeltaFopen, StreamsAreCloseOnExec) {
    zt::TempDir dir;
    // The order matters: "w" creates the file that "r" and "r+" need later.
    for (const char* mode : {"w", "a", "r", "r+"}) {
        FILE* f = zelta_fopen(dir.path("f").c_str(), mode);
        ASSERT_NE(nullptr, f) << mode;
        // The flag keeps the descriptor from leaking into a program started with exec.
        EXPECT_TRUE(fcntl(fileno(f), F_GETFD) & FD_CLOEXEC) << mode;
        fclose(f);
    }
}

TEST(FileTests, ExistsAndIsSymlink) {
    zt::TempDir dir;
    zt::write_file(dir.path("file"), "x");
    mkdir(dir.path("dir").c_str(), 0755);
    ASSERT_EQ(0, symlink("file", dir.path("link").c_str()));
    // The dangling link separates the two questions: the existence test follows the link and finds
    // nothing, giving 0, while the link test looks at the link itself, giving 1.
    ASSERT_EQ(0, symlink("missing", dir.path("dangling").c_str()));
    struct {
        const char* name;
        int exists, symlink;
    } cases[] = {
        {"file", 1, 0}, {"dir", 1, 0}, {"link", 1, 1}, {"dangling", 0, 1}, {"missing", 0, 0},
    };
    for (auto& c : cases) {
        EXPECT_EQ(c.exists, zelta_file_exists(dir.path(c.name).c_str())) << c.name;
        EXPECT_EQ(c.symlink, is_symlink(dir.path(c.name).c_str())) << c.name;
    }
}

// An existing path is resolved through its links; one not there yet is
// joined to the current directory, or kept when it is absolute already.
TEST(AbsolutePath, ResolvesWhatExistsAndJoinsWhatDoesNot) {
    zt::TempDir dir;
    mkdir(dir.path("real").c_str(), 0755);
    ASSERT_EQ(0, symlink("real", dir.path("link").c_str()));
    char real_dir[PATH_MAX];
    // The temporary directory may itself be reached through a link. Its resolved name is what the
    // function will return, so the expected paths are built from that.
    ASSERT_NE(nullptr, realpath(dir.path("").c_str(), real_dir));
    char cwd[PATH_MAX];
    ASSERT_NE(nullptr, getcwd(cwd, sizeof cwd));
    // The relative names below are looked up from here; the old directory is restored at the end
    // for the tests that follow.
    ASSERT_EQ(0, chdir(real_dir));
    EXPECT_EQ(std::string(real_dir) + "/real", absolute_path("link"));
    EXPECT_EQ(std::string(real_dir) + "/real", absolute_path(dir.path("link")));
    EXPECT_EQ(std::string(real_dir) + "/not/yet", absolute_path("not/yet"));
    EXPECT_EQ("/no/such/dir", absolute_path("/no/such/dir"));
    ASSERT_EQ(0, chdir(cwd));
}

TEST(ZeltaRename, ReplacesTheTarget) {
    zt::TempDir dir;
    zt::write_file(dir.path("a"), "new");
    zt::write_file(dir.path("b"), "old");
    EXPECT_EQ(0, zelta_rename(dir.path("a").c_str(), dir.path("b").c_str()));
    EXPECT_FALSE(zt::file_exists(dir.path("a")));
    EXPECT_EQ("new", zt::read_file(dir.path("b")));
}

// rename() cannot cross file systems; the mv fallback gets every name as one
// argument, untouched by any shell.
TEST(ZeltaRename, MovesAcrossFileSystemsWithAnyCharacters) {
    struct stat shm, tmp;
    // Different device numbers mean different file systems, the condition under which rename()
    // fails and the fallback is needed. With equal numbers the test would pass without reaching
    // it.
    if (stat("/dev/shm", &shm) != 0 || stat("/tmp", &tmp) != 0 || shm.st_dev == tmp.st_dev) {
        GTEST_SKIP() << "needs /dev/shm and /tmp on different file systems";
    }
    // Steers only the first temporary directory to /dev/shm; the variable is removed again before
    // the second one is made.
    setenv("TMPDIR", "/dev/shm", 1);
    zt::TempDir from;
    unsetenv("TMPDIR");
    zt::TempDir to;  // under /tmp
    // Each name would be split, altered or executed if a shell saw it unquoted or in double
    // quotes, or could be read as an option.
    const char* names[] = {"with space", "double\"quote", "semi;colon", "$(touch pwned)", "-f"};
    for (const char* name : names) {
        std::string src = from.path(name), dst = to.path(std::string(name) + " moved");
        // The content is the file's own name, so a move that mixed up two files would show.
        zt::write_file(src, name);
        EXPECT_EQ(0, zelta_rename(src.c_str(), dst.c_str())) << name;
        EXPECT_FALSE(zt::file_exists(src)) << name;
        EXPECT_EQ(name, zt::read_file(dst)) << name;
    }
    // Had a shell run the "$(touch pwned)" name, a file "pwned" would have appeared in the working
    // directory.
    EXPECT_FALSE(zt::file_exists("pwned"));
    EXPECT_FALSE(zt::file_exists(from.path("pwned")));
    // A relative name beginning with "-" is a name, not an option of mv.
    char cwd[1024];
    ASSERT_TRUE(getcwd(cwd, sizeof cwd));
    // Only a relative name can begin with "-": the "-f" above had its directory in front of it.
    ASSERT_EQ(0, chdir(from.dir.c_str()));
    zt::write_file("-n", "dash");
    int rc = zelta_rename("-n", to.path("dash").c_str());
    ASSERT_EQ(0, chdir(cwd));
    EXPECT_EQ(0, rc);
    EXPECT_EQ("dash", zt::read_file(to.path("dash")));
}

TEST(ZeltaDeleteFile, DeletesAndTreatsMissingAsDone) {
    zt::TempDir dir;
    zt::write_file(dir.path("file"), "x");
    ASSERT_EQ(0, symlink("missing", dir.path("dangling").c_str()));
    EXPECT_EQ(0, zelta_delete_file(dir.path("file").c_str()));
    EXPECT_FALSE(zt::file_exists(dir.path("file")));
    // The time covers both deletions below: finding nothing to delete must not lead to pauses and
    // retries.
    double start = dtime();
    EXPECT_EQ(0, zelta_delete_file(dir.path("missing").c_str()));
    EXPECT_EQ(0, zelta_delete_file(dir.path("dangling").c_str()));
    EXPECT_LT(dtime() - start, 0.1);
    EXPECT_TRUE(is_symlink(dir.path("dangling").c_str()));  // left in place
}

TEST(ZeltaCopy, CopiesDataOwnerAndMode) {
    zt::TempDir dir;
    std::string data;
    // The bytes repeat every 251 positions, which fits no power-of-two block size, so a lost,
    // repeated or swapped block changes the data.
    for (int i = 0; i < 200000; i++) data += static_cast<char>(i * 7 % 251);  // several blocks
    zt::write_file(dir.path("src"), data);
    chmod(dir.path("src").c_str(), 0640);
    zt::write_file(dir.path("dst"), std::string(300000, 'x'));  // longer: must be truncated
    EXPECT_EQ(0, zelta_copy(dir.path("src").c_str(), dir.path("dst").c_str()));
    EXPECT_EQ(data, zt::read_file(dir.path("dst")));
    struct stat st;
    ASSERT_EQ(0, stat(dir.path("dst").c_str(), &st));
    // The mask drops the file type bits and keeps the permission, set-id and sticky bits.
    EXPECT_EQ(0640u, st.st_mode & 07777);
}

TEST(ZeltaCopy, UncreatableTargetGivesMinus108AndNoFile) {
    zt::TempDir dir;
    zt::write_file(dir.path("src"), "data");
    mkdir(dir.path("ro").c_str(), 0555);
    mkdir(dir.path("isdir").c_str(), 0755);
    // Two ways to fail for any user: the parent directory is missing, or the target is itself a
    // directory.
    std::vector<std::string> targets = {dir.path("no/such/dir/f"), dir.path("isdir")};
    if (geteuid() != 0) targets.push_back(dir.path("ro/f"));  // root writes anywhere
    for (const std::string& dst : targets) {
        EXPECT_EQ(ERR_FOPEN, zelta_copy(dir.path("src").c_str(), dst.c_str())) << dst;
    }
    EXPECT_FALSE(zt::file_exists(dir.path("ro/f")));
    // A missing source creates no target.
    EXPECT_EQ(ERR_FOPEN, zelta_copy(dir.path("missing").c_str(), dir.path("dst").c_str()));
    // The source has to be opened before the target is created, or a failed copy would leave an
    // empty file here.
    EXPECT_FALSE(zt::file_exists(dir.path("dst")));
}

TEST(ZeltaCopy, OntoItselfKeepsTheData) {
    zt::TempDir dir;
    zt::write_file(dir.path("f"), "precious");
    ASSERT_EQ(0, symlink("f", dir.path("alias").c_str()));
    // Two names, one file: comparing the paths as text would not reveal it, and opening the target
    // with truncation would empty the source before it was read.
    EXPECT_EQ(0, zelta_copy(dir.path("f").c_str(), dir.path("alias").c_str()));
    EXPECT_EQ("precious", zt::read_file(dir.path("f")));
}

TEST(RelativeToAbsolute, PrefixesTheWorkingDirectory) {
    char cwd[1024];
    ASSERT_TRUE(getcwd(cwd, sizeof cwd));
    // The function is held to 1024 bytes; the 8 extra ones are guards that show any write beyond
    // them.
    char path[1024 + 8];
    memset(path, '#', sizeof path);
    relative_to_absolute("", path);
    // An empty relative path gives the directory alone, with no slash at its end.
    EXPECT_EQ(std::string(cwd), path);
    relative_to_absolute("a/b", path);
    EXPECT_EQ(std::string(cwd) + "/a/b", path);
    std::string huge(3000, 'n');
    relative_to_absolute(huge.c_str(), path);
    // Directory, slash and 3000 characters do not fit, so the result is cut to 1023 characters
    // plus the terminator at index 1023; indices 1024 to 1031 must still hold '#'.
    EXPECT_EQ(1023u, strlen(path));
    for (size_t i = 1024; i < sizeof path; i++) EXPECT_EQ('#', path[i]);
}

TEST(DirScan, ListsEveryNameButDotEntriesWhileDirScannerSkipsHidden) {
    zt::TempDir dir;
    for (const char* n : {".hidden", "a", "b"}) zt::write_file(dir.path(n), "");
    DirHandle d = dir_open(dir.dir.c_str());
    ASSERT_NE(nullptr, d);
    // Directory order is not fixed, so a sorted container is used; a multiset rather than a set,
    // so that a name listed twice is noticed.
    std::multiset<std::string> seen;
    char name[256];
    while (dir_scan(name, d, sizeof name) == 0) seen.insert(name);
    // Asking again after the end gives the same code again.
    EXPECT_EQ(ERR_NO_MORE_ENTRIES, dir_scan(name, d, sizeof name));
    dir_close(d);
    EXPECT_EQ((std::multiset<std::string>{".hidden", "a", "b"}), seen);

    DirScanner scanner(dir.dir);
    std::multiset<std::string> visible;
    std::string n;
    while (scanner.scan(n)) visible.insert(n);
    EXPECT_EQ((std::multiset<std::string>{"a", "b"}), visible);
}

TEST(DirScan, CutsNamesAndHandlesMissingDirectories) {
    zt::TempDir dir;
    zt::write_file(dir.path("abcdef"), "");
    DirHandle d = dir_open(dir.dir.c_str());
    char name[8];
    memset(name, '#', sizeof name);
    // Size 4 gives 3 characters and the terminator. The rest of the long name is dropped without
    // an error, and index 4 stays untouched.
    ASSERT_EQ(0, dir_scan(name, d, 4));
    EXPECT_STREQ("abc", name);
    EXPECT_EQ('#', name[4]);
    dir_close(d);
    d = dir_open(dir.dir.c_str());
    EXPECT_EQ(0, dir_scan(nullptr, d, 0));  // the name may be skipped
    dir_close(d);

    EXPECT_EQ(nullptr, dir_open(dir.path("missing").c_str()));
    // A null handle behaves like an empty directory, so a caller can scan and close without
    // checking whether the open succeeded.
    EXPECT_EQ(ERR_NO_MORE_ENTRIES, dir_scan(name, nullptr, sizeof name));
    dir_close(nullptr);
    DirScanner none(dir.path("missing"));
    std::string n;
    EXPECT_FALSE(none.scan(n));
}

// The child takes the lock, reports it through a pipe, and holds it until
// the parent closes its end of the other pipe.
TEST(FileLock, SecondProcessIsRefusedUntilTheFirstEnds) {
    zt::TempDir dir;
    std::string lockfile = dir.path("zelta_lockfile");
    int ready[2], release[2];
    ASSERT_EQ(0, pipe(ready));
    ASSERT_EQ(0, pipe(release));
    pid_t pid = fork();
    if (pid == 0) {
        close(ready[0]);
        // The child has to drop its own copy of this write end; while any copy is open, its read
        // would never see the end of the pipe.
        close(release[1]);
        FILE_LOCK lock;
        char c = lock.lock(lockfile.c_str()) == 0 ? 'y' : 'n';
        if (write(ready[1], &c, 1) != 1) _exit(2);
        if (read(release[0], &c, 1) < 0) _exit(3);  // returns at EOF
        _exit(0);
    }
    // Without this the read below would block forever if the child died before reporting.
    close(ready[1]);
    close(release[0]);
    char c = 0;
    ASSERT_EQ(1, read(ready[0], &c, 1));
    ASSERT_EQ('y', c);

    FILE_LOCK lock;
    EXPECT_EQ(ERR_FLOCK, lock.lock(lockfile.c_str()));
    EXPECT_FALSE(lock.locked);
    EXPECT_GE(lock.fd, 0);  // kept open for the next attempt
    // The last write end is gone, so the child's read returns and it exits. The wait that follows
    // must precede the next attempt, since the lock is given up only when the child ends.
    close(release[1]);
    zt::RunResult r = zt::wait_child(pid, 10);
    EXPECT_EQ(0, r.exit_code);
    EXPECT_EQ(0, lock.lock(lockfile.c_str()));
    EXPECT_TRUE(lock.locked);
    // Unlocking also closes the descriptor and removes the file, as the checks below confirm.
    EXPECT_EQ(0, lock.unlock(lockfile.c_str()));
    EXPECT_FALSE(lock.locked);
    EXPECT_EQ(-1, lock.fd);
    EXPECT_FALSE(zt::file_exists(lockfile));
    close(ready[0]);
}

TEST(FileLock, UnopenableFileGivesMinus121) {
    FILE_LOCK lock;
    EXPECT_EQ(ERR_OPEN, lock.lock("/nonexistent/dir/lock"));
    // A failed open leaves the object as it was, with no descriptor and no lock.
    EXPECT_EQ(-1, lock.fd);
    EXPECT_FALSE(lock.locked);
}

// A task may leave a link, a FIFO or a hard link to a file of the
// volunteer's where the lock file goes: none can hold another wrapper's
// lock, so each is removed and a lock file of the slot's own made; the file
// outside stays as it was.
TEST(FileLock, NeverLocksThroughWhatATaskLeftInItsPlace) {
    zt::TempDir dir;
    std::string outside = dir.path("outside.txt");
    struct {
        const char* name;
        std::function<int(const std::string&)> plant;
    } cases[] = {
        {"link", [&](const std::string& p) { return symlink(outside.c_str(), p.c_str()); }},
        {"dangling link",
         [&](const std::string& p) { return symlink(dir.path("none").c_str(), p.c_str()); }},
        {"FIFO", [&](const std::string& p) { return mkfifo(p.c_str(), 0644); }},
        {"hard link", [&](const std::string& p) { return link(outside.c_str(), p.c_str()); }},
    };
    char cwd[PATH_MAX];
    ASSERT_NE(nullptr, getcwd(cwd, sizeof cwd));
    ASSERT_EQ(0, chdir(dir.dir.c_str()));
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        zt::write_file(outside, "keep\n");
        ASSERT_EQ(0, c.plant(dir.path("zelta_lockfile")));
        testing::internal::CaptureStderr();
        FILE_LOCK lock;
        EXPECT_EQ(0, lock.lock("zelta_lockfile"));
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(std::string::npos, err.find("lock file zelta_lockfile is a")) << err;
        struct stat st, held;
        ASSERT_EQ(0, lstat(dir.path("zelta_lockfile").c_str(), &st));
        ASSERT_EQ(0, fstat(lock.fd, &held));
        EXPECT_TRUE(S_ISREG(st.st_mode) && st.st_nlink == 1);
        EXPECT_EQ(st.st_ino, held.st_ino);
        EXPECT_EQ("keep\n", zt::read_file(outside));
        EXPECT_FALSE(zt::file_exists(dir.path("none")));
        lock.unlock("zelta_lockfile");
    }
    // A directory of the name cannot be removed: no lock.
    ASSERT_EQ(0, mkdir("zelta_lockfile", 0755));
    FILE_LOCK lock;
    EXPECT_EQ(ERR_OPEN, lock.lock("zelta_lockfile"));
    ASSERT_EQ(0, chdir(cwd));
}

// A link a task left in place of the file or of its temporary name is
// replaced, never written through: the file it names keeps its bytes.
TEST(WriteFileAtomically, ReplacesLinksOfEitherNameWithoutWritingThrough) {
    zt::TempDir dir;
    std::string outside = dir.path("outside.txt");
    mkdir(dir.path("slot").c_str(), 0755);
    char cwd[PATH_MAX];
    ASSERT_NE(nullptr, getcwd(cwd, sizeof cwd));
    ASSERT_EQ(0, chdir(dir.path("slot").c_str()));
    for (const char* linked : {"record.txt", "record.txt.temp"}) {
        SCOPED_TRACE(linked);
        zt::write_file(outside, "keep\n");
        unlink("record.txt");
        ASSERT_EQ(0, symlink(outside.c_str(), linked));
        ASSERT_EQ(0, write_file_atomically("record.txt", "record.txt.temp", "new\n", 4));
        struct stat st;
        ASSERT_EQ(0, lstat("record.txt", &st));
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ("new\n", zt::read_file("record.txt"));
        EXPECT_FALSE(zt::file_exists("record.txt.temp"));
        EXPECT_EQ("keep\n", zt::read_file(outside));
    }
    // A relative name through a linked directory is refused; an absolute one
    // is the caller's, and its directories may be links.
    ASSERT_EQ(0, symlink(dir.dir.c_str(), "up"));
    std::string why;
    EXPECT_EQ(ERR_SLOT_FILE,
              write_file_atomically("up/outside.txt", "up/t", "new\n", 4, 0666, &why));
    EXPECT_NE(std::string::npos, why.find("a path through up")) << why;
    EXPECT_EQ("keep\n", zt::read_file(outside));
    std::string via = dir.path("slot/up/outside.txt");
    ASSERT_EQ(0, write_file_atomically(via.c_str(), (via + ".temp").c_str(), "mine\n", 5));
    EXPECT_EQ("mine\n", zt::read_file(outside));
    ASSERT_EQ(0, chdir(cwd));
}

TEST(ReadWholeFile, StopsAtItsBound) {
    zt::TempDir dir;
    zt::write_file(dir.path("f"), std::string(100, 'x'));
    std::string out;
    EXPECT_TRUE(read_whole_file(-1, dir.path("f").c_str(), out, 100));
    EXPECT_EQ(100u, out.size());
    EXPECT_FALSE(read_whole_file(-1, dir.path("f").c_str(), out, 99));
    // A device without end.
    EXPECT_FALSE(read_whole_file(-1, "/dev/zero", out, 1 << 16));
}

// The file holds the old content or the new, whole; the temporary name is
// gone afterwards; a failure leaves the old file alone, says which step
// failed and keeps errno.
TEST(WriteFileAtomically, ReplacesTheFileWholeThroughTheTemporaryName) {
    zt::TempDir dir;
    std::string path = dir.path("record.txt"), temp = dir.path("record_temp.txt");
    ASSERT_EQ(0, write_file_atomically(path.c_str(), temp.c_str(), "first\n", 6));
    // A fixed umask makes the resulting mode independent of the environment: 022 takes nothing
    // from 0640, while 077 would reduce it to 0600.
    mode_t old_mask = umask(022);
    std::string big(300000, 'b');
    EXPECT_EQ(0, write_file_atomically(path.c_str(), temp.c_str(), big.data(), big.size(), 0640));
    umask(old_mask);
    EXPECT_EQ(big, zt::read_file(path));
    EXPECT_EQ(-1, access(temp.c_str(), F_OK));
    struct stat st;
    ASSERT_EQ(0, stat(path.c_str(), &st));
    EXPECT_EQ(0640u, st.st_mode & 0777);
    // Empty content is a valid replacement and gives an empty file.
    EXPECT_EQ(0, write_file_atomically(path.c_str(), temp.c_str(), "", 0));
    EXPECT_EQ("", zt::read_file(path));
}

TEST(WriteFileAtomically, EachFailingStepHasItsCodeAndLeavesTheFile) {
    zt::TempDir dir;
    std::string path = dir.path("record.txt"), temp = dir.path("record_temp.txt");
    ASSERT_EQ(0, write_file_atomically(path.c_str(), temp.c_str(), "old\n", 4));

    // Create: the temporary name is a directory, which is refused and stays;
    // then a directory on the way that does not exist.
    ASSERT_EQ(0, mkdir(temp.c_str(), 0755));
    std::string why;
    EXPECT_EQ(ERR_SLOT_FILE,
              write_file_atomically(path.c_str(), temp.c_str(), "new\n", 4, 0666, &why));
    EXPECT_EQ("a directory", why);
    EXPECT_EQ(0, rmdir(temp.c_str()));
    errno = 0;
    std::string nowhere = dir.path("no/such/temp");
    EXPECT_EQ(ERR_FOPEN, write_file_atomically(path.c_str(), nowhere.c_str(), "new\n", 4));
    EXPECT_EQ(ENOENT, errno);

    // Rename: the target is a directory that is not empty.
    std::string busy = dir.path("busy");
    ASSERT_EQ(0, mkdir(busy.c_str(), 0755));
    zt::write_file(busy + "/x", "x");
    errno = 0;
    EXPECT_EQ(ERR_RENAME, write_file_atomically(busy.c_str(), temp.c_str(), "new\n", 4));
    EXPECT_NE(0, errno);
    EXPECT_EQ(-1, access(temp.c_str(), F_OK));

    // Write: the file size limit is below the data (in a child, where the
    // limit and the ignored SIGXFSZ stay).
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = {100, 100};
        setrlimit(RLIMIT_FSIZE, &limit);
        std::string big(1000, 'n');
        int r = write_file_atomically(path.c_str(), temp.c_str(), big.data(), big.size());
        bool ok = r == ERR_WRITE && errno == EFBIG && access(temp.c_str(), F_OK) != 0;
        _exit(ok ? 0 : 1);
    }
    int status;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ("old\n", zt::read_file(path));
}

}  // namespace
