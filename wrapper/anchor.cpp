// The anchor: the wrapper's records outside the slot (see anchor.h).
#include "wrapper/anchor.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <memory>

#include "lib/cgroup.h"
#include "lib/error_numbers.h"
#include "lib/filesys.h"
#include "lib/slot_file.h"
#include "runtime/init_data.h"
#include "wrapper/job.h"

namespace {

// Upper limit handed to slot_read_file for the identity file: 64 << 10 is 65536 bytes. Four short
// lines are expected there, so the limit only bounds what a damaged or foreign file can make the
// wrapper read.
constexpr size_t IDENTITY_MAX_BYTES = 64 << 10;

// What the identity file says of the job.xml beside it.
struct JobDigest {
    // Byte count of job.xml, in decimal on the file's "job" line.
    unsigned long long size = 0;
    // fnv1a of the same bytes, in hexadecimal after the size.
    unsigned long long hash = 0;
};

// Xors each byte into h, then multiplies, wrapping modulo 2^64. Writing and reading must use the
// same two constants: after a change to either one, anchors already on disk fail the comparison in
// read_job and their jobs are anchored afresh.
unsigned long long fnv1a(const std::string& bytes) {
    unsigned long long h = 1469598103934665603ULL;
    // Unsigned, so that a byte such as 0xC3 enters the xor as 195 and is not sign-extended over
    // the upper bits.
    for (unsigned char c : bytes) {
        h ^= c;
        h *= 1099511628211ULL;
    }
    return h;
}

// A value on one line of the identity file: its backslashes and line breaks escaped.
std::string escaped(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out;
}

// Undoes escaped(). Scanning left to right by pairs matters: backslash, backslash, n yields a
// backslash and the letter n, not a line break. A lone backslash at the very end is kept as it is.
std::string unescaped(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] == '\\' && i + 1 < s.size()) {
            i++;
            out += s[i] == 'n' ? '\n' : s[i];
        } else {
            out += s[i];
        }
    }
    return out;
}

// Parses "key value" lines; unknown keys are skipped and the last of a repeated key wins. A
// failure of slot_read_file is returned unchanged, with id and digest untouched, because
// remove_stale tells ERR_FOPEN apart from the rest. A file that was read but lacks a slot or a
// complete job line gives ERR_NOT_FOUND.
int read_identity(int dir_fd, JobIdentity& id, JobDigest& digest) {
    std::string text, why;
    int r = slot_read_file(dir_fd, ANCHOR_IDENTITY_FILENAME, text, IDENTITY_MAX_BYTES, why);
    if (r) return r;
    id = JobIdentity();
    digest = JobDigest();
    bool has_job = false;
    size_t at = 0;
    while (at < text.size()) {
        size_t eol = text.find('\n', at);
        if (eol == std::string::npos) break;  // a line without its end was not written whole
        std::string line = text.substr(at, eol - at);
        at = eol + 1;
        size_t space = line.find(' ');
        std::string key = line.substr(0, space);
        // Only the first space separates, so values may contain spaces; a line without any space
        // is a key with an empty value.
        std::string value = space == std::string::npos ? "" : unescaped(line.substr(space + 1));
        if (key == "slot") {
            id.slot = value;
        } else if (key == "result_name") {
            id.result_name = value;
        } else if (key == "wu_name") {
            id.wu_name = value;
        } else if (key == "job") {
            // Both numbers must parse, in the formats write_job prints: size in decimal, hash in
            // hexadecimal.
            has_job = sscanf(value.c_str(), "%llu %llx", &digest.size, &digest.hash) == 2;
        }
    }
    return has_job && !id.slot.empty() ? 0 : ERR_NOT_FOUND;
}

// Compares text only, so both paths should already be free of links. The character after the
// prefix must end the path or be a slash: "/a/b" is within "/a", "/ab" is not.
bool within(const std::string& path, const std::string& dir) {
    if (dir.empty()) return false;
    if (dir == "/") return true;
    return path.compare(0, dir.size(), dir) == 0 &&
           (path.size() == dir.size() || path[dir.size()] == '/');
}

