// A <task> element of job.xml read into its TaskConfig.
#include "wrapper/task_config.h"

const std::vector<const char*> TASK_ELEMENT_NAMES = {"application",
                                                     "exec_dir",
                                                     "setenv",
                                                     "stdin_filename",
                                                     "stdout_filename",
                                                     "stderr_filename",
                                                     "command_line",
                                                     "checkpoint_filename",
                                                     "fraction_done_filename",
                                                     "weight",
                                                     "daemon",
                                                     "multi_process",
                                                     "append_cmdline_args",
                                                     "inherit_environment",
                                                     "sandbox",
                                                     "sandbox_network",
                                                     "sandbox_read"};

#include <string.h>
#include <strings.h>

#include "lib/diagnostics.h"
#include "lib/error_numbers.h"
#include "lib/parse.h"
#include "lib/sandbox.h"
#include "lib/util.h"
#include "wrapper/job.h"

namespace {

bool same_ignoring_case(const std::string& a, const char* b) {
    return a.size() == strlen(b) && strncasecmp(a.c_str(), b, a.size()) == 0;
}

// Reads the flag element <written> (its start tag just read; `written` is
// "sandbox", "sandbox_network" or a mis-cased form) into flag. A text that
// is neither on nor off, or that the reader refuses, counts as on: the
// project asked for the element.
void read_sandbox_flag(XML_PARSER& xp, const std::string& written, const char* name,
                       const TaskConfig& task, bool& flag) {
    char buf[256];
    bool got = xp.parse_str(written.c_str(), buf, sizeof buf);
    SandboxFlagText reading = got ? sandbox_flag_text(buf) : SandboxFlagText::unknown;
    flag = reading != SandboxFlagText::off;
    if (reading != SandboxFlagText::unknown) return;
    std::string text = got ? "\"" + std::string(buf) + "\"" : "with content the reader refuses";
    zelta_log(
        "job.xml warning: task %d: <%s> %s is neither on (true, yes, on, 1) nor off (false, no, "
        "off, 0): read as on, so %s",
        task.element_number, name, text.c_str(),
        strcmp(name, "sandbox") == 0 ? "the task runs confined" : "TCP stays allowed");
}

// The sandbox's elements of a task; true when the item was one of them.
bool parse_sandbox_element(XML_PARSER& xp, TaskConfig& task) {
    if (xp.match_tag("sandbox") || xp.match_tag("sandbox/")) {
        read_sandbox_flag(xp, "sandbox", "sandbox", task, task.sandbox);
        return true;
    }
    if (xp.match_tag("sandbox_network") || xp.match_tag("sandbox_network/")) {
        read_sandbox_flag(xp, "sandbox_network", "sandbox_network", task, task.sandbox_network);
        return true;
    }
    std::string path;
    if (!xp.parse_string("sandbox_read", path)) return false;
    strip_whitespace(path);
    if (const char* refusal = sandbox_read_refusal(path)) {
        zelta_log("TASK::parse(): <sandbox_read> %s refused: %s", path.c_str(), refusal);
    } else {
        task.sandbox_read.push_back(path);
    }
    return true;
}

// A start tag whose name is a task element's in another casing: a warning,
// and <sandbox> read as itself (a project that wrote it wanted the task
// confined); the others are passed over. True when the item was one.
bool parse_miscased_element(XML_PARSER& xp, TaskConfig& task) {
    std::string written = xp.item_buf;
    const char* known = miscased_task_element(written);
    if (!known) return false;
    if (!written.empty() && written.back() == '/') written.pop_back();
    bool read = strcmp(known, "sandbox") == 0;
    zelta_log("job.xml warning: task %d: <%s>: element names are case-sensitive; %s",
              task.element_number, written.c_str(),
              read ? "read as <sandbox>, so the task runs confined unless its text says off"
                   : ("ignored, not read as <" + std::string(known) + ">").c_str());
    if (read) read_sandbox_flag(xp, written, "sandbox", task, task.sandbox);
    return read;
}

}  // namespace

