// The two records of the application API that the runtime's state also
// holds: the start-up options and the client's latest requests. Apart from
// runtime/zelta_api.h so that the runtime's state (runtime/runtime_state.h)
// can hold them without including the API it implements.
#ifndef ZELTA_RUNTIME_ZELTA_OPTIONS_H
#define ZELTA_RUNTIME_ZELTA_OPTIONS_H

// Start-up options: ten flags, 0 = off, nonzero = on, in this order.
struct ZELTA_OPTIONS {
    int reserved;             // never read
    int is_main_program;      // owns the slot: lock file, finish marker
    int watch_heartbeat;      // read heartbeats, test for the client's death
    int relay_trickle_ups;    // announce trickle-up and upload files
    int relay_trickle_downs;  // read the trickle_down channel
    int take_control_msgs;    // read the control_request channel
    int send_status;          // the timer thread sends status once a second
    int act_on_control;       // the runtime itself suspends and exits; else it only records
    int fork_monitor;         // fork a monitor process at start-up
    int signal_descendants;   // suspension, resumption and exit reach all descendants
};

// The client's latest requests, as recorded by the timer thread.
struct ZELTA_STATUS {
    int heartbeat_lost;
    int suspended;
    int quit_requested;
    int reread_app_info;
    int abort_requested;
    double working_set_size;
    double max_working_set_size;
    int network_suspended;
};

#endif
