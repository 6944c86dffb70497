// The client (the simulator) killed with SIGKILL at random moments of a job
// and a new one started at once in the same slot, as a client killed and
// restarted by its host would. The killed client's wrapper lives on until it
// sees its client gone, and the new client's wrapper starts beside it: the
// slot's lock must keep the new one from reading anything of the slot before
// the old one has let go.
//
// The job unpacks an input archive of 16 MB, runs three checkpointing tasks
// and a task that copies the input, and packs 16 MB of output. Each kill is
// aimed at one moment of it: while the new wrapper waits for the lock,
// unpacking, a task, a checkpoint write of the wrapper (the moment its
// temporary file appears), packing. After each kill and at the end: no task
// that completed (an "end" line, or counted in the checkpoint) starts again,
// the checkpoint's two numbers never go back, every process of the killed
// client's wrapper ends on its own, and the completed job's archive holds
// what an uninterrupted run's does, with nothing of the job left running.
//
// Short by default (30 kills in 6 slots side by side); ZELTA_FAULT_LONG=1
// makes it 300 in 10. ZELTA_FAULT_SEED=N repeats a run; the seed is printed
// either way, with the kills by moment.
#include <dirent.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <ctime>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fault_runs.h"
#include "sim_support.h"
#include "slot.h"
#include "zip/zelta_zip.h"

namespace {

constexpr int CKPT_TASKS = 3;           // t0..t2, then the copy task
constexpr int NTASKS = CKPT_TASKS + 1;  // as the checkpoint counts them
constexpr int STEPS = 24;
constexpr int STEP_MS = 50;
constexpr int CKPT_EVERY = 4;
constexpr int MEMBERS = 4;
constexpr size_t MEMBER_BYTES = 4 << 20;
// From a client's kill to the end of every process its wrapper had: the
// client is noticed within 10 s, a task is ended within its grace period,
// and unpacking or packing under way is finished first.
constexpr double OLD_WRAPPER_ENDS_WITHIN = 45;

const char* const CHECKPOINT_TEMP = "wrapper_checkpoint_temp.txt";

// A name the unpacker writes: a member's, or the temporary one of a member
// that replaces a file.
bool unpacked_name(const std::string& name) {
    return name.rfind(".zelta_unzip.", 0) == 0 ||
           (name.size() == 7 && name.rfind("in", 0) == 0 && name.substr(3) == ".dat");
}

enum Moment { LOCK_WAIT, UNPACKING, TASK, CHECKPOINT_WRITE, PACKING, ELSEWHERE, MOMENTS };
const char* const MOMENT_NAMES[MOMENTS] = {
    "waiting for the lock", "unpacking", "a task running",
    "a checkpoint write",   "packing",   "elsewhere (the aimed moment had passed)"};

std::vector<std::string> directory_names(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    if (!d) return names;
    while (struct dirent* e = readdir(d)) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    }
    closedir(d);
    return names;
}

// in.zip as the client delivers it: MEMBERS files of random bytes.
std::string make_input_archive(unsigned seed) {
    std::mt19937 rng(seed);
    zt::TempDir dir;
    std::vector<std::string> paths;
    for (int m = 0; m < MEMBERS; m++) {
        std::string d(MEMBER_BYTES, '\0');
        for (size_t i = 0; i + 4 <= d.size(); i += 4) {
            uint32_t v = (uint32_t)rng();
            memcpy(&d[i], &v, 4);
        }
        paths.push_back(dir.path("in" + std::to_string(m) + ".dat"));
        zt::write_file(paths.back(), d);
    }
    EXPECT_EQ(0, zelta_zip(ZIP_PACK, dir.path("in.zip"), &paths));
    return zt::read_file(dir.path("in.zip"));
}

// The task that copies the input into the output, written once outside the
// slots: a script written in a slot while another thread forks could be
// held open for writing by that child, and its exec fail with ETXTBSY. It
// records its runs in runs.log as ckpt_task does, and a start after the
// checkpoint counted it completed in violations.log.
static_assert(CKPT_TASKS == 3 && MEMBERS == 4, "copy.sh names its index and the members");
const char* const COPY_TASK = R"(#!/bin/sh
echo "start copy 3 $$ 0" >> runs.log
n=$(cut -d' ' -f1 wrapper_checkpoint.txt 2>/dev/null)
if [ "${n:-0}" -gt 3 ]; then
    echo "copy $$: started although $n tasks had completed" >> violations.log
