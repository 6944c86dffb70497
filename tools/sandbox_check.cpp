// The job checker's part for <sandbox/> (see sandbox_check.h).
#include "tools/sandbox_check.h"

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <regex>

#include "lib/diagnostics.h"
#include "lib/sandbox.h"
#include "regex/regexp_memory.h"

namespace {

// Keeps the list in order of first appearance. The linear search suits the short lists built here,
// and a repeated item is dropped without moving the earlier one.
void add_once(std::vector<std::string>& list, const std::string& item) {
    for (const std::string& s : list) {
        if (s == item) return;
    }
    list.push_back(item);
}

// The seven characters compared include the equals sign, so "TMPDIR=/x" matches while "TMPDIR2=/x"
// does not. An entry shorter than that compares as different.
bool has_tmpdir_entry(const TASK& t) {
    for (const std::string& e : t.setenv_entries) {
        if (e.compare(0, 7, "TMPDIR=") == 0) return true;
    }
    return false;
}

}  // namespace

void check_sandbox_elements(const TASK& t, const std::string& where,
                            std::vector<JobFinding>& findings) {
    // An unsandboxed task gets at most one finding, which names <sandbox_network> when both
    // leftovers are present. The early return keeps the path and TMPDIR checks below to tasks that
    // are really confined.
    if (!t.sandbox) {
        if (t.sandbox_network || !t.sandbox_read.empty()) {
            findings.push_back(
                {where + (t.sandbox_network ? " <sandbox_network>" : " <sandbox_read>"),
                 "has no effect without <sandbox/>: the task runs unconfined",
                 "add <sandbox/> to the task, or remove the element"});
        }
        return;
    }
    // The wrapper's reader has dropped the values it refuses (a relative
    // path, the root) with its message; what is left is checked here.
    for (const std::string& p : t.sandbox_read) {
        struct stat st;
        // stat follows symbolic links, so a link whose target is gone is reported as well. A plain
        // file passes just as a directory does.
        if (stat(p.c_str(), &st) != 0) {
            findings.push_back(
                {where + " <sandbox_read>",
                 "\"" + p +
                     "\" does not exist on this machine: the task gets nothing there, and the run "
                     "log says \"not granted\"",
                 "give a path that exists where the job runs (the task reads only what is "
                 "granted)"});
        }
    }
    if (has_tmpdir_entry(t)) {
        findings.push_back({where + " <setenv>",
                            "TMPDIR is replaced under <sandbox/> by the slot's private directory "
                            "zelta_tmp (/tmp is not writable there)",
                            "remove the TMPDIR entry"});
    }
}

bool job_uses_sandbox(const JobCheck& check) {
    for (const TASK& t : check.tasks) {
        if (t.sandbox) return true;
    }
    return false;
}

bool job_file_uses_sandbox(const std::string& path) {
    // The wrapper's own reader, so that every form it confines for (a word,
    // a mis-cased <Sandbox/>) counts here too.
    Job job;
    std::vector<LogLine> messages;
    parse_job_file(path.c_str(), job, messages);
    // The compiled patterns are raw pointers, so they are released here by hand. Clearing the list
    // afterwards leaves no dangling pointers in job. This must happen before the returns below.
    for (tag_regexp* re : job.archives.zip_patterns) re_cfree(re);
    job.archives.zip_patterns.clear();
    for (const std::vector<TASK>* list : {&job.tasks, &job.daemons}) {
        for (const TASK& t : *list) {
            if (t.sandbox) return true;
        }
    }
    return false;
}

std::string without_sandbox_elements(const std::string& job_xml) {
    // In any case: the wrapper reads a mis-cased <Sandbox/> as <sandbox/>.
    static const std::regex empty_form("<(sandbox|sandbox_network|sandbox_read)\\s*/>",
                                       std::regex::icase);
    // The content may hold no "<", so a match cannot run across other elements to a later closing
    // tag. Both expressions are static and thus compiled once, at the first call.
    static const std::regex full_form(
        "<(sandbox|sandbox_network|sandbox_read)\\s*>[^<]*</(sandbox|sandbox_network|"
        "sandbox_read)\\s*>",
        std::regex::icase);
    // Only the elements go; the whitespace around them stays. For example,
    // "<task><sandbox/><sandbox_read>/data</sandbox_read></task>" becomes "<task></task>".
    return std::regex_replace(std::regex_replace(job_xml, empty_form, ""), full_form, "");
}

