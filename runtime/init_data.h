// The client's init data (init_data.xml) as the runtime reads it once at
// start-up: who and where the application is, the job's estimates and bounds,
// time already spent, the progress range, the shared-memory key, the client's
// process id, and the nested host, proxy and preference records.
//
// The record owns exactly one heap object, the project-preferences text;
// copies are deep. authenticator and the proxy passwords are credentials:
// nothing may ever write them to any output.
#ifndef ZELTA_RUNTIME_INIT_DATA_H
#define ZELTA_RUNTIME_INIT_DATA_H

#include <cstdio>

#include "lib/hostinfo.h"
#include "lib/prefs.h"
#include "lib/proxy_info.h"

struct APP_INIT_DATA {
    int major_version;
    int minor_version;
    int release;
    int app_version;
    char app_name[256];
    char symstore[256];
    char acct_mgr_url[256];
    // The project's preferences as raw XML, start and end tags on lines of
    // their own; heap-allocated (malloc) and owned by this record, or null.
    char* project_preferences;
    int userid;
    int teamid;
    int hostid;
    char user_name[256];
    char team_name[256];
    char project_dir[256];
    char zelta_dir[256];
    char wu_name[256];
    char result_name[256];
    char authenticator[256];  // secret
    int slot;
    int client_pid;
    double user_total_credit;
    double user_expavg_credit;
    double host_total_credit;
    double host_expavg_credit;
    double resource_share_fraction;
    HOST_INFO host_info;
    PROXY_INFO proxy_info;
    GLOBAL_PREFS global_prefs;
    double starting_elapsed_time;
    bool using_sandbox;
    double rsc_fpops_est;
    double rsc_fpops_bound;
    double rsc_memory_bound;
    double rsc_disk_bound;
    double computation_deadline;
    double fraction_done_start;
    double fraction_done_end;
    char gpu_type[64];
    int gpu_device_num;
    int gpu_opencl_dev_index;
    double ncpus;
    bool vbox_window;
    double checkpoint_period;
    int shm_key;  // -1: the memory-mapped file
    double wu_cpu_time;

    // No project preferences; everything else zero, empty or false.
    APP_INIT_DATA();
    APP_INIT_DATA(const APP_INIT_DATA& a);
    APP_INIT_DATA& operator=(const APP_INIT_DATA& a);
    ~APP_INIT_DATA();

    // Every field to its cleared value (GPU numbers -1, proxy ports 80,
    // default preferences; the host's coprocessor set is kept). Sets
    // project_preferences to null WITHOUT releasing it: release it first.
    void clear();
    // Deep copy of a (the target's own project preferences are released).
    void copy(const APP_INIT_DATA& a);
};

// Reads the <app_init_data> document from f (not opened, rewound or closed
// here) into ai. 0, or ERR_XML_PARSE (no start tag: ai untouched; no end tag:
// ai holds what was read), ERR_MALLOC, or a nested reader's error.
int parse_init_data_file(FILE* f, APP_INIT_DATA& ai);

#endif
