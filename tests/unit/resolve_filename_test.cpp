/*
 * Exercises the resolving of a logical name through a soft-link element, in a character form and a
 * string form, and the opening of a task's input or output stream under a policy on where links
 * may lead. Two tables drive most of it: a row says what to lay on disk, the test body builds that
 * in a fresh temporary directory, makes the call, and compares the return code, the resulting name
 * and the descriptor with the row. The plain tests cover what doesn't fit a row, such as a null
 * name, two opens in succession or an overlong line. The tests share no files, so they can run in
 * any order.
 */
#include "runtime/resolve_filename.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "lib/error_numbers.h"
#include "lib/util.h"
#include "slot.h"

namespace {

// What is put at the logical name before the call; MISSING puts nothing there.
enum Kind { MISSING, FILE_WITH, SYMLINK_TO_SOFT_LINK, FIFO };

struct Case {
    const char* what;
    Kind kind;
    const char* content;   // of the file of that name (or of the link's target)
    // At most 1024: the test's array has only 8 spare bytes beyond that, and the byte at index len
    // is read back.
    int len;               // buffer size for the character form
    const char* expected;  // "" means: the logical name itself
};

// For a soft link to count, its element has to be complete, end tag included, on the first line;
// otherwise the logical name comes back unchanged. The value is trimmed and its entities decoded,
// so " a&amp;b " gives "a&b".
const Case cases[] = {
    {"no file of that name", MISSING, "", 1024, ""},
    {"symbolic link is used as it is", SYMLINK_TO_SOFT_LINK, "<soft_link>/elsewhere</soft_link>\n",
     1024, ""},
    {"real data file", FILE_WITH, "12 34 56\nmore data\n", 1024, ""},
    {"empty file", FILE_WITH, "", 1024, ""},
    {"element on the second line", FILE_WITH, "\n<soft_link>/real/path</soft_link>\n", 1024, ""},
    {"no end after the value", FILE_WITH, "<soft_link>/real/path\n", 1024, ""},
    {"absolute soft link", FILE_WITH, "<soft_link>/real/path</soft_link>\n", 1024, "/real/path"},
    {"relative soft link", FILE_WITH, "<soft_link>../../projects/p/app_1.0</soft_link>", 1024,
     "../../projects/p/app_1.0"},
    {"whitespace and entities", FILE_WITH, "<soft_link> a&amp;b </soft_link>\n", 1024, "a&b"},
    {"element inside other text", FILE_WITH, "x <soft_link>\t/p q\t</soft_link> y\n", 1024, "/p q"},
    {"value cut to the buffer", FILE_WITH, "<soft_link>/0123456789</soft_link>\n", 8, "/012345"},
    {"a FIFO is not waited on", FIFO, "", 1024, ""},
};

// GoogleTest finds this by argument-dependent lookup; without it a failing case would be shown as
// the raw bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.what; }

class Resolve : public ::testing::TestWithParam<Case> {};

TEST_P(Resolve, BothForms) {
    const Case& c = GetParam();
    zt::TempDir dir;
    std::string logical = dir.path("job.xml");
    switch (c.kind) {
        case MISSING:
            break;
        case FILE_WITH:
            zt::write_file(logical, c.content);
            break;
        case SYMLINK_TO_SOFT_LINK:
            zt::write_file(dir.path("target"), c.content);
            // The link's target is relative and so is looked up beside the link. Its content holds
            // a valid soft link to /elsewhere, so getting the logical name back shows that the
            // element was not read through the symbolic link.
            ASSERT_EQ(0, symlink("target", logical.c_str()));
            break;
        case FIFO:
            ASSERT_EQ(0, mkfifo(logical.c_str(), 0600));
            break;
    }
    // The character form keeps one byte for the terminating zero, so a name is cut to len - 1
    // characters: with len 8, "/0123456789" becomes "/012345", which is 7 characters and the zero.
    std::string expected = *c.expected ? c.expected : logical.substr(0, c.len - 1);

    char physical[1024 + 8];
    // The fill makes a write at index len visible afterwards, and the spare bytes keep that index
    // inside the array even when len is 1024.
    memset(physical, '#', sizeof physical);
    double start = dtime();
    EXPECT_EQ(0, zelta_resolve_filename(logical.c_str(), physical, c.len));
    // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here.
    // The bound also catches a wait that ends by itself.
    EXPECT_LT(dtime() - start, 0.1);
    EXPECT_EQ(expected, physical);
    EXPECT_EQ('#', physical[c.len]);  // nothing written past the buffer

    // The string form takes no buffer size, so a row whose expected value is cut to a small buffer
    // can't be compared with it.
    if (c.len == 1024) {
        // Starting with other text shows that the result replaces the string and isn't appended to
        // it.
        std::string s = "stale";
        EXPECT_EQ(0, zelta_resolve_filename_s(logical.c_str(), s));
        EXPECT_EQ(expected, s);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Resolve, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             std::string n;
                             // Test names may hold only letters, digits and underscores, so "value
                             // cut to the buffer" turns into value_cut_to_the_buffer. Two
                             // descriptions that differ only in punctuation would give the same
                             // name, which GoogleTest rejects.
                             for (const char* p = info.param.what; *p; p++)
                                 n += isalnum(*p) ? *p : '_';
                             return n;
                         });

TEST(Resolve, NullNameGivesMinus116AndLeavesTheOutput) {
    char physical[16] = "untouched";
    EXPECT_EQ(ERR_NULL, zelta_resolve_filename(nullptr, physical, sizeof physical));
    EXPECT_STREQ("untouched", physical);
    std::string s = "untouched";
    EXPECT_EQ(ERR_NULL, zelta_resolve_filename_s(nullptr, s));
    EXPECT_EQ("untouched", s);
}

// ---- a task's stream through its logical name, in a slot a task may have
// laid traps in

// A client's layout: the slot, the project beside it, and files outside
// both that no stream may reach through the slot's links unless the job's
// own soft link names them.
struct Layout : zt::TempDir {
    // The three directories are siblings, which is what lets a relative soft link such as
    // ../project/input lead from the slot into the project.
    std::string slot = path("slot"), project = path("project"), home = path("home");
    int slot_fd = -1;
    // The directories must exist before the files and links go in. The project gets two traps, a
    // link to a directory and a link to a file: paths through them start with the project's path
    // and still end in home.
    Layout() : zt::TempDir("zelta-layout") {
        for (const std::string& d : {slot, project, home}) mkdir(d.c_str(), 0700);
        zt::write_file(home + "/secret", "secret\n");
        zt::write_file(project + "/input", "project input\n");
        symlink(home.c_str(), (project + "/to_home").c_str());
        symlink((home + "/secret").c_str(), (project + "/secret_link").c_str());
        slot_fd = open(slot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    // The descriptor belongs to the layout, so tests only borrow it; closing it themselves would
    // make this a second close.
    ~Layout() { close(slot_fd); }
    // The target is written as it stands, without escaping, so one containing & or < would be read
    // back as markup.
    void soft_link(const std::string& name, const std::string& target) const {
        zt::write_file(slot + "/" + name, "<soft_link>" + target + "</soft_link>\n");
    }
};

// Where a soft link may lead, turned by the test into the call's argument: a null pointer for
// ANYWHERE, the project's path for PROJECT, and an empty string for NOWHERE.
enum Within { ANYWHERE, PROJECT, NOWHERE };

struct StreamCase {
    const char* what;
    // A function and not fixed text, because the paths are known only once the test has made its
    // layout.
    std::function<void(const Layout&)> lay;  // fills the slot
    const char* name;                        // the stream's logical name
    bool output;
    Within within;
    int want;           // 0, ERR_FOPEN or ERR_SLOT_FILE
    const char* reads;  // for input: what the descriptor gives; for output: ""
    const char* why;    // a part of the reason when refused
};

void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.what; }

// Several refusals need more than a comparison of path prefixes: project/../home/secret begins
// with the project's path but names a file in home. The hard link case is an ordinary file by
// type, and only its link count of 2 shows that writing to it would change home/secret as well.
const std::vector<StreamCase>& stream_cases() {
    static const std::vector<StreamCase> all = {
        {"plain_file", [](const Layout& l) { zt::write_file(l.slot + "/in", "data\n"); }, "in",
         false, PROJECT, 0, "data\n", ""},
        {"missing_input", [](const Layout&) {}, "in", false, PROJECT, ERR_FOPEN, "",
         "No such file"},
        {"symlink_out_of_the_slot",
         [](const Layout& l) { symlink((l.home + "/secret").c_str(), (l.slot + "/in").c_str()); },
         "in", false, ANYWHERE, ERR_SLOT_FILE, "", "a symbolic link"},
        {"directory_on_the_way_a_symlink",
         [](const Layout& l) { symlink(l.home.c_str(), (l.slot + "/sub").c_str()); }, "sub/secret",
         false, ANYWHERE, ERR_SLOT_FILE, "", "not a directory of the slot"},
        {"fifo", [](const Layout& l) { mkfifo((l.slot + "/in").c_str(), 0600); }, "in", false,
         ANYWHERE, ERR_SLOT_FILE, "", "a FIFO"},
        {"soft_link_followed_anywhere_for_the_jobs_own",
         [](const Layout& l) { l.soft_link("in", l.home + "/secret"); }, "in", false, ANYWHERE, 0,
         "secret\n", ""},
        {"soft_link_out_of_the_project",
         [](const Layout& l) { l.soft_link("in", l.home + "/secret"); }, "in", false, PROJECT,
         ERR_SLOT_FILE, "", "outside the project directory"},
        {"soft_link_into_the_project",
         [](const Layout& l) { l.soft_link("in", l.project + "/input"); }, "in", false, PROJECT, 0,
         "project input\n", ""},
        {"relative_soft_link_into_the_project",
         [](const Layout& l) { l.soft_link("in", "../project/input"); }, "in", false, PROJECT, 0,
         "project input\n", ""},
        {"soft_link_through_a_project_link_out",
         [](const Layout& l) { l.soft_link("in", l.project + "/to_home/secret"); }, "in", false,
         PROJECT, ERR_SLOT_FILE, "", "outside the project directory"},
        {"soft_link_to_a_project_symlink_out",
         [](const Layout& l) { l.soft_link("in", l.project + "/secret_link"); }, "in", false,
         PROJECT, ERR_SLOT_FILE, "", "which is a symbolic link"},
        {"soft_link_through_dotdot_out",
         [](const Layout& l) { l.soft_link("in", l.project + "/../home/secret"); }, "in", false,
         PROJECT, ERR_SLOT_FILE, "", "outside the project directory"},
        {"soft_link_without_a_project",
         [](const Layout& l) { l.soft_link("in", l.project + "/input"); }, "in", false, NOWHERE,
         ERR_SLOT_FILE, "", "not followed without a project directory"},
        {"output_created", [](const Layout&) {}, "out", true, PROJECT, 0, "", ""},
        {"output_symlink_out_of_the_slot",
         [](const Layout& l) { symlink((l.home + "/secret").c_str(), (l.slot + "/out").c_str()); },
         "out", true, ANYWHERE, ERR_SLOT_FILE, "", "a symbolic link"},
        {"output_hard_link",
         [](const Layout& l) { link((l.home + "/secret").c_str(), (l.slot + "/out").c_str()); },
         "out", true, ANYWHERE, ERR_SLOT_FILE, "", "2 hard links"},
        {"output_soft_link_out_of_the_project",
         [](const Layout& l) { l.soft_link("out", l.home + "/secret"); }, "out", true, PROJECT,
         ERR_SLOT_FILE, "", "outside the project directory"},
        {"output_soft_link_into_the_project",
         [](const Layout& l) { l.soft_link("out", l.project + "/made"); }, "out", true, PROJECT, 0,
         "", ""},
    };
    return all;
}

class StreamOpen : public testing::TestWithParam<StreamCase> {};

TEST_P(StreamOpen, FollowsOnlyWhatThePolicyAllows) {
    const StreamCase& c = GetParam();
    Layout l;
    ASSERT_GE(l.slot_fd, 0);
    c.lay(l);
    const char* within = c.within == ANYWHERE  ? nullptr
                         : c.within == PROJECT ? l.project.c_str()
                                               : "";
    // Neither a valid descriptor nor the -1 expected on refusal, so the check below proves that
    // the call itself set it.
    int fd = -2;
    std::string physical, why;
    EXPECT_EQ(c.want,
              zelta_open_logical_file(l.slot_fd, c.name, c.output, within, fd, physical, why))
        << why;
    // The resolved name is filled in for refusals too, not just for successful opens.
    EXPECT_FALSE(physical.empty());
    if (c.want != 0) {
        EXPECT_EQ(-1, fd);
        EXPECT_NE(std::string::npos, why.find(c.why)) << why;
    } else {
        ASSERT_GE(fd, 0);
        // The descriptor must not leak into programs started later, and must behave as an ordinary
        // blocking one: if O_NONBLOCK served to open without waiting on a FIFO, it has to be
        // cleared again.
        EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
        EXPECT_FALSE(fcntl(fd, F_GETFL) & O_NONBLOCK);
        if (c.output) {
            ASSERT_EQ(3, write(fd, "ok\n", 3));
        } else {
            // Zeroed and read one byte short, so the text is always terminated for the comparison.
            char buf[64] = {};
            EXPECT_GT(read(fd, buf, sizeof buf - 1), 0);
            EXPECT_EQ(std::string(c.reads), buf);
        }
        close(fd);
    }
    // Nothing outside the slot and the project is written, whatever came.
    EXPECT_EQ("secret\n", zt::read_file(l.home + "/secret"));
}

INSTANTIATE_TEST_SUITE_P(Policy, StreamOpen, testing::ValuesIn(stream_cases()),
                         [](const testing::TestParamInfo<StreamCase>& i) {
                             // Used unchanged as the test name, so these descriptions must already
                             // be unique and free of spaces and punctuation.
                             return std::string(i.param.what);
                         });

// Where the output lands: the slot's own file, or the project's through a
// soft link; an absolute name (job.xml's own choice) as given.
TEST(StreamOpen, OutputLandsWhereItsNameSays) {
    Layout l;
    l.soft_link("out", "../project/made");
    int fd;
    std::string physical, why;
    ASSERT_EQ(
        0, zelta_open_logical_file(l.slot_fd, "out", true, l.project.c_str(), fd, physical, why));
    ASSERT_EQ(2, write(fd, "x\n", 2));
    close(fd);
    // The name reported is the soft link's own text, not an absolute path worked out from the
    // slot.
    EXPECT_EQ("../project/made", physical);
    EXPECT_EQ("x\n", zt::read_file(l.project + "/made"));

    std::string absolute = l.home + "/abs.txt";
    // The empty string forbids following soft links, yet this open succeeds outside both slot and
    // project, since the absolute path is the stream's name itself.
    ASSERT_EQ(0, zelta_open_logical_file(l.slot_fd, absolute.c_str(), true, "", fd, physical, why));
    ASSERT_EQ(2, write(fd, "y\n", 2));
    close(fd);
    ASSERT_EQ(0, zelta_open_logical_file(l.slot_fd, absolute.c_str(), true, "", fd, physical, why));
    ASSERT_EQ(2, write(fd, "z\n", 2));
    close(fd);
    EXPECT_EQ("y\nz\n", zt::read_file(absolute));  // appended, never truncated
}

// After 505 spaces only 6 of the first 511 characters are left, enough for "<soft_" but not for
// the whole start tag, so no element is found and the logical name is returned.
TEST(Resolve, OnlyTheFirst511CharactersOfTheLineCount) {
    zt::TempDir dir;
    std::string logical = dir.path("in");
    zt::write_file(logical, std::string(505, ' ') + "<soft_link>/x</soft_link>\n");
    std::string s;
    EXPECT_EQ(0, zelta_resolve_filename_s(logical.c_str(), s));
    EXPECT_EQ(logical, s);
}

}  // namespace