SandboxFlagText sandbox_flag_text(const std::string& text) {
    std::string word = text;
    strip_whitespace(word);
    if (word.empty()) return SandboxFlagText::on;
    for (const char* on : {"true", "yes", "on", "1"}) {
        if (same_ignoring_case(word, on)) return SandboxFlagText::on;
    }
    for (const char* off : {"false", "no", "off", "0"}) {
        if (same_ignoring_case(word, off)) return SandboxFlagText::off;
    }
    return SandboxFlagText::unknown;
}

const char* miscased_task_element(const std::string& name) {
    std::string n = name;
    if (!n.empty() && n.back() == '/') n.pop_back();
    for (const char* known : TASK_ELEMENT_NAMES) {
        if (n != known && same_ignoring_case(n, known)) return known;
    }
    return nullptr;
}

int TaskConfig::parse(XML_PARSER& xp, const Job& job) {
    weight = 1.0;
    daemon = false;
    multi_process = false;
    append_cmdline_args = false;
    inherit_environment = false;
    sandbox = false;
    sandbox_network = false;

    char buf[JOB_VALUE_LEN];
    while (!xp.get_tag()) {
        if (!xp.item_is_tag) {
            zelta_log("TASK::parse(): unexpected text %s", xp.item_buf);
            continue;
        }
        if (xp.match_tag("/task")) {
            // parse_double takes "-1", "inf" and "nan"; such a weight would
            // drive the job's fraction out of 0..1 or make it NaN.
            if (!daemon && !(weight >= 0 && zelta_is_finite(weight))) {
                zelta_log("TASK::parse(): weight %g of task %.255s counts as 0", weight,
                          application.c_str());
                weight = 0;
            }
            return 0;
        }
        if (xp.parse_string("application", application)) continue;
        if (xp.parse_str("exec_dir", buf, sizeof(buf))) {
            macro_substitute(job, buf, sizeof(buf));
            exec_dir = buf;
            continue;
        }
        if (xp.parse_str("setenv", buf, sizeof(buf))) {
            macro_substitute(job, buf, sizeof(buf));
            setenv_entries.push_back(buf);
            continue;
        }
        if (xp.parse_string("stdin_filename", stdin_filename)) continue;
        if (xp.parse_string("stdout_filename", stdout_filename)) continue;
        if (xp.parse_string("stderr_filename", stderr_filename)) continue;
        if (xp.parse_str("command_line", buf, sizeof(buf))) {
            macro_substitute(job, buf, sizeof(buf));
            command_line = buf;
            continue;
        }
        if (xp.parse_string("checkpoint_filename", checkpoint_filename)) continue;
        if (xp.parse_string("fraction_done_filename", fraction_done_filename)) continue;
        if (xp.parse_double("weight", weight)) continue;
        if (xp.parse_bool("daemon", daemon)) continue;
        if (xp.parse_bool("multi_process", multi_process)) continue;
        if (xp.parse_bool("append_cmdline_args", append_cmdline_args)) continue;
        if (xp.parse_bool("inherit_environment", inherit_environment)) continue;
        if (parse_sandbox_element(xp, *this)) continue;
        if (parse_miscased_element(xp, *this)) continue;
        // A text element whose value the reader refused (longer than its
        // buffer) fails the task: running it without the value would run it
        // with other arguments, streams, directory or environment.
        for (const char* name : {"application", "exec_dir", "setenv", "stdin_filename",
                                 "stdout_filename", "stderr_filename", "command_line",
                                 "checkpoint_filename", "fraction_done_filename", "sandbox_read"}) {
            if (xp.match_tag(name)) {
                zelta_log("TASK::parse(): value of <%s> too long or malformed", name);
                return ERR_XML_PARSE;
            }
        }
        // Anything else is passed over; its text then shows up as unexpected.
    }
    return ERR_XML_PARSE;
}