fi
[ -f out.dat ] || { cat in0.dat in1.dat in2.dat in3.dat > out.tmp && mv out.tmp out.dat; } || exit 1
echo "end copy 3 $$" >> runs.log
)";

std::string write_copy_task(const zt::TempDir& dir) {
    std::string path = dir.path("copy.sh");
    zt::write_file(path, COPY_TASK);
    chmod(path.c_str(), 0755);
    return path;
}

// What the client puts into the slot: the input archive and job.xml.
struct JobFiles {
    std::string input_archive;
    std::string copy_task;  // the path of the copy task
};

void prepare_job(const zt::Slot& slot, const JobFiles& files) {
    slot.write("in.zip", files.input_archive);
    std::string xml =
        "<job_desc>\n"
        "<unzip_input><zipfilename>in.zip</zipfilename></unzip_input>\n";
    for (int i = 0; i < CKPT_TASKS; i++) {
        std::string n = "t" + std::to_string(i);
        xml += "<task><application>" + zt::test_program("ckpt_task") +
               "</application><command_line>" + n + " " + std::to_string(i) + " " +
               std::to_string(STEPS) + " " + std::to_string(STEP_MS) + " " +
               std::to_string(CKPT_EVERY) + "</command_line><checkpoint_filename>" + n +
               ".ckpt</checkpoint_filename></task>\n";
    }
    xml += "<task><application>" + files.copy_task +
           "</application></task>\n"
           "<zip_output><zipfilename>result.zip</zipfilename>"
           "<filename>^t[0-9]\\.out$</filename><filename>^out\\.dat$</filename></zip_output>\n"
           "</job_desc>\n";
    slot.write("job.xml", xml);
}

using Members = std::map<std::string, std::string>;

// The members of an archive by name; false when it cannot be unpacked.
bool archive_members(const std::string& zip, Members& members) {
    zt::TempDir out;
    std::vector<std::string> into{out.dir};
    if (zelta_zip(ZIP_UNPACK, zip, &into) != 0) return false;
    for (const std::string& name : directory_names(out.dir)) {
        members[name] = zt::read_file(out.path(name));
    }
    return true;
}

// A live process as /proc shows it: its id and start time (an id alone may
// be reused by the time it is looked at again), its name for messages.
struct ProcessId {
    int pid = 0;
    unsigned long long start = 0;
    std::string name;
};

bool read_process(int pid, ProcessId& p) {
    std::string stat = zt::read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 2 >= stat.size()) {
        return false;
    }
    if (stat[close + 2] == 'Z') return false;
    // The state is field 3, the first after the name; the start time is field 22.
    std::istringstream rest(stat.substr(close + 2));
    std::string field;
    for (int f = 3; f < 22; f++) rest >> field;
    if (!(rest >> p.start)) return false;
    p.pid = pid;
    p.name = stat.substr(open + 1, close - open - 1);
    return true;
}

bool still_running(const ProcessId& p) {
    ProcessId now;
    return read_process(p.pid, now) && now.start == p.start;
}

// Every live process whose working directory is dir or below it.
std::vector<ProcessId> processes_in(const std::string& dir) {
    std::vector<ProcessId> out;
    for (const std::string& entry : directory_names("/proc")) {
        if (strspn(entry.c_str(), "0123456789") != entry.size()) continue;
        char cwd[4096];
        ssize_t n = readlink(("/proc/" + entry + "/cwd").c_str(), cwd, sizeof cwd - 1);
        if (n <= 0) continue;
        std::string c(cwd, (size_t)n);
        if (c != dir && c.rfind(dir + "/", 0) != 0) continue;
        ProcessId p;
        if (read_process(atoi(entry.c_str()), p)) out.push_back(p);
    }
    return out;
}

// How long each aimed moment lasts in an uninterrupted run, to spread the
// kills over it.
struct Spans {
    double unpack = 0.3;  // the first member's file to the archive's removal
    double task = 1.0;    // a checkpointing task
    double pack = 0.3;    // temp.zip's creation to result.zip
};

struct Totals {
    std::mutex lock;
    std::atomic<int> kills{0};
    int by_moment[MOMENTS] = {};
    int jobs = 0;
    int temporary_exits = 0;     // runs whose wait for the lock ran out
    int with_old_running = 0;    // kills while an earlier killed client's wrapper still ran
    double longest_old_end = 0;  // from a kill to the end of its wrapper's last process
};

