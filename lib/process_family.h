// The job's process family: every process that the wrapper's tasks and
// daemons have started, whatever the shape of their tree (children,
// grandchildren, double forks, setsid daemons, process-group leaders, orphans
// the wrapper has adopted as a child subreaper).
//
// Identity. A member is known by its process id together with its start time
// (clock ticks since boot, from /proc/<pid>/stat). A process id alone names
// nothing for long: once a process has been reaped its id may be given to an
// unrelated process at any moment. Where the kernel has pidfds the family
// holds one for each member from the walk that found it (checked against the
// start time and the parent once it is open) and signals through it, so no
// reuse of the id can ever be hit, not even one within the same clock tick,
// which the start time cannot tell apart. Without a pidfd no signal goes to
// an id whose start time was not checked at that moment.
//
// Discovery. The family is walked from the wrapper through the kernel's
// children lists (/proc/<pid>/task/<tid>/children), parents before children,
// so its cost grows with the job and not with the machine. Where those files
// are missing a full scan of /proc stands in.
//
// Sessions. Every task and daemon starts in a session of its own (the child
// calls setsid). Its descendants stay in it unless they call setsid
// themselves, and then they lead a new session which the walk finds and
// adds. The family's sessions are what outlives the wrapper: a guard process
// learns them as they appear and, when the wrapper dies, kills every process
// in them; the family record holds them too, so that a restarted wrapper can
// end whatever an earlier run left behind before its first task (its copy
// in the slot is the job's to read; the restart trusts only a copy where no
// task can write, the trusted record).
// A session id is its leader's process id, and the kernel never gives that id
// to a new process while the session has members; the leader's start time
// tells an old session from a new one that reuses the id after all its
// members have gone.
//
// The cgroup backend. Where the wrapper can make a cgroup of the unified
// hierarchy below its own (lib/cgroup.h), every task and daemon is started
// in it and the cgroup is the family: membership, suspend (cgroup.freeze),
// the last step of the ending (cgroup.kill) and CPU (cpu.stat) come from the
// kernel, and the guard and a restart end the cgroup named in the record.
// The walk below is what runs where no cgroup can be made.
//
// CPU. The family's CPU time is the sum, over members alive at a walk, of
// their own user and system time and that of the children they have reaped,
// plus what the wrapper's own reaps of members returned (wait4): every
// member is counted once over its whole life, whoever reaps it. Sums are read
// parents first, so a reap during a walk can make a sample short, never
// count a process twice; the figure returned never decreases.
//
// Everything here runs on the calling thread; in the wrapper, the main thread.
#ifndef ZELTA_LIB_PROCESS_FAMILY_H
#define ZELTA_LIB_PROCESS_FAMILY_H

#include <sys/types.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "lib/cgroup.h"
#include "lib/spawn.h"

// What /proc/<pid>/stat says about one process.
struct ProcStat {
    int pid = 0;
    char state = 0;  // 'R', 'S', 'D', 'T', 't', 'Z', 'X', ...
    int parent_pid = 0;
    int session = 0;
    int num_threads = 0;
    unsigned long long start_time = 0;  // clock ticks since boot
    double own_cpu = 0;                 // utime + stime, seconds
    double waited_cpu = 0;              // cutime + cstime: the children it has reaped
    double resident_bytes = 0;          // rss
};

// True when the process has ended: a zombie with no thread left. A
// thread-group leader whose main thread has ended (pthread_exit) shows Z
// while its other threads run on, and is alive.
bool process_ended(const ProcStat& st);

// Parses the text of a /proc/<pid>/stat file (the command name may hold
// spaces and parentheses: it ends at the last ')'). False when the text does
// not have that form.
bool parse_proc_stat_line(const char* text, ProcStat& st);

// Reads /proc/<pid>/stat; false when there is no such process.
bool read_proc_stat(int pid, ProcStat& st);

// True when the kernel lists children in /proc/<pid>/task/<tid>/children.
bool kernel_lists_children();

