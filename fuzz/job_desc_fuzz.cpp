// Feeds arbitrary bytes to the job description reader as the contents of
// job.xml, through parse_job_file in a directory of its own. Run with
// -close_fd_mask=2 to silence the reader's messages about unexpected items.
//
// Two kinds of input are passed over: a first line holding <soft_link> (the
// reader would then open whatever path the input names, /dev/zero included)
// and any input holding "zip_output" (a pattern that does not compile ends
// the process with exit(1) by design; the pattern engine has its own target).
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "wrapper/archives.h"
#include "wrapper/job.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char dir[] = "/tmp/job-desc-fuzz-XXXXXX";
    if (!mkdtemp(dir) || chdir(dir) != 0) abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    std::string first_line = text.substr(0, text.find('\n'));
    if (first_line.find("soft_link") != std::string::npos) return 0;
    if (text.find("zip_output") != std::string::npos) return 0;

    FILE* f = fopen("job.xml", "wb");
    if (!f) abort();
    if (size && fwrite(data, 1, size, f) != size) abort();
    fclose(f);

    Job job;
    std::vector<LogLine> messages;
    int r = parse_job_file("job.xml", job, messages);
    if (r != 0 && r != -108 && r != -112) abort();
    for (const TASK& t : job.tasks) {
        // Values read through the fixed buffers never exceed them.
        if (t.exec_dir.size() >= JOB_VALUE_LEN || t.command_line.size() >= JOB_VALUE_LEN) abort();
        for (const std::string& e : t.setenv_entries) {
            if (e.size() >= JOB_VALUE_LEN) abort();
        }
        if (t.daemon) abort();
    }
    for (const TASK& t : job.daemons) {
        if (!t.daemon) abort();
    }
    return 0;
}
