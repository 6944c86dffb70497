// The job description (job.xml), its macros, and the checkpoint file.
#include "wrapper/job.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/diagnostics.h"
#include "lib/error_numbers.h"
#include "lib/filesys.h"
#include "lib/miofile.h"
#include "lib/parse.h"
#include "lib/sandbox.h"
#include "lib/slot_file.h"
#include "lib/util.h"
#include "runtime/init_data.h"
#include "runtime/zelta_api.h"
#include "wrapper/archives.h"

void parse_wrapper_args(int argc, char** argv, Job& job) {
    for (int i = 1; i < argc; i++) {
        // A trailing "--nthreads" has no value and leaves nthreads alone.
        if (!strcmp(argv[i], "--nthreads") && i + 1 < argc) {
            job.nthreads = atoi(argv[++i]);
        }
    }
}

void str_replace_all(char* s, const char* pattern, const char* replacement, int len) {
    size_t plen = strlen(pattern);
    if (plen == 0 || len <= 0) return;
    size_t cap = (size_t)len - 1;  // characters the buffer can hold
    std::string in(s, strnlen(s, cap));
    std::string out;
    size_t from = 0;
    // Search on behind each inserted replacement: a replacement that holds
    // the pattern must not be replaced again.
    for (size_t at; (at = in.find(pattern, from)) != std::string::npos; from = at + plen) {
        out.append(in, from, at - from);
        out += replacement;
    }
    out.append(in, from, std::string::npos);
    if (out.size() > cap) {
        out.resize(cap);
        zelta_log("macro substitution: value too long, cut to %d characters", (int)cap);
    }
    memcpy(s, out.c_str(), out.size() + 1);
}

void macro_substitute(const Job& job, char* s, int len) {
    const char* project_dir = job.aid.project_dir[0] ? job.aid.project_dir : ".";
    str_replace_all(s, "$PROJECT_DIR", project_dir, len);
    char buf[256];
    snprintf(buf, sizeof(buf), "%d", job.nthreads);
    str_replace_all(s, "$NTHREADS", buf, len);
}

int read_job_description(const std::string& path, std::string& text, std::string& why) {
    text.clear();
    // Looked at before the open: opening a device may act on it, and a FIFO
    // would hold the wrapper until a writer came.
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        why = strerror(errno);
        return ERR_FOPEN;
    }
    if (!S_ISREG(st.st_mode)) {
        why = slot_file_kind(st);
        return ERR_SLOT_FILE;
    }
    int fd;
    do {
        fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        why = strerror(errno);
        return ERR_FOPEN;
    }
    // The checks again on what was opened, in case the name was swapped.
    int r = 0;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        why = "not a regular file";
        r = ERR_SLOT_FILE;
    }
    char buf[8192];
    while (r == 0) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            why = strerror(errno);
            r = ERR_FOPEN;
        } else if (n == 0) {
            break;
        } else if (text.size() + (size_t)n > JOB_FILE_MAX_BYTES) {
            why = "larger than " + std::to_string(JOB_FILE_MAX_BYTES) + " bytes";
            r = ERR_SLOT_FILE;
        } else {
            text.append(buf, (size_t)n);
        }
    }
    close(fd);
    if (r) text.clear();
    return r;
}

// The reader itself; its messages go to the logger.
static int read_job_file(const char* path, Job& job) {
    std::string text, why;
    int r = read_job_description(path, text, why);
    if (r == ERR_SLOT_FILE) {
        log_slot_damaged(path, why);
        return ERR_ENDS_WRAPPER;
    }
    if (r) {
        zelta_log("can't open job file %s", path);
        return ERR_FOPEN;
    }
    FILE* f = fmemopen(&text[0], text.size(), "r");
    if (!f) {
        zelta_log("can't open job file %s", path);
        return ERR_FOPEN;
    }
    MIOFILE mf;
    mf.init_file(f);
    XML_PARSER xp(&mf);
    if (!xp.parse_start("job_desc")) {
        fclose(f);
        return ERR_XML_PARSE;
    }
    while (!xp.get_tag()) {
        if (!xp.item_is_tag) {
            zelta_log("unexpected text in job.xml: %s", xp.item_buf);
            continue;
        }
        if (xp.match_tag("/job_desc")) {
            fclose(f);
            return 0;
        }
        if (xp.match_tag("task")) {
            TASK task;
            task.element_number = (int)(job.tasks.size() + job.daemons.size()) + 1;
            if (task.parse(xp, job) != 0) {
                // Going on without the task would skip it.
                fclose(f);
                return ERR_XML_PARSE;
            }
            if (task.daemon) {
                job.daemons.push_back(task);
            } else {
                job.tasks.push_back(task);
            }
            continue;
        }
        if (xp.parse_bool("no_cgroup", job.no_cgroup)) continue;
        if (xp.match_tag("unzip_input")) {
            if (parse_unzip_input(xp, job.archives)) {
                fclose(f);
                return ERR_XML_PARSE;
            }
            continue;
        }
        if (xp.match_tag("zip_output")) {
            int retval = parse_zip_output(xp, job.archives);
            if (retval) {
                fclose(f);
                return retval;
            }
            continue;
        }
        zelta_log("unexpected tag in job.xml: %s", xp.item_buf);
    }
    fclose(f);
    return ERR_XML_PARSE;
}

