// A cgroup of the unified hierarchy (cgroup v2) that holds the job's
// processes: the kernel keeps every process started in it there, whatever it
// does (setsid, double forks, a main thread that has ended), so the cgroup
// is the family. cgroup.freeze stops all of it at once, forks in flight
// included; cgroup.kill ends it at once; cpu.stat counts the CPU time of
// every process that was ever in it, whoever reaped it.
//
// One cgroup per wrapper run, below the wrapper's own cgroup, named after the
// slot directory (its last component and a hash of its whole path), so that
// a restart in the same slot finds an earlier run's cgroup and no other
// slot's is ever touched. The wrapper and its guard stay outside.
//
// Creating one needs write access to the wrapper's own cgroup: root, or a
// cgroup delegated to the client's user (systemd's Delegate=yes). Where there
// is none, the family walks the kernel's children lists instead.
#ifndef ZELTA_LIB_CGROUP_H
#define ZELTA_LIB_CGROUP_H

#include <string>
#include <vector>

// The directory of the calling process's own cgroup in the unified
// hierarchy: the cgroup2 mount from /proc/self/mountinfo joined with the
// "0::" line of /proc/self/cgroup. ERR_NOT_FOUND, with the reason in `why`,
// when there is no such mount or line.
int find_own_cgroup(std::string& dir, std::string& why);
// The cgroup2 mount point alone; the same results.
int find_cgroup2_mount(std::string& mount, std::string& why);

// The name of the slot's cgroup: "zelta_" + the directory's last component
// (characters other than letters, digits, '-' and '_' become '_', at most 40)
// + "_" + 16 hex digits of a hash of the whole path.
std::string cgroup_name_for_slot(const std::string& slot_dir);

// Ends every process in the cgroup at `dir` (cgroup.kill), waits for it to be
// empty (at most `timeout_s`) and removes it. Returns the number of processes
// it held when killed (>= 0), or ERR_NOT_FOUND when there is no cgroup there.
int kill_cgroup_dir(const std::string& dir, double timeout_s);

// One cgroup made by this process. Not copyable; main thread only.
class Cgroup {
   public:
    Cgroup() = default;
    ~Cgroup();
    Cgroup(const Cgroup&) = delete;
    Cgroup& operator=(const Cgroup&) = delete;

    // Makes the cgroup `name` below `parent` (an earlier one of that name is
    // killed and removed first: it is this slot's) and opens it. 0, or
    // ERR_OPEN with the reason in `why` (the path and the system's text).
    int create(const std::string& parent, const std::string& name, std::string& why);
    bool is_open() const { return dir_fd_ >= 0; }
    const std::string& path() const { return path_; }
    // An O_DIRECTORY descriptor of the cgroup (clone3's CLONE_INTO_CGROUP).
    int dir_fd() const { return dir_fd_; }

    // Writes cgroup.freeze and waits until cgroup.events says it took hold
    // (at most `timeout_s`). 0, or ERR_WRITE when it cannot be written or
    // did not take hold in time.
    int set_frozen(bool frozen, double timeout_s);
    bool frozen() const { return frozen_; }
    // SIGKILL to every member, atomic against forks. 0 or ERR_WRITE.
    int kill_all();
    // True while a process is in the cgroup (cgroup.events: populated).
    bool populated() const;
    // The processes in it now (cgroup.procs). False when it cannot be read.
    bool processes(std::vector<int>& pids) const;
    // CPU seconds of everything that has run in it (cpu.stat usage_usec).
    bool cpu_seconds(double& seconds) const;
    // memory.peak in bytes, where the memory controller is enabled for it.
    bool memory_peak(double& bytes) const;
    // Removes the cgroup once it is empty and closes it. 0, or ERR_UNLINK
    // with the reason in `why`.
    int remove(std::string& why);

   private:
    bool read_file(const char* name, std::string& text) const;
    int write_file(const char* name, const char* text) const;

    // Read again with pread at each poll: one system call, not four.
    bool pread_file(int& fd, const char* name, std::string& text) const;

    std::string path_;
    int dir_fd_ = -1;
    mutable int cpu_stat_fd_ = -1;
    mutable int procs_fd_ = -1;
    mutable bool no_memory_peak_ = false;  // memory.peak was missing: the controller is off
    bool frozen_ = false;
};

#endif
