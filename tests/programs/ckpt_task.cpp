// A task that checkpoints and resumes, for the fault-injection tests:
//   ckpt_task NAME INDEX STEPS STEP_MS CKPT_EVERY
//
// Works in its current directory (the slot). Each step appends one line of
// deterministic output to NAME.out and sleeps STEP_MS milliseconds; every
// CKPT_EVERY steps, and after the last, it replaces NAME.ckpt (step, state,
// length of NAME.out) through a temporary file and a rename. A new run
// resumes from NAME.ckpt: it cuts NAME.out back to the recorded length and
// goes on, so the final output is the same however often it was killed. A
// run that finds NAME.ckpt at the last step does nothing more.
//
// What it records, by appending whole lines:
//   runs.log        "start NAME INDEX PID STEP" when it starts (STEP it resumes
//                   at), "end NAME INDEX PID" when it has finished
//   violations.log  another copy of NAME held NAME.lock (an flock lock, which
//                   the kernel drops when a process dies) for more than 0.5 s;
//                   "wrapper_checkpoint.txt" already counted this task
//                   (INDEX) as completed; or it counted fewer than INDEX
//                   tasks, so an earlier task was skipped
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <time.h>
#include <unistd.h>

#include <string>

namespace {

void append_line(const char* file, const std::string& line) {
    int fd = open(file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    ssize_t w = write(fd, line.data(), line.size());
    (void)w;
    close(fd);
}

void sleep_ms(long ms) {
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

uint64_t next_state(uint64_t state, long step) {
    return state * 6364136223846793005ULL + 1442695040888963407ULL + (uint64_t)step;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 6) {
        fprintf(stderr, "usage: ckpt_task NAME INDEX STEPS STEP_MS CKPT_EVERY\n");
        return 2;
    }
    std::string name = argv[1];
    int index = atoi(argv[2]);
    long steps = atol(argv[3]);
    long step_ms = atol(argv[4]);
    long every = atol(argv[5]);
    if (every < 1) every = 1;
    std::string pid = std::to_string(getpid());
    std::string out = name + ".out", ckpt = name + ".ckpt", lock = name + ".lock";

    int lock_fd = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lock_fd < 0) return 3;
    bool locked = false;
    for (int i = 0; i < 50 && !locked; i++) {
        // A copy that was just killed may still be on its way out.
        locked = flock(lock_fd, LOCK_EX | LOCK_NB) == 0;
        if (!locked) sleep_ms(10);
    }
    if (!locked) {
        append_line("violations.log", name + " " + pid + ": another copy is running\n");
        flock(lock_fd, LOCK_EX);
    }

    FILE* wc = fopen("wrapper_checkpoint.txt", "r");
    int completed = 0;
    if (wc) {
        if (fscanf(wc, "%d", &completed) != 1) completed = 0;
        fclose(wc);
    }
    if (completed > index) {
        append_line("violations.log", name + " " + pid + ": started although " +
                                          std::to_string(completed) + " tasks had completed\n");
    }
    if (completed < index) {
        append_line("violations.log", name + " " + pid + ": started when only " +
                                          std::to_string(completed) + " tasks had completed\n");
    }

    long step = 0;
    uint64_t state = (uint64_t)index + 1;
    long out_len = 0;
    FILE* cf = fopen(ckpt.c_str(), "r");
    if (cf) {
        unsigned long long s;
        if (fscanf(cf, "%ld %llu %ld", &step, &s, &out_len) == 3) {
            state = s;
        } else {
            step = 0;
            out_len = 0;
        }
        fclose(cf);
    }
    append_line("runs.log", "start " + name + " " + std::to_string(index) + " " + pid + " " +
                                std::to_string(step) + "\n");
    if (truncate(out.c_str(), out_len) != 0 && errno != ENOENT) return 4;

    int out_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (out_fd < 0) return 5;
    while (step < steps) {
        state = next_state(state, step);
        char line[128];
        int n = snprintf(line, sizeof line, "%s step %ld value %016llx\n", name.c_str(), step,
                         (unsigned long long)state);
        if (write(out_fd, line, (size_t)n) != n) return 6;
        out_len += n;
        step++;
        sleep_ms(step_ms);
        if (step % every == 0 || step == steps) {
            std::string tmp = ckpt + ".tmp";
            FILE* t = fopen(tmp.c_str(), "w");
            if (!t) return 7;
            fprintf(t, "%ld %llu %ld\n", step, (unsigned long long)state, out_len);
            if (fclose(t) != 0 || rename(tmp.c_str(), ckpt.c_str()) != 0) return 8;
        }
    }
    close(out_fd);
    append_line("runs.log", "end " + name + " " + std::to_string(index) + " " + pid + "\n");
    return 0;
}