int parse_job_file(const char* path, Job& job, std::vector<LogLine>& messages) {
    LogCapture capture;
    int retval = read_job_file(path, job);
    messages = capture.take();
    return retval;
}

// A weight as it counts: TaskConfig::parse lets none but these through, and a
// record filled otherwise gets the same treatment.
static double counted_weight(const TASK& t) {
    return t.weight >= 0 && zelta_is_finite(t.weight) ? t.weight : 0;
}

std::vector<double> task_end_fractions(const std::vector<TASK>& tasks) {
    std::vector<double> ends(tasks.size(), 0.0);
    double total = 0, largest = 0;
    for (const TASK& t : tasks) {
        total += counted_weight(t);
        if (counted_weight(t) > largest) largest = counted_weight(t);
    }
    if (!(largest > 0)) return ends;
    // A total that overflows is computed again over the weights divided by
    // the largest: each then is at most 1, and their sum at most the number
    // of tasks. A finite total is kept as it is, so that plain weights give
    // exact fractions (1 and 3 give 0.25).
    double scale = zelta_is_finite(total) ? 1 : largest;
    if (scale != 1) {
        total = 0;
        for (const TASK& t : tasks) total += counted_weight(t) / scale;
    }
    double sum = 0;
    for (size_t i = 0; i < tasks.size(); i++) {
        sum += counted_weight(tasks[i]) / scale;
        ends[i] = sum / total;
    }
    return ends;
}

double job_fraction(double start, double end, double f) {
    if (!(f > 0)) f = 0;  // also NaN
    if (f > 1) f = 1;
    double x = start + (end - start) * f;
    if (!(x > 0)) return 0;  // also NaN
    return x < 1 ? x : 1;
}

int read_checkpoint(int& ntasks_completed, double& cpu) {
    ntasks_completed = 0;
    cpu = 0.0;
    std::string text, why;
    int r = slot_read_file(AT_FDCWD, CHECKPOINT_FILENAME, text, SLOT_RECORD_MAX_BYTES, why, true);
    if (r == ERR_SLOT_FILE) {
        log_slot_damaged(CHECKPOINT_FILENAME, why);
        return r;
    }
    if (r) return ERR_FOPEN;
    int n;
    double c;
    int got;
    {
        CLocaleScope c_numbers;
        got = sscanf(text.c_str(), "%d %lf", &n, &c);
    }
    if (got == 2) {
        ntasks_completed = n;
        cpu = c;
    }
    return 0;
}

int write_checkpoint(int ntasks_completed, double cpu, std::string* reason) {
    zelta_begin_critical_section();
    char line[512];
    {
        CLocaleScope c_numbers;
        snprintf(line, sizeof(line), "%d %f\n", ntasks_completed, cpu);
    }
    // Rewriting the checkpoint in place could leave a torn file after a
    // crash, which reads as 0 completed tasks.
    std::string why;
    int r = write_file_atomically(CHECKPOINT_FILENAME, CHECKPOINT_TEMP_FILENAME, line, strlen(line),
                                  0666, &why);
    if (r) {
        // A task that keeps a directory in the temporary file's place would
        // otherwise get the line at every checkpoint.
        static bool reported = false;
        if (r == ERR_SLOT_FILE && !reported) {
            log_slot_damaged(CHECKPOINT_TEMP_FILENAME, why);
            reported = true;
        }
        if (reason) *reason = why.empty() ? std::string(strerror(errno)) : why;
        zelta_end_critical_section();
        return r;
    }
    zelta_checkpoint_completed();
    return 0;
}
