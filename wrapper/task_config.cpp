// A <task> element of job.xml read into its TaskConfig.
#include "wrapper/task_config.h"

#include <string.h>

#include "lib/diagnostics.h"
#include "lib/error_numbers.h"
#include "lib/parse.h"
#include "lib/sandbox.h"
#include "lib/util.h"
#include "wrapper/job.h"

// The sandbox's elements of a task; true when the item was one of them.
static bool parse_sandbox_element(XML_PARSER& xp, TaskConfig& task) {
    if (xp.parse_bool("sandbox", task.sandbox)) return true;
    if (xp.parse_bool("sandbox_network", task.sandbox_network)) return true;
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
