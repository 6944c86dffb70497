// The progress of one simulated session (every status message the client
// received, the time spans the job was suspended, the wrapper's restarts),
// and its two renderings: a CSV table and a self-contained SVG plot of
// fraction done and CPU time against wall time.
#ifndef ZELTA_TOOLS_STATUS_PLOT_H
#define ZELTA_TOOLS_STATUS_PLOT_H

#include <string>
#include <vector>

// One status message as the client received it.
struct StatusPoint {
    double t = 0;         // seconds since the session started
    int run = 1;          // which start of the wrapper sent it (1, 2, ...)
    double fraction = 0;  // fraction done, 0 to 1
    double cpu = 0;       // CPU seconds
    double checkpoint_cpu = 0;
    bool suspended = false;  // the client had asked for a suspend
    double cores = 0;        // CPU seconds per wall second over the last few messages
    double memory_mb = 0;    // resident MB (2^20 bytes) of the job's processes
};

struct StatusHistory {
    std::vector<StatusPoint> points;
    std::vector<std::pair<double, double>> suspensions;  // [start, end) in session seconds
    std::vector<double> restarts;                        // session seconds of each restart
    double end = 0;                                      // when the session ended

    // Bookkeeping while the session runs.
    void suspend(double t);
    void resume(double t);
    void finish(double t);  // closes an open suspension
};

// Writes the CSV table: a header line, then one line per point with the
// columns t,run,fraction_done,cpu_time,checkpoint_cpu_time,suspended,cores,memory_mb.
// Returns 0, or ERR_FOPEN when the file cannot be written.
int write_status_csv(const std::string& path, const StatusHistory& history);

// Writes the SVG plot: fraction done (left axis) and CPU time (right axis)
// against wall time, suspensions shaded, restarts marked with dashed lines.
// Each start of the wrapper gets a <polyline class="fraction"> and a
// <polyline class="cpu"> (attribute data-run), one point per status
// message, and a lower panel the <polyline class="cores"> and
// <polyline class="memory"> (each scaled to its own maximum, which the panel
// names); each shaded span is a <rect class="suspended">, each restart a
// <line class="restart">. Returns 0, or ERR_FOPEN when the file cannot be written.
int write_status_svg(const std::string& path, const StatusHistory& history,
                     const std::string& title);

#endif