// What the family does without on this kernel, one run-log line each: no
// pidfds (before 5.3), no close_range for the guard (before 5.9), no children
// lists. Empty where the kernel has all of them.
std::vector<std::string> kernel_fallback_lines();

// A process as the family knows it.
struct ProcessIdentity {
    int pid = 0;
    unsigned long long start_time = 0;
    bool operator<(const ProcessIdentity& o) const {
        return pid != o.pid ? pid < o.pid : start_time < o.start_time;
    }
    bool operator==(const ProcessIdentity& o) const {
        return pid == o.pid && start_time == o.start_time;
    }
};

// Sends sig to the process `id` names, only if the process now holding that
// id has the same start time. Returns 0 when sent; ERR_NOT_FOUND when the
// process has gone (or the id is now another process's); ERR_INVALID_PARAM
// for an id <= 0.
int signal_identity(const ProcessIdentity& id, int sig);

// A session of the family: its id and its leader's start time (0 when the
// leader had already ended when the session was found).
struct FamilySession {
    int sid = 0;
    unsigned long long leader_start = 0;
    bool operator<(const FamilySession& o) const {
        return sid != o.sid ? sid < o.sid : leader_start < o.leader_start;
    }
    bool operator==(const FamilySession& o) const {
        return sid == o.sid && leader_start == o.leader_start;
    }
};

// A member as the record holds it: its session, and its identity.
struct RecordedMember {
    int sid = 0;
    ProcessIdentity id;
    bool operator<(const RecordedMember& o) const { return sid != o.sid ? sid < o.sid : id < o.id; }
    bool operator==(const RecordedMember& o) const { return sid == o.sid && id == o.id; }
};

// Kills with SIGKILL every process in the listed sessions (a session whose
// id now belongs to a process other than its recorded leader has gone and is
// left alone), scanning /proc again until a scan finds none alive or
// `timeout_s` has passed. Returns the number of processes signalled.
//
// With `proof` (a restart's clean-up), a session whose leader is no longer
// alive counts only when one of its processes is a recorded member: the
// kernel gives a session's id to no new process while the session has a
// member, so a live recorded member proves the session is the one recorded.
// Without it the session may be an unrelated one that took the id once the
// old one had gone: it is left alone and its id added to `left_alone`.
int kill_sessions(const std::vector<FamilySession>& sessions, double timeout_s,
                  const std::vector<RecordedMember>* proof = nullptr,
                  std::vector<int>* left_alone = nullptr);

// The resident bytes of every descendant of `root` (through the kernel's
// children lists), its family's guard left out: what a client sees of the
// job a wrapper runs.
double descendants_resident_bytes(int root);

// The family record in the slot: a boot id line, the cgroup's line when the
// family has one, one line per session and, for each session, the oldest
// members of the last walk (at most FAMILY_RECORD_MEMBERS). Reading a record
// written before the last boot gives nothing (nothing of that boot can
// still run). A relative path is a file of the slot, reached below the
// working directory through no link; an absolute one's directory part is
// the caller's (lib/slot_file.h, open_path_parent). write: through
// write_file_atomically, the temporary name PATH.temp created new, not
// flushed to the disk (a power loss leaves no process to end). read: 0;
// ERR_FOPEN when there is none; ERR_SLOT_FILE when something else has its
// name (a link, a FIFO, a device, a file with other hard links, more than
// SLOT_RECORD_MAX_BYTES), with *why (when given) saying what: nothing is read.
constexpr size_t FAMILY_RECORD_MEMBERS = 8;
struct FamilyRecord {
    std::string cgroup;  // the cgroup's directory; empty: none
    std::vector<FamilySession> sessions;
    std::vector<RecordedMember> members;
};
int write_family_record(const std::string& path, const FamilyRecord& record);
int read_family_record(const std::string& path, FamilyRecord& record, std::string* why = nullptr);

