// The wrapper's own files in a slot a task may have filled with traps: every
// call against a table of hostile entries (links to a file outside, FIFOs,
// devices, hard links, directories, oversized files, paths that leave the
// slot), each time checking that nothing outside the slot changed.
#include "lib/slot_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "lib/error_numbers.h"
#include "slot.h"

namespace {

std::vector<std::string> list_dir(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (struct dirent* e = readdir(d)) {
            if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) names.push_back(e->d_name);
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

const char SECRET[] = "secret\n";

// A slot and, beside it, a directory of the volunteer's with a secret in it.
struct Layout {
    zt::TempDir top;
    std::string slot = top.path("slot");
    std::string outside = top.path("outside");
    std::string secret = outside + "/secret.txt";
    int slot_fd = -1;

    Layout() {
        mkdir(slot.c_str(), 0755);
        mkdir(outside.c_str(), 0755);
        zt::write_file(secret, SECRET);
        slot_fd = open(slot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    ~Layout() { close(slot_fd); }
    std::string in_slot(const std::string& name) const { return slot + "/" + name; }
};

enum Result { OK, REFUSED };

// What one hostile entry does to each call.
struct Hostile {
    const char* name;
    // Makes the entry in the slot; returns the name the call is given, or ""
    // when the entry cannot be made here (the case is skipped).
    std::function<std::string(const Layout&)> plant;
    Result read, read_record, append, create, lstat;
    const char* why;  // in `why` for every refused call
};

void PrintTo(const Hostile& h, std::ostream* os) { *os << h.name; }

std::vector<Hostile> hostile_entries() {
    return {
        {"link_to_a_file_outside",
         [](const Layout& l) {
             symlink(l.secret.c_str(), l.in_slot("f").c_str());
             return "f";
         },
         REFUSED, REFUSED, REFUSED, OK, OK, "a symbolic link"},
        {"dangling_link",
         [](const Layout& l) {
             symlink((l.outside + "/made_through_link").c_str(), l.in_slot("f").c_str());
             return "f";
         },
         REFUSED, REFUSED, REFUSED, OK, OK, "a symbolic link"},
        {"fifo",
         [](const Layout& l) {
             mkfifo(l.in_slot("f").c_str(), 0644);
             return "f";
         },
         REFUSED, REFUSED, REFUSED, OK, OK, "a FIFO"},
        {"device",
         [](const Layout& l) -> std::string {
             // /dev/null's numbers; mknod needs root.
             if (mknod(l.in_slot("f").c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) return "";
             return "f";
         },
         REFUSED, REFUSED, REFUSED, OK, OK, "a character device"},
        {"hard_link_to_a_file_outside",
         [](const Layout& l) {
             link(l.secret.c_str(), l.in_slot("f").c_str());
             return "f";
         },
         OK, REFUSED, REFUSED, OK, OK, "a file with 2 hard links"},
        {"directory",
         [](const Layout& l) {
             mkdir(l.in_slot("f").c_str(), 0755);
             return "f";
         },
         REFUSED, REFUSED, REFUSED, REFUSED, OK, "a directory"},
        {"oversized_file",
         [](const Layout& l) {
             zt::write_file(l.in_slot("f"), std::string(SLOT_RECORD_MAX_BYTES + 1, 'x'));
             return "f";
         },
         OK, REFUSED, OK, OK, OK, "larger than 1048576 bytes"},
        {"path_through_a_linked_directory",
         [](const Layout& l) {
             symlink(l.outside.c_str(), l.in_slot("d").c_str());
             return "d/secret.txt";
         },
         REFUSED, REFUSED, REFUSED, REFUSED, REFUSED, "a path through d"},
        {"dot_dot", [](const Layout&) { return "../outside/secret.txt"; }, REFUSED, REFUSED,
         REFUSED, REFUSED, REFUSED, "\"..\""},
        {"absolute", [](const Layout& l) { return l.secret; }, REFUSED, REFUSED, REFUSED, REFUSED,
         REFUSED, "an absolute path"},
    };
}

// Each call, with what it opened written to (where it opened for writing),
// so that a write through the entry would show outside.
struct Call {
    const char* name;
    Result Hostile::*expected;
    std::function<int(int dir, const char* name, std::string& why)> run;
};

// Writes a byte to what the call opened, and closes it: a write through the
// entry would show outside.
int written_and_closed(int r, int fd) {
    if (r == 0) {
        EXPECT_EQ(1, write(fd, "x", 1));
        close(fd);
    }
    return r;
}

const std::vector<Call>& calls() {
    static const std::vector<Call> all = {
        {"slot_open_read", &Hostile::read,
         [](int dir, const char* name, std::string& why) {
             int fd;
             int r = slot_open_read(dir, name, fd, why);
             if (r == 0) close(fd);
             return r;
         }},
        {"slot_read_file (a record: one link)", &Hostile::read_record,
         [](int dir, const char* name, std::string& why) {
             std::string out;
             int r = slot_read_file(dir, name, out, SLOT_RECORD_MAX_BYTES, why, true);
             if (r) {
                 EXPECT_EQ("", out);
             }
             return r;
         }},
        {"slot_open_append", &Hostile::append,
         [](int dir, const char* name, std::string& why) {
             int fd = -1;
             int r = slot_open_append(dir, name, 0644, fd, why);
             return written_and_closed(r, fd);
         }},
        {"slot_create_new", &Hostile::create,
         [](int dir, const char* name, std::string& why) {
             int fd = -1;
             int r = slot_create_new(dir, name, 0644, fd, why);
             written_and_closed(r, fd);
             struct stat st;
             if (r == 0 && fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
                 EXPECT_TRUE(S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_size == 1);
             } else if (r == 0) {
                 ADD_FAILURE() << "nothing of the name after the call";
             }
             return r;
         }},
        {"slot_lstat", &Hostile::lstat,
         [](int dir, const char* name, std::string& why) {
             struct stat st;
             return slot_lstat(dir, name, st, why);
         }},
    };
    return all;
}

class HostileEntry : public testing::TestWithParam<Hostile> {};

TEST_P(HostileEntry, IsRefusedOrReplacedAndNothingOutsideChanges) {
    const Hostile& h = GetParam();
    // A call that waited on the FIFO would end the test here.
    alarm(20);
    for (const Call& call : calls()) {
        SCOPED_TRACE(call.name);
        Layout l;
        std::string name = h.plant(l);
        if (name.empty()) GTEST_SKIP() << "the entry cannot be made here (not root?)";
        std::vector<std::string> outside_before = list_dir(l.outside);
        std::string why;
        int r = call.run(l.slot_fd, name.c_str(), why);
        if (h.*call.expected == OK) {
            EXPECT_EQ(0, r) << why;
        } else {
            EXPECT_EQ(ERR_SLOT_FILE, r);
            EXPECT_NE(std::string::npos, why.find(h.why)) << why;
        }
        EXPECT_EQ(SECRET, zt::read_file(l.secret));
        EXPECT_EQ(outside_before, list_dir(l.outside));
    }
    alarm(0);
}

INSTANTIATE_TEST_SUITE_P(Table, HostileEntry, testing::ValuesIn(hostile_entries()),
                         [](const testing::TestParamInfo<Hostile>& info) {
                             return std::string(info.param.name);
                         });

// The plain cases the hostile ones stand beside.
TEST(SlotFile, ReadsAppendsAndCreatesBelowTheDirectory) {
    Layout l;
    mkdir(l.in_slot("sub").c_str(), 0755);
    zt::write_file(l.in_slot("sub/r"), "record\n");
    std::string out, why;
    EXPECT_EQ(0, slot_read_file(l.slot_fd, "sub/./r", out, 7, why, true));
    EXPECT_EQ("record\n", out);
    EXPECT_EQ(ERR_SLOT_FILE, slot_read_file(l.slot_fd, "sub/r", out, 6, why));
    EXPECT_EQ(ERR_FOPEN, slot_read_file(l.slot_fd, "missing", out, 6, why));
    EXPECT_EQ(ERR_FOPEN, slot_read_file(l.slot_fd, "no/such/r", out, 6, why));

    int fd;
    ASSERT_EQ(0, slot_open_append(l.slot_fd, "sub/r", 0644, fd, why));
    EXPECT_EQ(4, write(fd, "more", 4));
    close(fd);
    EXPECT_EQ("record\nmore", zt::read_file(l.in_slot("sub/r")));
    ASSERT_EQ(0, slot_open_append(l.slot_fd, "log", 0600, fd, why));  // made when missing
    close(fd);
    EXPECT_TRUE(zt::file_exists(l.in_slot("log")));

    // A new file in place of the old one: empty, whatever the old one held.
    ASSERT_EQ(0, slot_create_new(l.slot_fd, "sub/r", 0644, fd, why));
    close(fd);
    EXPECT_EQ("", zt::read_file(l.in_slot("sub/r")));
    EXPECT_EQ(ERR_SLOT_FILE, slot_create_new(l.slot_fd, "", 0644, fd, why));
    EXPECT_EQ(ERR_SLOT_FILE, slot_create_new(l.slot_fd, "sub/", 0644, fd, why));
}

// An absolute path is the caller's own: its directories may be links; its
// leaf is still held to the rules of the call that follows.
TEST(SlotFile, PathParentOpensTheDirectoryOfAnAbsolutePathAsItStands) {
    Layout l;
    ASSERT_EQ(0, symlink(l.outside.c_str(), l.top.path("via").c_str()));
    ASSERT_EQ(0, symlink(l.secret.c_str(), (l.outside + "/leaf_link").c_str()));
    int dir, fd;
    std::string leaf, why, out;
    ASSERT_EQ(0, open_path_parent(l.top.path("via/secret.txt").c_str(), dir, leaf, why));
    EXPECT_EQ("secret.txt", leaf);
    EXPECT_EQ(0, slot_read_file(dir, leaf.c_str(), out, 100, why));
    EXPECT_EQ(SECRET, out);
    EXPECT_EQ(ERR_SLOT_FILE, slot_open_read(dir, "leaf_link", fd, why));
    close(dir);

    for (const char* bad : {"/", "/tmp/..", "/tmp/."}) {
        EXPECT_EQ(ERR_SLOT_FILE, open_path_parent(bad, dir, leaf, why)) << bad;
    }
    EXPECT_EQ(ERR_FOPEN, open_path_parent(l.top.path("none/x").c_str(), dir, leaf, why));

    // A relative path is a slot's: below the working directory, no link.
    char cwd[4096];
    ASSERT_NE(nullptr, getcwd(cwd, sizeof cwd));
    ASSERT_EQ(0, chdir(l.top.dir.c_str()));
    EXPECT_EQ(ERR_SLOT_FILE, open_path_parent("via/secret.txt", dir, leaf, why));
    ASSERT_EQ(0, open_path_parent("slot/x", dir, leaf, why));
    close(dir);
    ASSERT_EQ(0, chdir(cwd));
}

TEST(SlotFile, DamagedSlotLineNamesTheFileAndWhatWasFound) {
    testing::internal::CaptureStderr();
    log_slot_damaged("wrapper_checkpoint.txt", "a symbolic link");
    EXPECT_EQ(
        "slot damaged: wrapper_checkpoint.txt is a symbolic link; nothing is read or written "
        "through it\n",
        testing::internal::GetCapturedStderr());
}

}  // namespace
