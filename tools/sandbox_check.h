// The job checker's part for <sandbox/>: the elements of a sandboxed task,
// and what a trial run that failed only under the sandbox says it refused.
#ifndef ZELTA_TOOLS_SANDBOX_CHECK_H
#define ZELTA_TOOLS_SANDBOX_CHECK_H

#include <string>
#include <vector>

#include "tools/job_checker.h"

// Findings on the sandbox elements of one task (where: "task 2 (run.sh)"):
// <sandbox_read> paths the wrapper refuses or that do not exist here, flags
// that have no effect without <sandbox/>, a <setenv> TMPDIR that the
// sandbox replaces.
void check_sandbox_elements(const TASK& task, const std::string& where,
                            std::vector<JobFinding>& findings);

// True when some task of the checked job asks for the sandbox.
bool job_uses_sandbox(const JobCheck& check);

// True when the job.xml at path has a task or daemon that the wrapper's
// reader confines (for the simulator, which shows what the kernel can
// confine before it runs one).
bool job_file_uses_sandbox(const std::string& path);

// job.xml's text with every <sandbox>, <sandbox_network> and <sandbox_read>
// element taken out: the same job, unconfined.
std::string without_sandbox_elements(const std::string& job_xml);

// What a sandboxed process was refused, from the output of
// "strace -f -Z -e trace=%file,connect,bind,kill,tkill,tgkill": the paths,
// "TCP port N" and "signal to process N", each once, in order of appearance.
std::vector<std::string> refusals_in_strace(const std::string& text);

// The lines of a task's own messages that tell of a refusal ("Permission
// denied", "Operation not permitted", "Invalid cross-device link"), each
// once, at most max.
std::vector<std::string> refusals_in_messages(const std::string& text, size_t max = 6);

// The finding of a job that failed under the sandbox and completed without
// it, naming what was refused where it is known.
JobFinding sandbox_refusal_finding(const std::vector<std::string>& refused);

#endif
