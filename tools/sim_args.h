// zelta_sim's command line: the options of a session (and of the checker and
// the batch runner, which run sessions) and their reader.
#ifndef ZELTA_TOOLS_SIM_ARGS_H
#define ZELTA_TOOLS_SIM_ARGS_H

#include <string>
#include <vector>

struct TimedAction {
    double at;
    std::string action;
    bool done;
};

struct Options {
    std::string job_dir;
    std::string slot_dir;
    std::string wrapper;
    std::string project_dir;
    // The job's names in the init data (<wu_name>, <result_name>): set by
    // prepare_slot, new for a job copied into the slot, kept for its restarts.
    std::string wu_name;
    std::string result_name;
    double checkpoint_period = 60;
    std::string client_pid_mode = "self";
    bool init_data = true;
    bool shmem = true;
    bool heartbeat = true;
    double timeout = 0;
    std::string status_log;
    std::string status_csv;
    std::string plot;
    std::string wrapper_output;  // the wrapper's standard output and error go here when set
    int restarts = 0;
    bool quiet = false;
    bool check = false;
    bool check_run = false;
    std::string batch_dir;
    int batch_slots = 0;
    std::string batch_csv;
    std::vector<std::string> session_args;  // every option but the batch's own, for its jobs
    std::vector<TimedAction> actions;
    std::vector<std::string> wrapper_args;
    std::vector<std::string> wrapper_prefix;  // the wrapper runs under this program (strace)
};

// Reads the command line into o. On a mistake writes a message to standard
// error and returns false; on --help (--version) writes the usage text (the
// build's version line) to standard output and ends the program with status 0.
bool parse_args(int argc, char** argv, Options& o);

#endif