// Makes (where missing) and opens the directory `leaf` below parent_fd as
// one only the wrapper's user can use: -1 with `reason` when it is anything
// else.
int open_private_dir(int parent_fd, const char* leaf, std::string& reason) {
    // An existing directory is accepted here and judged below, since whoever made it may have
    // chosen another owner or mode.
    if (mkdirat(parent_fd, leaf, 0700) != 0 && errno != EEXIST) {
        reason = std::string("can't be made: ") + strerror(errno);
        return -1;
    }
    int fd;
    do {
        // O_NOFOLLOW refuses a link planted under this name. The checks that follow use fstat on
        // this descriptor, so what is checked is what the caller gets, even if the name is changed
        // meanwhile.
        fd = openat(parent_fd, leaf, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        int err = errno;
        struct stat st;
        // A link or a plain file in the directory's place: say what it is, which helps more than
        // the bare errno text.
        if ((err == ELOOP || err == ENOTDIR) &&
            fstatat(parent_fd, leaf, &st, AT_SYMLINK_NOFOLLOW) == 0) {
            reason = slot_file_kind(st);
        } else {
            reason = strerror(err);
        }
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        reason = strerror(errno);
    } else if (st.st_uid != geteuid()) {
        reason = "owned by uid " + std::to_string((unsigned long)st.st_uid);
    } else if (st.st_mode & 077) {
        char mode[64];
        snprintf(mode, sizeof mode, "mode %04o: group or others have rights",
                 (unsigned)(st.st_mode & 07777));
        reason = mode;
    } else {
        return fd;
    }
    ::close(fd);
    return -1;
}

// Opens the candidate base directory `candidate`: its parent must exist and
// be one no other user can rename it out of. -1 with `reason` when refused;
// `real` is its path through no link.
int open_base(const std::string& candidate, const std::string& slot, std::string& real,
              std::string& reason) {
    // "/tmp/zelta-wrapper-1000" splits into parent "/tmp" and leaf "zelta-wrapper-1000". A
    // trailing slash leaves an empty leaf and is refused. Only the leaf is ever created; the
    // parent has to exist.
    size_t slash = candidate.rfind('/');
    std::string leaf = slash == std::string::npos ? "" : candidate.substr(slash + 1);
    if (candidate.empty() || candidate[0] != '/' || leaf.empty() || leaf == "." || leaf == "..") {
        reason = "not an absolute path of a directory";
        return -1;
    }
    std::string parent = slash == 0 ? "/" : candidate.substr(0, slash);
    char resolved[PATH_MAX];
    if (!realpath(parent.c_str(), resolved)) {
        reason = parent + ": " + strerror(errno);
        return -1;
    }
    int pfd;
    do {
        pfd = ::open(resolved, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (pfd < 0 && errno == EINTR);
    if (pfd < 0) {
        reason = parent + ": " + strerror(errno);
        return -1;
    }
    struct stat st;
    int fd = -1;
    // A parent of "/" contributes nothing here, or the path would begin with two slashes and the
    // within() tests would miss.
    real = std::string(strcmp(resolved, "/") == 0 ? "" : resolved) + "/" + leaf;
    char shm[PATH_MAX];
    if (fstat(pfd, &st) != 0) {
        // Root or the wrapper's own user may own the parent; any other owner could rename the base
        // away and put another in its place.
        reason = parent + ": " + strerror(errno);
    } else if (st.st_uid != geteuid() && st.st_uid != 0) {
        reason = parent + " is owned by uid " + std::to_string((unsigned long)st.st_uid);
    } else if ((st.st_mode & 022) && !(st.st_mode & S_ISVTX)) {
        reason = parent + " is writable by others and not sticky";
    } else if (within(real, slot)) {
        reason = "inside the slot, where a confined task can write";
    } else if (within(real, "/dev/shm") || (realpath("/dev/shm", shm) && within(real, shm))) {
        reason = "in /dev/shm, where a confined task can write";
    } else {
        fd = open_private_dir(pfd, leaf.c_str(), reason);
    }
    ::close(pfd);
    return fd;
}

// Removes the files of the directory `name` below base_fd (dir_fd: that
// directory, closed here), then the directory. 0, or ERR_UNLINK.
int remove_dir(int base_fd, const std::string& name, int dir_fd) {
    int r = 0;
    // fdopendir takes over dir_fd, so closedir below closes it; only when it fails must the
    // descriptor be closed by hand.
    DIR* d = fdopendir(dir_fd);
    if (!d) {
        ::close(dir_fd);
        return ERR_UNLINK;
    }
    while (struct dirent* e = readdir(d)) {
        if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
        // Goes on after a failure, to remove as much as possible. An entry already gone counts as
        // removed. A subdirectory cannot be unlinked this way and makes the result ERR_UNLINK.
        if (unlinkat(dir_fd, e->d_name, 0) != 0 && errno != ENOENT) r = ERR_UNLINK;
    }
    closedir(d);
    if (unlinkat(base_fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) r = ERR_UNLINK;
    return r;
}

// The directories below the base of slots that are gone (the client
// removes a slot after its job, and an aborted job leaves its anchor), and
// empty ones a start made and never wrote (a job.xml it refused); an empty
// one only once it is a minute old, as another slot's start that has just
// made its own has yet to write it.
void remove_stale(int base_fd, const std::string& own) {
    // closedir closes the descriptor it was given, so the scan works on a duplicate and base_fd
    // stays open for the caller. dup does not carry close-on-exec over, hence the fcntl.
    int fd = dup(base_fd);
    if (fd < 0) return;
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    DIR* d = fdopendir(fd);
    if (!d) {
        ::close(fd);
        return;
    }
    // Names are gathered first and judged after the scan, so that removals don't change the
    // directory while it is being read.
    std::vector<std::string> names;
    while (struct dirent* e = readdir(d)) {
        if (e->d_name[0] == '.' || own == e->d_name) continue;
        names.push_back(e->d_name);
    }
    closedir(d);
    for (const std::string& name : names) {
        std::string reason;
        int dir_fd = openat(base_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (dir_fd < 0) continue;
        JobIdentity id;
        JobDigest digest;
        struct stat st;
        int r = read_identity(dir_fd, id, digest);
        // Only ENOENT proves the slot gone; with another error, such as a denied search
        // permission, the records stay. A relative slot path would be looked up from the current
        // directory, so it never counts as gone.
        if (r == 0 && id.slot[0] == '/' && stat(id.slot.c_str(), &st) != 0 && errno == ENOENT) {
            // remove_dir closes dir_fd, so the loop must skip the close at its end.
            remove_dir(base_fd, name, dir_fd);
            continue;
        }
        // Only an empty directory can be removed this way.
        if (r == ERR_FOPEN && fstat(dir_fd, &st) == 0 && time(nullptr) - st.st_mtime > 60) {
            unlinkat(base_fd, name.c_str(), AT_REMOVEDIR);
        }
        ::close(dir_fd);
    }
}

}  // namespace

// Decides whether a start belongs to the anchored job. A start without a result name
// (init_data.xml missing or not parsed) counts as a continuation, so damage to that file doesn't
// make a restart take its job from the slot. Otherwise both names must match; an anchored empty
// name does not match a start that has one.
bool continues_job(const JobIdentity& anchored, const JobIdentity& start) {
    if (start.result_name.empty()) return true;
    return start.result_name == anchored.result_name && start.wu_name == anchored.wu_name;
}

// The places to try, best first. With uid 1000 and XDG_RUNTIME_DIR set to /run/user/1000, the
// first two are the same path and it is listed once. Uses the effective uid, as the ownership
// checks do.
std::vector<std::string> anchor_candidates() {
    const std::string uid = std::to_string((unsigned long)geteuid());
    std::vector<std::string> c;
    const char* xdg = getenv("XDG_RUNTIME_DIR");
    if (xdg && xdg[0] == '/') c.push_back(std::string(xdg) + "/zelta-wrapper");
    std::string run = "/run/user/" + uid + "/zelta-wrapper";
    if (c.empty() || c[0] != run) c.push_back(run);
    c.push_back("/tmp/zelta-wrapper-" + uid);
    return c;
}

// Closes descriptors only; the files stay for the next start of the wrapper.
JobAnchor::~JobAnchor() { close(); }

// May be called repeatedly. start_lines is left alone, so the captured messages outlive a closed
// anchor.
void JobAnchor::close() {
    if (dir_fd_ >= 0) ::close(dir_fd_);
    if (base_fd_ >= 0) ::close(base_fd_);
    dir_fd_ = base_fd_ = -1;
    anchored_afresh = false;
    name_.clear();
    dir_.clear();
}

// Takes the first candidate whose base and slot directory both pass the checks, clearing leftovers
// of other slots in each base it opens. `why` collects the reason for each refusal, joined by ";
// ", and may be non-empty on success.
int JobAnchor::open(const std::vector<std::string>& candidates, const std::string& slot_path,
                    std::string& why) {
    close();
    why.clear();
    const std::string name = cgroup_name_for_slot(slot_path);
    for (const std::string& candidate : candidates) {
        std::string real, reason;
        int base = open_base(candidate, slot_path, real, reason);
        if (base < 0) {
            why += (why.empty() ? "" : "; ") + candidate + ": " + reason;
            continue;
        }
        remove_stale(base, name);
        int dir = open_private_dir(base, name.c_str(), reason);
        JobIdentity id;
        JobDigest digest;
        // The name is a digest: a slot of another path may have it too.
        if (dir >= 0 && read_identity(dir, id, digest) == 0 && id.slot != slot_path) {
            reason = "holds the records of the slot " + id.slot;
            ::close(dir);
            dir = -1;
        }
        if (dir < 0) {
            why += (why.empty() ? "" : "; ") + real + "/" + name + ": " + reason;
            ::close(base);
            continue;
        }
        base_fd_ = base;
        dir_fd_ = dir;
        name_ = name;
        dir_ = real + "/" + name;
        return 0;
    }
    if (candidates.empty()) why = "no place to try";
    return ERR_NOT_FOUND;
}

// Succeeds only when the identity and job.xml agree in size and hash. After a failed read both
// outputs are cleared, so no half of a mismatched pair gets used; on an anchor that isn't open
// they are not touched.
int JobAnchor::read_job(JobIdentity& identity, std::string& job_text) const {
    if (!is_open()) return ERR_NOT_FOUND;
    JobDigest digest;
    std::string why;
    if (read_identity(dir_fd_, identity, digest) != 0 ||
        slot_read_file(dir_fd_, ANCHOR_JOB_FILENAME, job_text, JOB_FILE_MAX_BYTES, why) != 0 ||
        job_text.size() != digest.size || fnv1a(job_text) != digest.hash) {
        identity = JobIdentity();
        job_text.clear();
        return ERR_NOT_FOUND;
    }
    return 0;
}

// If the wrapper dies between the two writes, the new job.xml stands beside the old identity,
// read_job rejects the pair, and the next start anchors the job again.
int JobAnchor::write_job(const JobIdentity& identity, const std::string& job_text,
                         std::string& why) {
    if (!is_open()) {
        why = "no anchor";
        return ERR_NOT_FOUND;
    }
    // job.xml first: an identity never describes a job.xml that was not
    // written whole, and a torn pair fails the digest.
    std::string job = path(ANCHOR_JOB_FILENAME);
    std::string refused;
    int r = write_file_atomically(job.c_str(), (job + ".temp").c_str(), job_text.data(),
                                  job_text.size(), 0600, &refused);
    if (r == 0) {
        char digest[64];
        snprintf(digest, sizeof digest, "%llu %016llx", (unsigned long long)job_text.size(),
                 fnv1a(job_text));
        std::string text = "slot " + escaped(identity.slot) + "\nresult_name " +
                           escaped(identity.result_name) + "\nwu_name " +
                           escaped(identity.wu_name) + "\njob " + digest + "\n";
        std::string id = path(ANCHOR_IDENTITY_FILENAME);
        r = write_file_atomically(id.c_str(), (id + ".temp").c_str(), text.data(), text.size(),
                                  0600, &refused);
    }
    if (r) why = r == ERR_SLOT_FILE && !refused.empty() ? refused : strerror(errno);
    return r;
}

int JobAnchor::remove() {
    if (!is_open()) return 0;
    int fd = dir_fd_;
    // remove_dir closes this descriptor; forgetting it here keeps close() from closing it twice.
    // close() must come after, as it clears name_ and closes base_fd_.
    dir_fd_ = -1;
    int r = remove_dir(base_fd_, name_, fd);
    close();
    return r;
}

// After this read_job fails, so the next start anchors whatever job.xml the slot then holds.
// Dropping twice is no error.
int JobAnchor::drop_job() {
    if (!is_open()) return 0;
    // The identity stays: it names the slot, for the removal once the slot
    // is gone, and it describes no job.xml now.
    return unlinkat(dir_fd_, ANCHOR_JOB_FILENAME, 0) != 0 && errno != ENOENT ? ERR_UNLINK : 0;
}

// Reads init_data.xml relative to the current directory, which must therefore be the slot;
// slot_path is only recorded. On any failure the names stay empty, which continues_job takes as a
// continuation.
JobIdentity read_start_identity(const std::string& slot_path) {
    JobIdentity id;
    id.slot = slot_path;
    std::string text, why;
    // The runtime reads the file again and reports what is wrong with it.
    if (slot_read_file(AT_FDCWD, "init_data.xml", text, SLOT_CLIENT_FILE_MAX_BYTES, why) != 0 ||
        text.empty()) {
        return id;
    }
    FILE* f = fmemopen(&text[0], text.size(), "r");
    if (!f) return id;
    std::unique_ptr<APP_INIT_DATA> aid(new APP_INIT_DATA);
    int r;
    {
        // Swallows what the parser logs, so that a fault isn't reported twice.
        LogCapture quiet;
        r = parse_init_data_file(f, *aid);
    }
    fclose(f);
    if (r == 0) {
        id.result_name = aid->result_name;
        id.wu_name = aid->wu_name;
    }
    return id;
}

// Settles which job.xml gets parsed. A restart of the anchored job uses the anchor's copy,
// whatever the slot now holds; a new job has the slot's copy anchored first and then parsed from
// there. Without a usable anchor, parse_path stays the slot's file and the job still runs. The
// result is 0 except for a slot file refused with ERR_SLOT_FILE, which gives ERR_ENDS_WRAPPER.
// Messages are captured and handed over in anchor.start_lines on each way out.
int choose_job_description(JobAnchor& anchor, const std::vector<std::string>& candidates,
                           const std::string& slot_job_path, std::string& parse_path) {
    parse_path = slot_job_path;
    LogCapture capture;
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof cwd)) {
        zelta_log(
            "restart records: no private directory outside the slot (the slot's path cannot be "
            "read: %s): a confined task can forge the job description and the family record a "
            "restart reads",
            strerror(errno));
        anchor.start_lines = capture.take();
        return 0;
    }
    JobIdentity start = read_start_identity(cwd);
    std::string why;
    if (anchor.open(candidates, cwd, why) != 0) {
        zelta_log(
            "restart records: no private directory outside the slot (%s): a confined task can "
            "forge the job description and the family record a restart reads",
            why.c_str());
        anchor.start_lines = capture.take();
        return 0;
    }
    zelta_log("restart records: %s (outside the slot, where no task of the job can write)",
              anchor.dir().c_str());

    JobIdentity anchored;
    std::string anchored_text, slot_text;
    bool has_job = anchor.read_job(anchored, anchored_text) == 0;
    int r = 0;
    if (has_job && continues_job(anchored, start)) {
        parse_path = anchor.path(ANCHOR_JOB_FILENAME);
        // Read only to report a difference; the outcome doesn't change parse_path or the result.
        int rs = read_job_description(slot_job_path, slot_text, why);
        if (rs == ERR_SLOT_FILE || (rs == 0 && slot_text != anchored_text)) {
            zelta_log(
                "job.xml in the slot differs from the one this job started with%s: the job runs "
                "as it started",
                rs ? (" (" + why + ", not read)").c_str() : "");
        } else if (rs) {
            zelta_log(
                "job.xml in the slot differs from the one this job started with (it cannot be "
                "read: %s): the job runs as it started",
                why.c_str());
        }
    } else {
        if (has_job) {
            zelta_log(
                "restart records: the slot's earlier job was result \"%s\", this start is "
                "result \"%s\": a new job, anchored afresh",
                anchored.result_name.c_str(), start.result_name.c_str());
        }
        // Reached for a first start, a new result in the same slot, a dropped job or a pair that
        // failed its digest.
        r = read_job_description(slot_job_path, slot_text, why);
        if (r == ERR_SLOT_FILE) {
            log_slot_damaged("job.xml", why);
            r = ERR_ENDS_WRAPPER;
        } else if (r) {
            // Missing or unreadable: the reader says so as it does without an anchor.
            r = 0;
        } else if (anchor.write_job(start, slot_text, why) != 0) {
            zelta_log(
                "restart records: no private directory outside the slot (%s cannot be written: "
                "%s): a confined task can forge the job description and the family record a "
                "restart reads",
                anchor.dir().c_str(), why.c_str());
            // A closed anchor makes later calls such as read_job and drop_job do nothing;
            // parse_path still names the slot's file.
            anchor.close();
        } else {
            anchor.anchored_afresh = true;
            // Parsing the copy just written, not the slot's file again, ensures that the job runs
            // from the same text a restart will read.
            parse_path = anchor.path(ANCHOR_JOB_FILENAME);
        }
    }
    anchor.start_lines = capture.take();
    return r;
}
