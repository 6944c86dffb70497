/*
 * Checks where a job's restart records may be placed and which job description a start then runs,
 * using real temporary directories. The placement cases plant a candidate base, pass it to
 * JobAnchor::open, and read the return value, anchor.dir() and the why text. The record cases go
 * on from an open anchor through write_job, read_job, drop_job and remove, and open again to stand
 * for a later start. The ChooseJob cases put both halves together: choose_job_description runs
 * with a slot laid out as the client would leave it, and the file at parse_path and the logged
 * lines show what was chosen.
 */
#include "wrapper/anchor.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "in_slot.h"
#include "lib/error_numbers.h"
#include "slot.h"

namespace {

// Resolves links, so that paths can be compared as text even when $TMPDIR lies behind a symbolic
// link. A path realpath cannot resolve comes back unchanged, which is why callers resolve a
// directory that exists and append the part still to be made.
std::string real(const std::string& path) {
    char buf[PATH_MAX];
    return realpath(path.c_str(), buf) ? buf : path;
}

// Uses lstat, so a symbolic link to a directory does not count as one.
bool is_dir(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A place for candidate bases: each case plants something where a base
// would be, and a good candidate follows it.
struct Places {
    zt::TempDir root{"zelta-anchor"};
    // Only the parent "good" exists after construction; zelta-wrapper below it is left for open to
    // make. For that reason real() is applied to the root alone.
    std::string good() const { return real(root.dir) + "/good/zelta-wrapper"; }
    Places() { mkdir(root.path("good").c_str(), 0700); }
};

// One candidate that open must pass over. The reason is searched for within the why text, so it
// holds just the words that tell this refusal from the others.
struct RefusedCase {
    const char* name;
    // Plants the hostile candidate below `root` (and the slot, for one
    // case); returns its path.
    std::function<std::string(const std::string& root, const std::string& slot)> plant;
    const char* reason;  // in the why text
    // Set where planting needs a chown to another user; such a case is passed over unless the
    // effective uid is 0.
    bool needs_root;
};

const std::vector<RefusedCase> kRefused = {
    {"symbolic_link",
     [](const std::string& root, const std::string&) {
         // A link to a private directory of the right owner: still not used.
         mkdir((root + "/target").c_str(), 0700);
         symlink((root + "/target").c_str(), (root + "/zelta-wrapper").c_str());
         return root + "/zelta-wrapper";
     },
     "a symbolic link", false},
    {"regular_file",
     [](const std::string& root, const std::string&) {
         zt::write_file(root + "/zelta-wrapper", "x");
         return root + "/zelta-wrapper";
     },
     "a regular file", false},
    {"group_rights",
     [](const std::string& root, const std::string&) {
         mkdir((root + "/zelta-wrapper").c_str(), 0700);
         // The mode is set by chmod because the umask trims what mkdir is given: under umask 077,
         // mkdir with 0750 would leave 0700 and there would be nothing to refuse.
         chmod((root + "/zelta-wrapper").c_str(), 0750);
         return root + "/zelta-wrapper";
     },
     "group or others have rights", false},
    {"other_owner",
     [](const std::string& root, const std::string&) {
         // Another user made it first (in /tmp anyone can).
         mkdir((root + "/zelta-wrapper").c_str(), 0700);
         // An empty path tells the test that planting failed, and it stops there instead of trying
         // a candidate that is not hostile.
         if (chown((root + "/zelta-wrapper").c_str(), 12345, 12345) != 0) return std::string();
         return root + "/zelta-wrapper";
     },
     "owned by uid 12345", true},
    {"parent_writable_not_sticky",
     [](const std::string& root, const std::string&) {
         mkdir((root + "/open").c_str(), 0777);
         // Undoes the umask: with 022, mkdir would have left 0755, which others cannot write to.
         // The sticky bit (01000) stays off, unlike in /tmp.
         chmod((root + "/open").c_str(), 0777);
         return root + "/open/zelta-wrapper";
     },
     "writable by others and not sticky", false},
    {"missing_parent",
     [](const std::string& root, const std::string&) { return root + "/none/zelta-wrapper"; },
     "No such file", false},
    {"inside_the_slot",
     [](const std::string&, const std::string& slot) { return slot + "/zelta-wrapper"; },
     "inside the slot", false},
    {"in_dev_shm",
     [](const std::string&, const std::string&) {
         // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
         // pointer to a literal.
         char dir[] = "/dev/shm/zelta-anchor-XXXXXX";
         return mkdtemp(dir) ? std::string(dir) + "/zelta-wrapper" : std::string();
     },
     "in /dev/shm", false},
    {"relative",
     [](const std::string&, const std::string&) { return std::string("zelta-wrapper"); },
     "not an absolute path", false},
};

TEST(AnchorPlace, RefusedCandidatesAreSkippedForTheNextOne) {
    for (const RefusedCase& c : kRefused) {
        SCOPED_TRACE(c.name);
        // Moves on to the next case rather than skipping the test, so an ordinary user still runs
        // all the others.
        if (c.needs_root && geteuid() != 0) continue;
        // Made anew for each case: several of them plant the same name, zelta-wrapper, directly
        // below the root.
        Places places;
        zt::Slot slot;
        std::string bad = c.plant(real(places.root.dir), real(slot.dir));
        ASSERT_FALSE(bad.empty());
        JobAnchor anchor;
        std::string why;
        // A refusal is not an error while a later candidate works: open returns 0, yet why still
        // tells what was passed over.
        ASSERT_EQ(0, anchor.open({bad, places.good()}, real(slot.dir), why));
        // Position 0 means that the directory lies below the good base; the added slash keeps a
        // sibling whose name merely begins the same from matching.
        EXPECT_EQ(0u, anchor.dir().find(places.good() + "/")) << anchor.dir();
        EXPECT_NE(std::string::npos, why.find(c.reason)) << why;
        EXPECT_NE(std::string::npos, why.find(bad)) << why;
        // Nothing was made through what was refused.
        if (is_dir(places.root.path("target"))) {
            // Only the symbolic_link case makes "target". The listing includes dot files, so an
            // empty one means that open left no entry behind the link.
            std::string listing;
            zt::sh(places.root.path("target"), "ls -A", &listing);
            EXPECT_EQ("", listing);
        }
        // This directory lies outside the case's root, so no TempDir removes it. Cutting at the
        // last slash drops /zelta-wrapper and leaves the directory mkdtemp made; 9 is the length
        // of "/dev/shm/".
        if (bad.compare(0, 9, "/dev/shm/") == 0) zt::remove_tree(bad.substr(0, bad.rfind('/')));
    }
}

// One candidate has no parent directory and the other is inside the slot. With none left to fall
// back on, open fails, the anchor stays closed, and why must name both paths, not just the last
// one tried.
TEST(AnchorPlace, NoUsableCandidateIsAnErrorNamingEach) {
    Places places;
    zt::Slot slot;
    JobAnchor anchor;
    std::string why;
    std::string a = real(places.root.dir) + "/none/zelta-wrapper";
    std::string b = real(slot.dir) + "/zelta-wrapper";
    EXPECT_EQ(ERR_NOT_FOUND, anchor.open({a, b}, real(slot.dir), why));
    EXPECT_FALSE(anchor.is_open());
    EXPECT_NE(std::string::npos, why.find(a)) << why;
    EXPECT_NE(std::string::npos, why.find(b)) << why;
}

TEST(AnchorPlace, EachLevelIsPrivateAndASlotSubdirectoryPlantedAsALinkIsRefused) {
    Places places;
    zt::Slot slot, other;
    JobAnchor anchor;
    std::string why;
    ASSERT_EQ(0, anchor.open({places.good()}, real(slot.dir), why)) << why;
    struct stat st;
    ASSERT_EQ(0, lstat(places.good().c_str(), &st));
    // The mask 07777 takes in the set-id and sticky bits too, so the mode must be exactly 0700.
    EXPECT_EQ(0700u, st.st_mode & 07777);
    ASSERT_EQ(0, lstat(anchor.dir().c_str(), &st));
    EXPECT_EQ(0700u, st.st_mode & 07777);

    // Another slot's directory, made a link to this one's, in a second base.
    std::string second = real(places.root.dir) + "/second";
    mkdir(second.c_str(), 0700);
    mkdir((second + "/zelta-wrapper").c_str(), 0700);
    // The name of a slot's directory is derived by the code under test, so a first open is used to
    // learn it: the last component of probe.dir() is the name that the next open for the same slot
    // will look for.
    JobAnchor probe;
    ASSERT_EQ(0, probe.open({second + "/zelta-wrapper"}, real(other.dir), why));
    std::string name = probe.dir().substr(probe.dir().rfind('/') + 1);
    // Frees the name; symlink fails when its path already exists.
    probe.remove();
    // The link leads to a directory that was just seen to be private, so the refusal can only come
    // from its being a link.
    ASSERT_EQ(0, symlink(anchor.dir().c_str(), (second + "/zelta-wrapper/" + name).c_str()));
    JobAnchor refused;
    EXPECT_EQ(ERR_NOT_FOUND, refused.open({second + "/zelta-wrapper"}, real(other.dir), why));
    EXPECT_NE(std::string::npos, why.find("a symbolic link")) << why;
}

TEST(AnchorPlace, CandidatesPutTheRuntimeDirectoryFirstAndTmpLast) {
    const char* saved = getenv("XDG_RUNTIME_DIR");
    // Copied before the first setenv, which may invalidate the pointer getenv returned. After
    // that, saved is only tested for null, to tell a variable that was unset from an empty one.
    std::string keep = saved ? saved : "";
    setenv("XDG_RUNTIME_DIR", "/run/user/4242", 1);
    std::vector<std::string> c = anchor_candidates();
    std::string uid = std::to_string(geteuid());
    ASSERT_GE(c.size(), 2u);
    EXPECT_EQ("/run/user/4242/zelta-wrapper", c.front());
    EXPECT_EQ("/tmp/zelta-wrapper-" + uid, c.back());
    setenv("XDG_RUNTIME_DIR", "relative", 1);  // not a place: ignored
    c = anchor_candidates();
    // With the variable ignored, the first candidate falls back to the /run/user directory of the
    // effective uid.
    EXPECT_EQ("/run/user/" + uid + "/zelta-wrapper", c.front());
    if (saved) {
        setenv("XDG_RUNTIME_DIR", keep.c_str(), 1);
    } else {
        unsetenv("XDG_RUNTIME_DIR");
    }
}

// The name must depend on the slot alone: a restart finds its records by computing the same
// directory again, and two slots sharing a base must not meet in one.
TEST(AnchorNaming, OneDirectoryPerSlotTheSameForTheSameSlot) {
    Places places;
    zt::Slot a, b;
    JobAnchor first, again, other;
    std::string why;
    ASSERT_EQ(0, first.open({places.good()}, real(a.dir), why));
    std::string dir = first.dir();
    first.close();
    ASSERT_EQ(0, again.open({places.good()}, real(a.dir), why));
    EXPECT_EQ(dir, again.dir());
    ASSERT_EQ(0, other.open({places.good()}, real(b.dir), why));
    EXPECT_NE(dir, other.dir());
}

TEST(AnchorNaming, ADirectoryHoldingAnotherSlotsRecordsIsNotUsed) {
    Places places;
    zt::Slot slot;
    JobAnchor anchor;
    std::string why;
    ASSERT_EQ(0, anchor.open({places.good()}, real(slot.dir), why));
    // As if a second slot's path had the same digest.
    ASSERT_EQ(0, anchor.write_job({"/elsewhere/slot", "r", "w"}, "<job_desc/>", why)) << why;
    std::string dir = anchor.dir();
    anchor.close();
    EXPECT_EQ(ERR_NOT_FOUND, anchor.open({places.good()}, real(slot.dir), why));
    EXPECT_NE(std::string::npos, why.find("/elsewhere/slot")) << why;
    // Refusing the directory must not clear it: the job file in it belongs to the other slot.
    EXPECT_TRUE(zt::file_exists(dir + "/" + ANCHOR_JOB_FILENAME));
}

TEST(AnchorJob, WrittenJobReadsBackAndATornOneIsNone) {
    Places places;
    zt::Slot slot;
    JobAnchor anchor;
    std::string why;
    ASSERT_EQ(0, anchor.open({places.good()}, real(slot.dir), why));
    JobIdentity id, back;
    std::string text;
    // A directory that was opened but never written to holds no job, which is reported as not
    // found and not as an empty one.
    EXPECT_EQ(ERR_NOT_FOUND, anchor.read_job(back, text));

    id.slot = real(slot.dir);
    // A line break or a backslash in a name must come back unchanged, and must not be taken for
    // the end of a field or the start of another.
    id.result_name = "name with\nline break and \\ backslash";
    id.wu_name = "wu 1";
    std::string job = "<job_desc>\n<task><application>a</application><sandbox/></task>\n";
    ASSERT_EQ(0, anchor.write_job(id, job, why)) << why;
    ASSERT_EQ(0, anchor.read_job(back, text));
    EXPECT_EQ(id.slot, back.slot);
    EXPECT_EQ(id.result_name, back.result_name);
    EXPECT_EQ(id.wu_name, back.wu_name);
    EXPECT_EQ(job, text);
    struct stat st;
    ASSERT_EQ(0, stat(anchor.path(ANCHOR_JOB_FILENAME).c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);

    // job.xml replaced without its identity (a start that died between the
    // two writes): no job is anchored.
    zt::write_file(anchor.path(ANCHOR_JOB_FILENAME), "<job_desc/>\n");
    EXPECT_EQ(ERR_NOT_FOUND, anchor.read_job(back, text));
}

TEST(AnchorJob, RemovalTakesTheSlotsDirectoryAndDroppingTheJobKeepsTheRecord) {
    Places places;
    zt::Slot slot;
    JobAnchor anchor;
    std::string why;
    ASSERT_EQ(0, anchor.open({places.good()}, real(slot.dir), why));
    ASSERT_EQ(0, anchor.write_job({real(slot.dir), "r", "w"}, "<job_desc/>", why));
    // Stands for the record of a job's processes, which has to outlive drop_job and go only with
    // the whole directory.
    zt::write_file(anchor.path(ANCHOR_FAMILY_FILENAME), "boot -\nsession 99 1\n");

    EXPECT_EQ(0, anchor.drop_job());
    JobIdentity id;
    std::string text;
    EXPECT_EQ(ERR_NOT_FOUND, anchor.read_job(id, text));
    EXPECT_TRUE(zt::file_exists(anchor.path(ANCHOR_FAMILY_FILENAME)));

    // Kept because the anchor is closed by remove and the path is needed afterwards.
    std::string dir = anchor.dir();
    EXPECT_EQ(0, anchor.remove());
    EXPECT_FALSE(anchor.is_open());
    EXPECT_FALSE(zt::file_exists(dir));
    // The base stays, since other slots may have their directories in it.
    EXPECT_TRUE(is_dir(places.good()));
}

TEST(AnchorJob, TheDirectoryOfASlotThatIsGoneIsRemovedByTheNextOpen) {
    Places places;
    zt::Slot kept;
    JobAnchor keep;
    std::string why, gone_dir;
    ASSERT_EQ(0, keep.open({places.good()}, real(kept.dir), why));
    ASSERT_EQ(0, keep.write_job({real(kept.dir), "r", "w"}, "<job_desc/>", why));
    {
        // The slot's directory is deleted at the end of this block, while the anchor's destructor
        // leaves its own in place. What remains is a record naming a slot that no longer exists.
        zt::Slot gone;
        JobAnchor anchor;
        ASSERT_EQ(0, anchor.open({places.good()}, real(gone.dir), why));
        ASSERT_EQ(0, anchor.write_job({real(gone.dir), "r", "w"}, "<job_desc/>", why));
        gone_dir = anchor.dir();
    }
    ASSERT_TRUE(zt::file_exists(gone_dir));
    // Empty ones, made by starts that anchored nothing: an old one, and one
    // another slot's start has just made.
    std::string old_empty = places.good() + "/zelta_old_0",
                new_empty = places.good() + "/zelta_new_0";
    mkdir(old_empty.c_str(), 0700);
    mkdir(new_empty.c_str(), 0700);
    // Sets access and modification times one hour (3600 s) back. Age is the only difference
    // between the two empty directories: the fresh one may belong to a start that has not yet
    // written its job, so it must survive.
    struct timespec long_ago[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, old_empty.c_str(), long_ago, 0));
    zt::Slot slot;
    JobAnchor anchor;
    ASSERT_EQ(0, anchor.open({places.good()}, real(slot.dir), why));
    EXPECT_FALSE(zt::file_exists(gone_dir));
    EXPECT_FALSE(zt::file_exists(old_empty));
    EXPECT_TRUE(zt::file_exists(new_empty));
    // Also left by a start that is not this one, but its record names a slot that still exists.
    EXPECT_TRUE(zt::file_exists(keep.dir()));
}

// A start that gives a result name continues the job only if both names match: job_a_1 with job_b
// is another job. A start with an empty result name continues it whatever the other name says, as
// the last row shows.
TEST(AnchorIdentity, WhichStartContinuesTheAnchoredJob) {
    struct Case {
        const char* result;
        const char* wu;
        bool continues;
    };
    const JobIdentity anchored{"/slot", "job_a_1", "job_a"};
    const std::vector<Case> cases = {
        {"job_a_1", "job_a", true},  {"job_b_1", "job_b", false},  // a new job in a reused slot
        {"job_a_1", "job_b", false}, {"", "", true},               // run by hand: the anchored job
        {"", "job_b", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.result) + "/" + c.wu);
        EXPECT_EQ(c.continues, continues_job(anchored, {"/slot", c.result, c.wu}));
    }
    // An anchored job that had no name is another job than a named start's.
    EXPECT_FALSE(continues_job({"/slot", "", ""}, {"/slot", "job_a_1", "job_a"}));
}

// choose_job_description in a slot as the wrapper sees it.
struct ChooseJob : zt::InSlot {
    Places places;
    JobAnchor anchor;
    std::string parse_path;

