// The user's global preferences, as the <global_preferences> element of
// init_data.xml carries them, with their per-day time windows and per-venue
// sections. Plain, fixed-size records with no heap memory; the system only
// reads them and keeps them for the application.
#ifndef ZELTA_LIB_PREFS_H
#define ZELTA_LIB_PREFS_H

struct XML_PARSER;

// One daily time window.
struct TIME_SPAN {
    bool present;
    double start_hour;
    double end_hour;
};

// Per-day windows, indexed by day of the week 0 to 6.
struct WEEK_PREFS {
    TIME_SPAN days[7];

    void clear();  // every day not present, hours 0
};

// start_hour and end_hour are the window for every day; week holds the
// windows of single days.
struct TIME_PREFS : TIME_SPAN {
    WEEK_PREFS week;

    void clear();  // window 0 to 0, no day windows
};

// Which preferences the last read set (since its last reset). One flag per
// preference, in this order (flag numbers 0 to 31).
struct GLOBAL_PREFS_MASK {
    bool run_on_batteries;
    bool run_if_user_active;
    bool run_gpu_if_user_active;
    bool idle_time_to_run;
    bool suspend_if_no_recent_input;
    bool suspend_cpu_usage;
    bool start_hour;
    bool end_hour;
    bool net_start_hour;
    bool net_end_hour;
    bool leave_apps_in_memory;
    bool confirm_before_connecting;
    bool hangup_if_dialed;
    bool dont_verify_images;
    bool work_buf_min_days;
    bool work_buf_additional_days;
    bool max_ncpus_pct;
    bool max_cpus;
    bool cpu_scheduling_period_minutes;
    bool disk_interval;
    bool disk_max_used_gb;
    bool disk_max_used_pct;
    bool disk_min_free_gb;
    bool vm_max_used_pct;
    bool ram_max_used_busy_pct;
    bool ram_max_used_idle_pct;
    bool max_bytes_sec_up;
    bool max_bytes_sec_down;
    bool cpu_usage_limit;
    bool daily_xfer_limit_mb;
    bool daily_xfer_period_days;
    bool network_wifi_only;

    static constexpr int NFLAGS = 32;

    GLOBAL_PREFS_MASK();  // all flags false
    void clear();
    bool any() const;  // some flag is set
};

struct GLOBAL_PREFS {
    double mod_time;
    bool run_on_batteries;
    bool run_if_user_active;
    bool run_gpu_if_user_active;
    double idle_time_to_run;
    double suspend_if_no_recent_input;
    double suspend_cpu_usage;
    bool leave_apps_in_memory;
    bool confirm_before_connecting;
    bool hangup_if_dialed;
    bool dont_verify_images;
    TIME_PREFS cpu_times;
    TIME_PREFS net_times;
    double work_buf_min_days;
    double work_buf_additional_days;
    double max_ncpus_pct;
    int max_cpus;
    double cpu_scheduling_period_minutes;
    double disk_interval;
    double disk_max_used_gb;
    double disk_max_used_pct;
    double disk_min_free_gb;
    double vm_max_used_frac;
    double ram_max_used_busy_frac;
    double ram_max_used_idle_frac;
    double max_bytes_sec_up;
    double max_bytes_sec_down;
    double cpu_usage_limit;
    double daily_xfer_limit_mb;
    int daily_xfer_period_days;
    char source_project[256];
    char source_scheduler[256];
    bool host_specific;
    bool network_wifi_only;

    // Zero windows, defaults(), no source, mod_time 0, not host-specific.
    GLOBAL_PREFS();
    // The default of every preference; mod_time, source_project,
    // source_scheduler and host_specific are left alone.
    void defaults();
    // Resets the record and reads the element, taking the section of the
    // venue named host_venue (found_venue tells whether there was one).
    // Called right after <global_preferences> (or before it). 0, or
    // ERR_XML_PARSE at end of input.
    int parse(XML_PARSER& xp, const char* host_venue, bool& found_venue, GLOBAL_PREFS_MASK& mask);
    // As parse(), without resetting the record first.
    int parse_override(XML_PARSER& xp, const char* host_venue, bool& found_venue,
                       GLOBAL_PREFS_MASK& mask);
    // Reads one <day_prefs> element (called right after its start tag). 0, or
    // ERR_XML_PARSE at end of input or for a day outside 0 to 6.
    int parse_day(XML_PARSER& xp);
};

#endif
