// The wrapper's records outside the slot: what a restart relies on, kept
// where no confined task can write.
//
// Once a task has run, everything in the slot may be the task's work: a
// confined task can rewrite job.xml without <sandbox/>, or forge the family
// record to name a session of the volunteer's. So a restart takes the job
// description and the family record from a directory of the wrapper's own
// outside the slot, the anchor: below the first usable of
// $XDG_RUNTIME_DIR/zelta-wrapper, /run/user/UID/zelta-wrapper and
// /tmp/zelta-wrapper-UID (a confined task can write only its slot and
// /dev/shm; neither may hold the anchor), one directory per slot, named like
// the slot's cgroup (its last component and a digest of its real path). Both
// levels are made with mode 0700 and used only while each is a directory,
// not a link, of the wrapper's user with no rights for group or others, in a
// parent that no other user can rename it out of (its owner's or root's, and
// sticky where others may write it). Anything else is refused and the next
// candidate tried: another user may have made /tmp/zelta-wrapper-UID first.
//
// A slot's directory holds
//   job.xml             the job description as the job's first start read it
//                       (through a soft-link file: the bytes of its target)
//   job_identity.txt    the slot's path; the client's result and work-unit
//                       names at that start; the size and digest of job.xml
//   wrapper_family.txt  the family record the restart's clean-up reads (the
//                       ProcessFamily's trusted record)
// and is removed when the job ends for good; a wrapper that ends for a
// restart (quit, abort, lost client, the lock's temporary exit, a crash, a
// kill) leaves it for the next start.
//
// Which start continues the anchored job: the client writes init_data.xml
// before every start, so its names are the client's word, never a task's. A
// start whose result and work-unit names are those anchored continues the
// job; other names are a new job in a reused slot, which is anchored afresh
// (the family record the earlier job left is still ended: a wrapper wrote
// it). A start without a result name (no init data: the wrapper run by hand)
// continues whatever job is anchored for the slot, so a task cannot make a
// restart read its job.xml by deleting a file of the slot; a job really new
// there starts after the earlier one ended for good, or after its anchor
// (named in the run log) is removed by hand.
//
// Main thread only; a JobAnchor is owned by the driver's Job.
#ifndef ZELTA_WRAPPER_ANCHOR_H
#define ZELTA_WRAPPER_ANCHOR_H

#include <stddef.h>

#include <string>
#include <vector>

#include "lib/diagnostics.h"
#include "lib/slot_file.h"

constexpr const char* ANCHOR_JOB_FILENAME = "job.xml";
constexpr const char* ANCHOR_IDENTITY_FILENAME = "job_identity.txt";
constexpr const char* ANCHOR_FAMILY_FILENAME = "wrapper_family.txt";

// Which job a start is, or the anchor holds.
struct JobIdentity {
    std::string slot;         // the slot's real path
    std::string result_name;  // the init data's <result_name>; empty: none
    std::string wu_name;      // its <wu_name>
};

// True when a start named `start` continues the anchored job `anchored`
// (see above: the same names, or a start without a result name).
bool continues_job(const JobIdentity& anchored, const JobIdentity& start);

// The places tried for the anchor's base directory, in order: paths whose
// last component the wrapper makes (its parent must exist).
std::vector<std::string> anchor_candidates();

class JobAnchor {
   public:
    JobAnchor() = default;
    ~JobAnchor();
    JobAnchor(const JobAnchor&) = delete;
    JobAnchor& operator=(const JobAnchor&) = delete;

    // Opens the first usable of `candidates` and the directory of the slot at
    // `slot_path` (its real path) below it, making them where missing; the
    // directories of slots that no longer exist (and empty ones left by
    // starts that anchored nothing) are removed on the way. 0;
    // else ERR_NOT_FOUND with `why` naming each candidate and why it was
    // refused, and the anchor stays closed.
    int open(const std::vector<std::string>& candidates, const std::string& slot_path,
             std::string& why);
    bool is_open() const { return dir_fd_ >= 0; }
    // The slot's directory (absolute); empty while closed.
    const std::string& dir() const { return dir_; }
    std::string path(const char* name) const { return dir_ + "/" + name; }

    // The anchored job: 0 with its identity and job.xml's bytes; ERR_NOT_FOUND
    // when none is anchored (or job.xml is not the one its identity
    // describes: a start that ended between the two writes).
    int read_job(JobIdentity& identity, std::string& job_text) const;
    // Anchors a new job: job.xml, then its identity, each replaced whole.
    // 0, or the error of write_file_atomically with `why`.
    int write_job(const JobIdentity& identity, const std::string& job_text, std::string& why);

    // Removes the slot's directory with everything in it, and closes.
    // 0, or ERR_UNLINK (what could not be removed stays).
    int remove();
    // Removes the anchored job (its job.xml) but keeps the family record,
    // for a start that anchored a job and ends for good before it has ended
    // what the earlier run left. 0, or ERR_UNLINK.
    int drop_job();
    void close();

    // Run-log lines made while the anchor was chosen and read, before the
    // run log was open; the driver logs them once it is.
    std::vector<LogLine> start_lines;
    // This start anchored the job (a first start, or a new job in the slot).
    bool anchored_afresh = false;

   private:
    int base_fd_ = -1;
    int dir_fd_ = -1;
    std::string name_;  // of the slot's directory below the base
    std::string dir_;
};

// read_job_description (wrapper/job.h) reads the slot's job.xml and the kept copy.

// The client's names for this start from the slot's init_data.xml, read
// with the runtime's own reader; empty names when there is none, or it is
// refused or cannot be parsed (a start without names continues the anchored
// job, so a damaged file never makes a new job).
JobIdentity read_start_identity(const std::string& slot_path);

// The job description this start runs (read_job in main): with an anchor,
// the anchored copy when the start continues the job (and one line when
// the slot's job.xml differs from it), else the slot's job.xml (at
// `slot_job_path`) anchored first; without one, the slot's job.xml. Sets
// `parse_path` to the file to parse. The anchor's lines go to
// anchor.start_lines. 0; ERR_ENDS_WRAPPER after a line when the slot's
// job.xml is refused (a link, a FIFO, too large).
int choose_job_description(JobAnchor& anchor, const std::vector<std::string>& candidates,
                           const std::string& slot_job_path, std::string& parse_path);

#endif