    // Lays out the slot for one start and is called before each choice. An empty name removes
    // init_data.xml, as in a run by hand. Closing the anchor makes the next choice open it again
    // and work from what is on disk, as a new process would. The wu_name stays the same, so only
    // the result name tells jobs apart.
    void start(const std::string& result_name) {
        if (result_name.empty()) {
            unlink("init_data.xml");
        } else {
            slot.write("init_data.xml", "<app_init_data>\n<result_name>" + result_name +
                                            "</result_name>\n<wu_name>wu</wu_name>\n"
                                            "</app_init_data>\n");
        }
        anchor.close();
    }
    // The relative names here and in start() work because the fixture runs with the slot as its
    // current directory.
    int choose() { return choose_job_description(anchor, {places.good()}, "job.xml", parse_path); }
    std::string lines() const { return log_lines_text(anchor.start_lines); }
};

// The two texts differ only in the <sandbox/> element, so comparing the file at parse_path with
// them shows which description the job would run under.
const char* const kJob =
    "<job_desc>\n<task><application>a</application><sandbox/></task>\n"
    "</job_desc>\n";
const char* const kForged =
    "<job_desc>\n<task><application>a</application></task>\n"
    "</job_desc>\n";

TEST_F(ChooseJob, ARestartRunsTheAnchoredJobAndSaysTheSlotsDiffers) {
    slot.write("job.xml", kJob);
    start("job_1");
    ASSERT_EQ(0, choose());
    EXPECT_TRUE(anchor.anchored_afresh);
    // The parser is given the kept copy outside the slot, never the slot's own file, even on the
    // first start.
    EXPECT_EQ(anchor.path(ANCHOR_JOB_FILENAME), parse_path);
    EXPECT_EQ(kJob, zt::read_file(parse_path));
    EXPECT_NE(std::string::npos, lines().find("restart records: " + anchor.dir())) << lines();

    // The same job again, the slot's job.xml unchanged: no line about it.
    start("job_1");
    ASSERT_EQ(0, choose());
    EXPECT_FALSE(anchor.anchored_afresh);
    EXPECT_EQ(std::string::npos, lines().find("differs")) << lines();

    // A task rewrote it; a restart by the client, then one by hand.
    slot.write("job.xml", kForged);
    // The first name matches the anchored job; the empty one has no name to match and continues it
    // too.
    for (const char* name : {"job_1", ""}) {
        SCOPED_TRACE(name);
        start(name);
        ASSERT_EQ(0, choose());
        EXPECT_EQ(anchor.path(ANCHOR_JOB_FILENAME), parse_path);
        EXPECT_EQ(kJob, zt::read_file(parse_path));
        EXPECT_NE(std::string::npos,
                  lines().find("job.xml in the slot differs from the one this job started with: "
                               "the job runs as it started"))
            << lines();
    }

    // Replaced by a link to the volunteer's file, or by a FIFO: the kept job
    // runs, and the FIFO is not waited on.
    zt::TempDir outside;
    zt::write_file(outside.path("secret"), "secret");
    // Both symlink and mkfifo fail on an existing name, so the old job.xml has to go first.
    unlink("job.xml");
    ASSERT_EQ(0, symlink(outside.path("secret").c_str(), "job.xml"));
    start("job_1");
    ASSERT_EQ(0, choose());
    EXPECT_EQ(kJob, zt::read_file(parse_path));
    EXPECT_NE(std::string::npos, lines().find("differs from the one this job started with"))
        << lines();
    unlink("job.xml");
    // Nothing ever opens this FIFO for writing, so a plain blocking open for reading would hang
    // the start, and the test with it.
    ASSERT_EQ(0, mkfifo("job.xml", 0600));
    start("job_1");
    ASSERT_EQ(0, choose());
    EXPECT_EQ(kJob, zt::read_file(parse_path));
    EXPECT_NE(std::string::npos, lines().find("a FIFO, not read")) << lines();
}

// The counterpart of the restart case: the slot's job.xml changes in the same way, but so does the
// result name. The new text is therefore accepted and replaces the kept one, identity included.
TEST_F(ChooseJob, ANewResultNameIsANewJobAnchoredAfresh) {
    slot.write("job.xml", kJob);
    start("job_1");
    ASSERT_EQ(0, choose());
    slot.write("job.xml", kForged);
    start("job_2");
    ASSERT_EQ(0, choose());
    EXPECT_TRUE(anchor.anchored_afresh);
    EXPECT_EQ(kForged, zt::read_file(parse_path));
    EXPECT_NE(std::string::npos, lines().find("a new job")) << lines();
    JobIdentity id;
    std::string text;
    ASSERT_EQ(0, anchor.read_job(id, text));
    EXPECT_EQ("job_2", id.result_name);
}

TEST_F(ChooseJob, TheClientsLinkIsFollowedAtTheFirstStartAndNoPlaceLeavesTheSlots) {
    // The client may lay job.xml out as a symbolic link: before any task has
    // run, the slot is the client's, and the job is kept as the link gives it.
    zt::TempDir outside;
    zt::write_file(outside.path("job.xml"), kJob);
    ASSERT_EQ(0, symlink(outside.path("job.xml").c_str(), "job.xml"));
    start("job_1");
    ASSERT_EQ(0, choose());
    EXPECT_TRUE(anchor.anchored_afresh);
    EXPECT_EQ(kJob, zt::read_file(parse_path));
    // A FIFO is refused, never waited on.
    anchor.remove();
    unlink("job.xml");
    ASSERT_EQ(0, mkfifo("job.xml", 0600));
    start("job_2");
    EXPECT_EQ(ERR_ENDS_WRAPPER, choose());
    EXPECT_NE(std::string::npos, lines().find("slot damaged: job.xml is a FIFO")) << lines();

    // No usable place: the slot's job.xml, and the line that weakens the promise.
    unlink("job.xml");
    slot.write("job.xml", kJob);
    start("job_1");
    // The sole candidate is inside the slot and is refused. That is not fatal: the call returns 0,
    // the anchor stays closed and parse_path is the slot's own file, which is why the log has to
    // say what is lost.
    EXPECT_EQ(0, choose_job_description(anchor, {slot.dir + "/inside"}, "job.xml", parse_path));
    EXPECT_FALSE(anchor.is_open());
    EXPECT_EQ("job.xml", parse_path);
    EXPECT_NE(std::string::npos,
              lines().find("restart records: no private directory outside the slot ("))
        << lines();
    EXPECT_NE(std::string::npos, lines().find("a confined task can forge the job description"))
        << lines();
}

}  // namespace