// Ends what an earlier run of the wrapper in this slot left running, from the
// record at `path`, and deletes the record: the cgroup it names when its
// name is `cgroup_name` (that of this slot; any other is left alone), then
// the processes of its sessions that are provably the earlier run's. Blocks
// until those processes are gone (at most about 5 s). Returns the number of
// processes ended; sessions left alone (see kill_sessions) are named in
// the run log.
int end_earlier_family(const std::string& path, const std::string& cgroup_name = "");

enum FamilyDiscovery {
    FAMILY_WALK,  // the kernel's children lists
    FAMILY_SCAN,  // every process of /proc, linked by parent ids
};

// One member, as the latest walk found it.
struct FamilyMember {
    ProcessIdentity id;
    int parent_pid = 0;
    int session = 0;
    char state = 0;
    double own_cpu = 0;
    double waited_cpu = 0;
    double resident_bytes = 0;
};

// What the family used over its life, from the samples cpu_seconds() takes.
struct FamilyUsage {
    double peak_cores = 0;     // CPU seconds per wall second, over a window of a few samples
    double average_cores = 0;  // over the whole time sampled
    double peak_memory = 0;    // bytes: memory.peak, else the highest sum of resident sizes
};

// Timings of ProcessFamily::end.
struct FamilyEndTimes {
    double own_wait = 10;  // for the named process alone, after its SIGTERM
    double grace = 3;      // for the rest, between their SIGTERM and SIGKILL
    double kill_wait = 5;  // after SIGKILL, for the last ones to go
};

// The family of the calling process (its root). One per process; not
// copyable. Main thread only.
class ProcessFamily {
   public:
    ProcessFamily();
    ~ProcessFamily();
    ProcessFamily(const ProcessFamily&) = delete;
    ProcessFamily& operator=(const ProcessFamily&) = delete;

    // The record file ("" keeps none, the default), in write_family_record's
    // form, written when something appears in the family (see
    // RecordFile::write for how) and never flushed to the disk.
    void set_record_path(const std::string& path) { record_path_ = path; }
    // A second record file, kept where no task of the job can write (the
    // wrapper's anchor outside the slot): written with the first and
    // removed with it, and the one a restart trusts. "" keeps none.
    void set_trusted_record_path(const std::string& path) { trusted_record_path_ = path; }
    // The discovery method; the walk by default where the kernel lists
    // children, else the scan.
    void set_discovery(FamilyDiscovery d) { discovery_ = d; }
    FamilyDiscovery discovery() const { return discovery_; }

    // Makes the family's cgroup below the root's own (named after
    // slot_dir) and tells the guard and the record of it: from now on every
    // process spawn() starts is in it. 0, or an error with the reason in
    // `why`; the family then goes on walking.
    int open_cgroup(const std::string& slot_dir, std::string& why);
    bool uses_cgroup() const { return cgroup_.is_open() && cgroup_members_; }
    const std::string& cgroup_path() const { return cgroup_.path(); }

    // Starts the plan's program as a member (in the cgroup where there is
    // one) and add_root()s it; spawn_process's result. When the kernel
    // refuses the cgroup, the run log says so once and the family walks.
    int spawn(SpawnPlan plan, pid_t& pid);

    // Sleeps `seconds` on the monotonic clock, or less: returns true at once
    // when the root `watch_pid` (0: none) has ended (it is not reaped here)
    // or a stop signal has come (lib/wakeup.h), false when the time is up.
    // The end is seen through the root's pidfd where the family holds one,
    // else through the SIGCHLD wake-up; any other wake-up (an adopted orphan
    // that ends) goes back to sleep for what is left. Without the wake-up
    // pipe and without a pidfd the sleep is plain, and the end is seen by
    // the caller's next poll.
    // While the family changes (a walk found a process the one before had
    // not), it is walked again every `step` seconds meanwhile, so that a new
    // session reaches the guard and the record sooner; a family at rest
    // costs no extra wake-up.
    bool sleep_watching(double seconds, int watch_pid = 0, double step = 0.1);