// One job in one slot, its client killed again and again until it completes.
class KilledClientJob {
   public:
    KilledClientJob(const JobFiles& files, const Members& expected, const Spans& spans,
                    std::mt19937& rng, unsigned seed)
        : expected_(expected), spans_(spans), rng_(rng), seed_(seed) {
        char real[4096];
        slot_dir_ = realpath(slot_.dir.c_str(), real) ? real : slot_.dir;
        prepare_job(slot_, files);
        inotify_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (inotify_ >= 0) inotify_add_watch(inotify_, slot_.dir.c_str(), IN_CREATE | IN_MOVED_TO);
    }
    // After a failure, what still runs in the slot (the job's processes and
    // wrappers) is ended before the slot is removed under it.
    ~KilledClientJob() {
        if (inotify_ >= 0) close(inotify_);
        for (int round = 0; round < 100; round++) {
            std::vector<ProcessId> left = processes_in(slot_dir_);
            if (left.empty()) break;
            for (const ProcessId& p : left) {
                if (still_running(p)) kill(p.pid, SIGKILL);
            }
            usleep(20000);
        }
    }
    KilledClientJob(const KilledClientJob&) = delete;
    KilledClientJob& operator=(const KilledClientJob&) = delete;

    // Runs the job to its end, killing its client while totals want kills.
    // False after a failure has been reported.
    bool run(Totals& totals, int kill_target) {
        if (inotify_ < 0) return fail(std::string("inotify: ") + strerror(errno));
        for (int attempt = 0;; attempt++) {
            if (attempt >= 200) return fail("the job does not get done");
            std::vector<Moment> ahead = moments_ahead();
            bool kill_this = !ahead.empty() && totals.kills.load() < kill_target;
            Moment aim = kill_this ? ahead[rng_() % ahead.size()] : ELSEWHERE;
            // Every job unpacks once, at its first start: half the first
            // kills go there.
            if (kill_this && attempt == 0 && rng_() % 2) aim = UNPACKING;
            created();  // what earlier runs made
            pid_t sim = zt::spawn_sim(slot_, {"--timeout", "300"});
            int status = 0;
            bool ended = kill_this ? wait_for_moment(aim, sim, status) : wait_for_end(sim, status);
            if (failed_) {
                kill(sim, SIGKILL);
                waitpid(sim, nullptr, 0);
                return false;
            }
            if (!ended && !kill_this) {
                kill(sim, SIGKILL);
                waitpid(sim, nullptr, 0);
                return fail("the job did not end within 200 s");
            }
            if (ended) {
                if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
                    return fail("the client ended with wait status " + std::to_string(status));
                }
                if (slot_.exists("zelta_temporary_exit")) {
                    std::lock_guard<std::mutex> g(totals.lock);
                    totals.temporary_exits++;
                    continue;  // the client starts it again later
                }
                if (!slot_.exists("zelta_finish_called")) {
                    return fail("the wrapper ended with 0, neither finished nor to be restarted");
                }
                break;
            }
            // Where the job is, seen just before the kill: the killed
            // client's wrapper goes on until it notices.
            Moment at = where_killed(aim);
            bool old_running = any_old_running();
            kill(sim, SIGKILL);
            waitpid(sim, nullptr, 0);
            const double killed_at = zt::now();
            // What the killed client's wrapper had running; the next client
            // starts right after, at the loop's next turn.
            for (const ProcessId& p : processes_in(slot_dir_)) old_.push_back({p, killed_at});
            totals.kills++;
            {
                std::lock_guard<std::mutex> g(totals.lock);
                totals.by_moment[at]++;
                if (old_running) totals.with_old_running++;
            }
            if (!check_progress()) return false;
        }
        // The last wrapper took the lock after every earlier one had let go.
        while (!old_.empty() && !failed_) {
            watch();
            usleep(5000);
        }
        {
            std::lock_guard<std::mutex> g(totals.lock);
            totals.longest_old_end = std::max(totals.longest_old_end, longest_old_end_);
            totals.jobs++;
        }
        return check_completed();
    }

   private:
    struct OldProcess {
        ProcessId p;
        double killed_at;
    };

    bool fail(const std::string& what) {
        ADD_FAILURE() << what << "; seed " << seed_ << "; slot " << slot_.dir << "\nruns.log:\n"
                      << slot_.read("runs.log") << "stderr.txt:\n"
                      << slot_.read("stderr.txt");
        failed_ = true;
        return false;
    }

    // The moments still ahead of the job.
    std::vector<Moment> moments_ahead() {
        std::vector<Moment> m;
        // Half the time: each kill there leaves another wrapper to wait for,
        // and kills would run in chains of them.
        if (any_old_running() && rng_() % 2) m.push_back(LOCK_WAIT);
        if (slot_.exists("in.zip")) m.push_back(UNPACKING);
        int n = 0;
        double cpu = 0;
        if (!read_checkpoint(n, cpu) || n < CKPT_TASKS) {
            m.push_back(TASK);
            m.push_back(CHECKPOINT_WRITE);
        }
        if (!slot_.exists("result.zip")) m.push_back(PACKING);
        return m;
    }

    double uniform(double span) { return span * (double)(rng_() % 10000) / 10000.0; }

    // The names created in the slot since the last call.
    std::vector<std::string> created() {
        std::vector<std::string> names;
        alignas(struct inotify_event) char buf[8192];
        for (;;) {
            ssize_t n = read(inotify_, buf, sizeof buf);
            if (n <= 0) break;
            for (ssize_t at = 0; at < n;) {
                auto* e = reinterpret_cast<struct inotify_event*>(buf + at);
                if (e->len) names.push_back(e->name);
                at += (ssize_t)(sizeof(struct inotify_event) + e->len);
            }
        }
        return names;
    }

    int starts_logged() {
        int n = 0;
        for (const zt::RunLogEntry& e : zt::read_run_log(slot_)) n += e.start;
        return n;
    }

    // Waits for the aimed moment: false there, for the kill; true (with the
    // client's status) when the client ended first.
    bool wait_for_moment(Moment aim, pid_t sim, int& status) {
        const double spawned = zt::now();
        const int starts_before = starts_logged();
        double fire_at = aim == LOCK_WAIT ? spawned + uniform(0.2) : -1;
        // Past this the kill falls wherever the job is.
        const double latest = spawned + 60;
        for (;;) {
            if (waitpid(sim, &status, WNOHANG) == sim) return true;
            watch();
            if (failed_) return false;
            double t = zt::now();
            for (const std::string& name : created()) {
                if (fire_at >= 0) break;
                if (aim == UNPACKING && unpacked_name(name)) {
                    fire_at = t + uniform(spans_.unpack);
                } else if (aim == CHECKPOINT_WRITE && name == CHECKPOINT_TEMP) {
                    fire_at = t;
                } else if (aim == PACKING && name == "temp.zip") {
                    fire_at = t + uniform(spans_.pack);
                }
            }
            if (aim == TASK && fire_at < 0 && starts_logged() > starts_before) {
                fire_at = t + uniform(spans_.task);
            }
            if ((fire_at >= 0 && t >= fire_at) || t >= latest) {
                aimed_ = fire_at >= 0;
                return false;
            }
            usleep(1000);
        }
    }

    bool wait_for_end(pid_t sim, int& status) {
        const double deadline = zt::now() + 200;
        while (zt::now() < deadline) {
            if (waitpid(sim, &status, WNOHANG) == sim) return true;
            watch();
            if (failed_) return false;
            usleep(5000);
        }
        return false;
    }

    // The moment a kill falls into, by what the slot shows.
    Moment where_killed(Moment aim) {
        if (!aimed_) return any_old_running() ? LOCK_WAIT : ELSEWHERE;
        switch (aim) {
            case LOCK_WAIT:
                return any_old_running() ? LOCK_WAIT : ELSEWHERE;
            case UNPACKING:
                return slot_.exists("in.zip") ? UNPACKING : ELSEWHERE;
            case PACKING:
                return slot_.exists("temp.zip") && !slot_.exists("result.zip") ? PACKING
                                                                               : ELSEWHERE;
            case TASK: {
                std::vector<zt::RunLogEntry> log = zt::read_run_log(slot_);
                return !log.empty() && log.back().start ? TASK : ELSEWHERE;
            }
            default:
                return aim;
        }
    }

    bool read_checkpoint(int& n, double& cpu) {
        return sscanf(slot_.read("wrapper_checkpoint.txt").c_str(), "%d %lf", &n, &cpu) == 2;
    }

    bool any_old_running() {
        for (const OldProcess& o : old_) {
            if (still_running(o.p)) return true;
        }
        return false;
    }

    // At every turn of a wait: the checkpoint never goes back, and the
    // processes of killed clients' wrappers end in time.
    void watch() {
        int n;
        double cpu;
        if (read_checkpoint(n, cpu)) {
            if (n < last_n_ || cpu < last_cpu_) {
                ADD_FAILURE() << "the checkpoint went back from " << last_n_ << " " << last_cpu_
                              << " to " << n << " " << cpu << "; seed " << seed_ << "; slot "
                              << slot_.dir;
                failed_ = true;
                return;
            }
            last_n_ = std::max(last_n_, n);
            last_cpu_ = std::max(last_cpu_, cpu);
        }
        double t = zt::now();
        for (auto it = old_.begin(); it != old_.end();) {
            if (!still_running(it->p)) {
                longest_old_end_ = std::max(longest_old_end_, t - it->killed_at);
                it = old_.erase(it);
            } else if (t - it->killed_at > OLD_WRAPPER_ENDS_WITHIN) {
                ADD_FAILURE() << "process " << it->p.pid << " (" << it->p.name
                              << ") of a killed client's wrapper still runs "
                              << OLD_WRAPPER_ENDS_WITHIN << " s after the kill; seed " << seed_;
                failed_ = true;
                kill(it->p.pid, SIGKILL);
                it = old_.erase(it);
            } else {
                ++it;
            }
        }
    }

    // No task that completed started again: none after its own "end" line,
    // none that the checkpoint counted as completed (the tasks say so in
    // violations.log), none before the tasks ahead of it had ended.
    bool check_progress() {
        std::set<int> ended;
        int highest = 0;
        for (const zt::RunLogEntry& e : zt::read_run_log(slot_)) {
            if (e.start && ended.count(e.index)) {
                return fail("task " + std::to_string(e.index) + " started again (pid " +
                            std::to_string(e.pid) + ") after it had completed");
            }
            if (e.index < highest) {
                return fail("task " + std::to_string(e.index) + " ran after task " +
                            std::to_string(highest));
            }
            highest = e.index;
            if (!e.start) ended.insert(e.index);
        }
        std::string violations = slot_.read("violations.log");
        if (!violations.empty()) return fail("violations.log:\n" + violations);
        return !failed_;
    }

    bool check_completed() {
        if (!check_progress()) return false;
        // Every wrapper ended on its own: none crashed on the way.
        if (slot_.read("stderr.txt").find("Crashed executable name") != std::string::npos) {
            return fail("a wrapper crashed");
        }
        std::set<int> ended;
        for (const zt::RunLogEntry& e : zt::read_run_log(slot_)) {
            if (!e.start) ended.insert(e.index);
        }
        if (ended.size() != size_t(NTASKS)) return fail("not every task ended");
        std::string checkpoint = slot_.read("wrapper_checkpoint.txt");
        if (checkpoint.rfind(std::to_string(NTASKS) + " ", 0) != 0) {
            return fail("the last checkpoint is " + checkpoint);
        }
        if (slot_.exists("in.zip") || slot_.exists("temp.zip")) {
            return fail("in.zip or temp.zip is left in the slot");
        }
        Members got;
        if (!archive_members(slot_.path("result.zip"), got)) return fail("result.zip is damaged");
        if (got != expected_) {
            std::string names;
            for (const auto& m : got)
                names += " " + m.first + " (" + std::to_string(m.second.size()) + " bytes)";
            return fail("result.zip differs from an uninterrupted run's; it holds" + names);
        }
        // Nothing of the job runs on: no process in the slot, and the job's
        // cgroup (where it has one) empty.
        if (!zt::wait_for([&] { return processes_in(slot_dir_).empty(); }, 10)) {
            std::string left;
            for (const ProcessId& p : processes_in(slot_dir_)) {
                left += " " + std::to_string(p.pid) + " (" + p.name + ")";
            }
            return fail("processes still run in the slot:" + left);
        }
        std::string cgroup = zt::job_cgroups_of(slot_.dir);
        if (!cgroup.empty() &&
            !zt::wait_for([&] { return zt::read_file(cgroup + "/cgroup.procs").empty(); }, 10)) {
            return fail("the job's cgroup " + cgroup + " holds processes");
        }
        return !failed_;
    }

    zt::Slot slot_;
    std::string slot_dir_;  // as a process's /proc/PID/cwd shows it
    const Members& expected_;
    const Spans& spans_;
    std::mt19937& rng_;
    unsigned seed_;
    int inotify_ = -1;
    bool aimed_ = false;  // the last wait for a moment saw it come
    bool failed_ = false;
    int last_n_ = 0;
    double last_cpu_ = 0;
    double longest_old_end_ = 0;
    std::vector<OldProcess> old_;  // processes of killed clients' wrappers, not yet gone
};