// Each line yields at most one entry, tried in a fixed order: a port, then a signal target, then
// the first quoted path.
std::vector<std::string> refusals_in_strace(const std::string& text) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < text.size()) {
        size_t eol = text.find('\n', at);
        // A last line without a newline ends at the end of the text; at then passes text.size()
        // and the loop stops.
        if (eol == std::string::npos) eol = text.size();
        std::string line = text.substr(at, eol - at);
        at = eol + 1;
        // Other failures are skipped, such as the ENOENT lines that a library search leaves
        // behind, because a missing file is no refusal.
        if (line.find(" = -1 EACCES") == std::string::npos &&
            line.find(" = -1 EPERM") == std::string::npos &&
            line.find(" = -1 EXDEV") == std::string::npos) {
            continue;
        }
        size_t port = line.find("sin_port=htons(");
        // "sin_port" does not occur inside "sin6_port", so IPv6 addresses need their own search.
        if (port == std::string::npos) port = line.find("sin6_port=htons(");
        if (port != std::string::npos && (line.find("connect(") != std::string::npos ||
                                          line.find("bind(") != std::string::npos)) {
            // Moves behind the parenthesis of htons, where atoi reads up to the closing one:
            // "connect(3, {... sin_port=htons(443) ...}) = -1 EACCES" gives "TCP port 443
            // (connect)".
            port = line.find('(', port) + 1;
            add_once(out, "TCP port " + std::to_string(atoi(line.c_str() + port)) +
                              (line.find("bind(") != std::string::npos ? " (bind)" : " (connect)"));
            continue;
        }
        size_t call = std::string::npos;
        for (const char* name : {"tgkill(", "tkill(", "kill("}) {
            call = line.find(name);
            if (call != std::string::npos) {
                // Moves call behind the opening parenthesis, to the first argument. For
                // "tgkill(1234, 1235, SIGTERM)" that is 1234, the process and not the thread. A
                // negative number, which kill uses for a process group, is kept with its sign.
                call += strlen(name);
                break;
            }
        }
        if (call != std::string::npos) {
            add_once(out, "signal to process " + std::to_string(atoi(line.c_str() + call)));
            continue;
        }
        size_t open_quote = line.find('"');
        size_t close_quote =
            open_quote == std::string::npos ? std::string::npos : line.find('"', open_quote + 1);
        // A line without a quoted string adds nothing. A call with two paths, such as rename, is
        // listed by its first one only.
        if (close_quote != std::string::npos) {
            add_once(out, line.substr(open_quote + 1, close_quote - open_quote - 1));
        }
    }
    return out;
}

std::vector<std::string> refusals_in_messages(const std::string& text, size_t max) {
    std::vector<std::string> out;
    size_t at = 0;
    // max counts distinct lines, since add_once drops repeats; a message printed a thousand times
    // takes one place.
    while (at < text.size() && out.size() < max) {
        size_t eol = text.find('\n', at);
        if (eol == std::string::npos) eol = text.size();
        std::string line = text.substr(at, eol - at);
        at = eol + 1;
        // These are the system's texts for EACCES, EPERM and EXDEV, the same three errors that
        // refusals_in_strace looks for.
        if (line.find("Permission denied") == std::string::npos &&
            line.find("Operation not permitted") == std::string::npos &&
            line.find("Invalid cross-device link") == std::string::npos) {
            continue;
        }
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
        // The cut comes before add_once, so long lines that share their first 160 characters
        // become one entry.
        if (line.size() > 160) line = line.substr(0, 160) + "...";
        add_once(out, line);
    }
    return out;
}

JobFinding sandbox_refusal_finding(const std::vector<std::string>& refused) {
    std::string problem =
        "the job fails under <sandbox/> and completes without it: the sandbox refused something "
        "the job needs";
    if (!refused.empty()) {
        problem += " (";
        for (size_t i = 0; i < refused.size() && i < 12; i++) {
            problem += (i ? "; " : "") + refused[i];
        }
        // The number is the full total, not the rest: with 15 refusals the text shows 12 and then
        // "; ... 15 in all".
        if (refused.size() > 12) problem += "; ... " + std::to_string(refused.size()) + " in all";
        problem += ")";
    }
    // settled_by_run keeps its empty default, because this finding itself comes from a trial run
    // and no later one is meant to drop it.
    return {"trial run <sandbox/>", problem,
            "grant what the job must have: <sandbox_read>DIR</sandbox_read> for files to read "
            "outside the slot, <sandbox_network/> for TCP; write into the slot or $TMPDIR "
            "rather than /tmp; never signal processes outside the job"};
}