    // A child of the root that is no member (the guard, a benchmark's
    // helpers): never walked, signalled or reaped.
    void exclude(int pid) { excluded_.insert(pid); }

    // Forks the guard: a process in a session of its own that blocks on a
    // socket from the root and, when the root has gone (its end of the
    // socket closes, however it died), kills every process in the family's
    // sessions. Call it while the process has a single thread: the guard is
    // a copy of the process that runs on without exec. 0, or ERR_FORK.
    int start_guard();
    int guard_pid() const { return guard_pid_; }
    // Once the family has gone for good: the guard ends at once, and is
    // reaped (at most about 1 s). No-op without a guard.
    void stop_guard();

    // A task or daemon process the root has just forked (whose child side
    // calls setsid): it becomes a member and its session one of the
    // family's, recorded and told to the guard at once.
    void add_root(int pid);

    // Walks the family afresh. Sessions that appeared are recorded and told
    // to the guard.
    void refresh();
    const std::vector<FamilyMember>& members() const { return members_; }
    // Members of the last walk that have not ended (zombies do not count).
    size_t live_count() const;

    // Reaps, without blocking, every ended child of the root's main thread
    // (orphans are adopted by the main thread; a child of another thread is
    // no member), keeping the CPU time wait4 returns and the wait status.
    void reap();
    // True, with its wait status, once reap() has reaped pid (a root's
    // status stays available; it is never signalled again).
    bool take_status(int pid, int& status) const;

    // Sends sig to the root or member pid after checking its identity;
    // ERR_NOT_FOUND when it is not one or has gone.
    int signal(int pid, int sig);

    // SIGSTOP to every running member, pass after pass (each a fresh walk)
    // until a pass finds none running, at most about `timeout_s`. Returns the
    // number of members stopped at the end.
    int stop_all(double timeout_s = 2);
    // While stop_all's signals hold the family: SIGSTOP to the members the
    // last walk found running (one stop_all missed at its deadline, or one
    // a process started as it was being stopped). Nothing while the cgroup
    // is frozen, which holds newcomers itself. Returns how many it stopped.
    int stop_stragglers();
    // SIGCONT the same way until a pass finds no member stopped.
    int continue_all(double timeout_s = 2);

    // Ends pid (0: none) and then the rest of the family: SIGTERM and SIGCONT
    // to pid, a wait of up to own_wait for pid alone, SIGTERM and SIGCONT to
    // every other member at once (and to members that appear meanwhile),
    // after `grace` SIGKILL to whatever is still alive, until a walk finds
    // the family empty. Reaps at every pass. Returns the number of members
    // still alive when it gave up (0: the family is gone).
    int end(int pid, const FamilyEndTimes& times = FamilyEndTimes());
    // Counts of the last end(): members that got SIGTERM, and SIGKILL.
    int last_terminated() const { return last_terminated_; }
    int last_killed() const { return last_killed_; }

    // CPU seconds of the family (a fresh walk, or cpu.stat), never
    // decreasing. Each call is a sample of what the family uses.
    double cpu_seconds();
    // Resident bytes of the family at the last sample.
    double resident_bytes() const { return resident_now_; }
    FamilyUsage usage() const;

    // Deletes the record files and removes the cgroup (the family has gone).
    void remove_record();

   private:
    // A record file as write_record keeps it between writes: two files of
    // its own that trade names (see RecordFile::write). Not copyable.
    struct RecordFile {
        std::string path;
        int dir = -1;  // the directory holding it
        std::string leaf, temp_leaf;
        int current = -1;      // the file under leaf
        int spare = -1;        // the file under temp_leaf, the next one written
        bool exchange = true;  // the file system trades names (RENAME_EXCHANGE)
        RecordFile() = default;
        RecordFile(const RecordFile&) = delete;
        RecordFile& operator=(const RecordFile&) = delete;
        ~RecordFile() { close(); }
        // Replaces the file at `path` whole with text, as
        // write_family_record does; 0 or its errors.
        int write(const std::string& path, const std::string& text);
        // Lets the descriptors go (the names stay).
        void close();
    };