// An uninterrupted run under the client: the archive it packs, and how long
// unpacking, a task and packing take.
bool reference_run(const JobFiles& files, Members& members, Spans& spans) {
    zt::Slot slot;
    prepare_job(slot, files);
    int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) return false;
    inotify_add_watch(fd, slot.dir.c_str(), IN_CREATE);
    double start = zt::now(), unzip_seen = -1, unpacked = -1, zip_seen = -1, packed = -1;
    pid_t sim = zt::spawn_sim(slot, {"--timeout", "120"});
    int status = 0;
    while (waitpid(sim, &status, WNOHANG) != sim) {
        double t = zt::now();
        alignas(struct inotify_event) char buf[8192];
        for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) {
            for (ssize_t at = 0; at < n;) {
                auto* e = reinterpret_cast<struct inotify_event*>(buf + at);
                std::string name = e->len ? e->name : "";
                if (unzip_seen < 0 && unpacked_name(name)) unzip_seen = t;
                if (zip_seen < 0 && name == "temp.zip") zip_seen = t;
                at += (ssize_t)(sizeof(struct inotify_event) + e->len);
            }
        }
        if (unzip_seen >= 0 && unpacked < 0 && !slot.exists("in.zip")) unpacked = t;
        if (zip_seen >= 0 && packed < 0 && slot.exists("result.zip")) packed = t;
        usleep(1000);
    }
    close(fd);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << slot.read("stderr.txt");
    EXPECT_TRUE(slot.exists("zelta_finish_called"));
    EXPECT_EQ("", slot.read("violations.log"));
    if (unpacked > 0) spans.unpack = unpacked - unzip_seen;
    if (packed > 0) spans.pack = packed - zip_seen;
    spans.task = STEPS * STEP_MS / 1000.0;
    printf("an uninterrupted run: %.1f s; unpacking %.2f s, a task %.2f s, packing %.2f s\n",
           zt::now() - start, spans.unpack, spans.task, spans.pack);
    EXPECT_TRUE(archive_members(slot.path("result.zip"), members));
    EXPECT_EQ(size_t(CKPT_TASKS + 1), members.size());
    return !testing::Test::HasFailure();
}

