// What job.xml says of one task: the configuration a <task> element gives,
// read by TaskConfig::parse. The task's process and its operations build on
// it (wrapper/task.h). Main thread only.
#ifndef ZELTA_WRAPPER_TASK_CONFIG_H
#define ZELTA_WRAPPER_TASK_CONFIG_H

#include <string>
#include <vector>

struct XML_PARSER;

// Every element a <task> may hold, in the order of the reference.
extern const std::vector<const char*> TASK_ELEMENT_NAMES;
struct Job;

// One <task> element. A plain copyable record, filled once by parse() and
// then only read.
struct TaskConfig {
    std::string application;                  // logical name or path; may begin with $PROJECT_DIR
    std::string exec_dir;                     // directory the process starts in; empty: the slot
    std::vector<std::string> setenv_entries;  // NAME=VALUE; non-empty: the whole environment,
                                              // unless inherit_environment
    std::string stdin_filename;               // logical names of the task's streams
    std::string stdout_filename;              // (output and error are appended to)
    std::string stderr_filename;
    std::string checkpoint_filename;     // plain name; a new mtime means a checkpoint
    std::string fraction_done_filename;  // plain name; the task writes its progress there
    std::string command_line;  // the task's arguments, split as a shell would (quotes group)
    double weight = 1.0;       // share of the job's work, relative to other tasks;
                               // finite and not negative once parse() returned 0
    bool daemon = false;       // runs beside the others; never waited for
    bool append_cmdline_args = false;  // the wrapper's own arguments go after command_line
    bool multi_process = false;        // suspend/resume act on all of the wrapper's descendants
    bool inherit_environment = false;  // setenv entries add to (and override) the wrapper's own
    // <sandbox/>: the task runs confined (lib/sandbox.h) to its slot, its
    // project and program, and the system's own files; <sandbox_network/>
    // leaves it TCP; each <sandbox_read> adds a hierarchy to read and execute
    // (absolute; a relative path and the root are refused while parsing).
    // The two flags are read by sandbox_flag_text; a mis-cased <Sandbox>
    // counts as <sandbox>.
    bool sandbox = false;
    bool sandbox_network = false;
    std::vector<std::string> sandbox_read;
    // The element's place among the <task> elements of job.xml, daemons
    // counted, from 1 (0 for a task not read from a file): the document
    // order, which the split into tasks and daemons loses.
    int element_number = 0;

    // Reads one <task> element; called right after its start tag was read.
    // Returns 0, or ERR_XML_PARSE when the input ends inside the element or
    // a value is refused. Values go through macro_substitute with the job's
    // figures; messages go to the logger, warnings as lines beginning with
    // "job.xml warning: ".
    int parse(XML_PARSER& xp, const Job& job);
};

// How the text of a <sandbox> or <sandbox_network> element reads: on for
// "true", "yes", "on", "1" and for no text at all (<sandbox/>), off for
// "false", "no", "off", "0" (any case, blanks around the word allowed),
// unknown for anything else. The reader takes an unknown text for on, with
// a warning: a project that wrote the element asked for what it grants.
enum class SandboxFlagText { on, off, unknown };
SandboxFlagText sandbox_flag_text(const std::string& text);

// The element of a <task> whose name is `name` in another casing
// ("Sandbox" and "SANDBOX/" give "sandbox"); null when there is none, or
// when name is that element's own spelling. A trailing '/' (an empty
// element's) is not part of the name.
const char* miscased_task_element(const std::string& name);

#endif