    void update_root();
    // Whether the root pid has ended, without reaping it (a root reaped
    // already, or no child of that id, counts as ended).
    bool root_has_ended(int pid) const;
    // The family's pidfd of the root pid, or -1.
    int root_pidfd(int pid) const;
    void walk(std::vector<FamilyMember>& out);
    void scan(std::vector<FamilyMember>& out);
    void note_sessions();
    void write_record();
    void members_from_cgroup(std::vector<FamilyMember>& out);
    void sample_usage(double cpu);
    // The cgroup's members: signalled only once their pidfd is open and
    // /proc says they are still in it.
    int signal_cgroup_members(int sig, std::set<ProcessIdentity>* once);
    void tell_guard(const FamilySession& s);
    bool tell_guard_text(const std::string& line);
    const FamilyMember* find_member(int pid) const;
    // Opens and keeps a pidfd for a process the walk found as a child of
    // `parent`; false when the process turned out not to be that one.
    bool hold_pidfd(const ProcessIdentity& id, int parent);
    int signal_member(const ProcessIdentity& id, int sig);
    // SIGSTOP to every member the last walk found neither stopped nor ended;
    // how many were signalled.
    int stop_running_members();
    // A /proc file of process pid read at every poll: its descriptor is kept
    // and read again with pread (one system call, not four). A descriptor
    // of /proc/<pid>/... stays bound to the process it was opened for and
    // fails with ESRCH once that process has been reaped, so a reused id is
    // never read through it.
    bool read_kept(const std::string& path, int pid, std::string& text);
    bool read_member_stat(int pid, ProcStat& st);
    void forget_kept(const std::set<int>& keep);

    std::string record_path_;
    std::string trusted_record_path_;
    FamilyDiscovery discovery_;
    int root_ = 0;
    int root_session_ = 0;
    std::set<int> excluded_;
    std::map<int, ProcessIdentity> roots_;  // tasks and daemons, not yet reaped
    std::map<int, int> statuses_;           // wait status of every root reaped
    std::vector<FamilyMember> members_;
    std::map<ProcessIdentity, int> pidfds_;            // a pidfd of each member, while it is one
    std::map<std::string, std::pair<int, int>> kept_;  // /proc path -> (pid, descriptor)
    size_t pidfd_limit_ = 256;
    std::set<FamilySession> sessions_;   // the family's sessions now
    std::set<FamilySession> written_;    // as the record last held them
    std::set<RecordedMember> recorded_;  // the oldest members of each session
    std::set<RecordedMember> written_members_;
    std::string written_cgroup_;
    RecordFile record_files_[2];  // the trusted record, the slot's
    bool record_written_ = false;
    double record_time_ = 0;  // when the record was last written
    Cgroup cgroup_;
    bool cgroup_members_ = false;  // members are started in the cgroup
    bool changed_ = false;         // the last walk found a member the one before had not
    double last_refresh_ = -1;
    double resident_now_ = 0;
    double peak_resident_ = 0;
    // Samples of (time, CPU) for the cores figures.
    double first_sample_time_ = -1;
    double first_sample_cpu_ = 0;
    double last_sample_time_ = -1;
    double last_sample_cpu_ = 0;
    std::vector<std::pair<double, double>> window_;
    bool last_live_ = false;
    double last_rate_ = 0;       // cores over the last interval with live members
    double busy_end_time_ = -1;  // where the family's end is taken to be (-1: it lives)
    double busy_end_cpu_ = 0;
    double peak_cores_ = 0;
    std::set<FamilySession> told_;  // what the guard has been told
    int guard_fd_ = -1;
    int guard_pid_ = 0;
    double reaped_cpu_ = 0;  // what wait4 returned for reaped members
    double peak_cpu_ = 0;
    int last_terminated_ = 0;
    int last_killed_ = 0;
};

#endif