TEST(ClientKillRestart, NoCompletedTaskRunsTwiceAndTheCheckpointNeverGoesBack) {
    const bool long_run = zt::env_set("ZELTA_FAULT_LONG");
    const int kill_target = long_run ? 300 : 30;
    const int slots = long_run ? 10 : 6;
    const unsigned seed = zt::pick_seed();
    zt::TempDir programs;
    JobFiles files{make_input_archive(seed), write_copy_task(programs)};
    Members expected;
    Spans spans;
    ASSERT_TRUE(reference_run(files, expected, spans));

    Totals totals;
    const double start = zt::now();
    auto jobs_in_a_slot = [&](unsigned slot_seed) {
        std::mt19937 rng(slot_seed);
        while (totals.kills.load() < kill_target) {
            KilledClientJob job(files, expected, spans, rng, seed);
            if (!job.run(totals, kill_target)) return;
        }
    };
    std::vector<std::thread> threads;
    for (int s = 0; s < slots; s++) threads.emplace_back(jobs_in_a_slot, seed + 1 + (unsigned)s);
    for (std::thread& t : threads) t.join();

    std::string moments;
    for (int m = 0; m < MOMENTS; m++) {
        moments += std::string(m ? ", " : "") + MOMENT_NAMES[m] + " " +
                   std::to_string(totals.by_moment[m]);
    }
    printf(
        "client kills with an immediate restart: %d in %.0f s (%s); jobs completed: %d; "
        "temporary exits on the lock: %d; kills while a killed client's wrapper still ran: %d, "
        "which ended within %.1f s of its client's kill\n",
        totals.kills.load(), zt::now() - start, moments.c_str(), totals.jobs,
        totals.temporary_exits, totals.with_old_running, totals.longest_old_end);
    EXPECT_GE(totals.kills.load(), kill_target);
}

}  // namespace
