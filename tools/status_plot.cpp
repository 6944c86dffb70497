// CSV and SVG renderings of a session's progress (see status_plot.h).
#include "tools/status_plot.h"

#include <math.h>
#include <stdio.h>

#include <algorithm>

#include "lib/error_numbers.h"
#include "lib/parse.h"

// An interval whose second value is negative is still open, and only the last one can be. A
// repeated suspend keeps the earlier start time instead of opening a second interval.
void StatusHistory::suspend(double t) {
    if (!suspensions.empty() && suspensions.back().second < 0) return;
    suspensions.push_back({t, -1});
}

// Closes the last interval if it is open and otherwise does nothing, so a resume without a suspend
// is harmless.
void StatusHistory::resume(double t) {
    if (!suspensions.empty() && suspensions.back().second < 0) suspensions.back().second = t;
}

// Closing the open interval here gives the last suspension a real end time when the session ends
// while suspended.
void StatusHistory::finish(double t) {
    end = t;
    resume(t);
}

int write_status_csv(const std::string& path, const StatusHistory& history) {
    // The "e" flag of glibc's fopen sets close-on-exec, so a program started meanwhile does not
    // inherit the descriptor; "w" replaces the contents of an existing file.
    FILE* f = fopen(path.c_str(), "we");
    if (!f) return ERR_FOPEN;
    fprintf(f, "t,run,fraction_done,cpu_time,checkpoint_cpu_time,suspended,cores,memory_mb\n");
    for (const StatusPoint& p : history.points) {
        fprintf(f, "%.3f,%d,%.6f,%.3f,%.3f,%d,%.2f,%.1f\n", p.t, p.run, p.fraction, p.cpu,
                p.checkpoint_cpu, p.suspended ? 1 : 0, p.cores, p.memory_mb);
    }
    // fclose writes out what is still buffered, so a failure at that point gives the same code as
    // a failed open.
    return fclose(f) == 0 ? 0 : ERR_FOPEN;
}

namespace {

// A round step for about `ticks` divisions of [0, max].
double tick_step(double max, int ticks) {
    // max must be positive, since log10 is taken of the quotient; the callers pass at least 1. For
    // max 100 and 8 ticks, raw is 12.5 and magnitude 10; 1 * 10 is too small, so the step is 20
    // and the axis gets 5 divisions. The step is never finer than asked for.
    double raw = max / ticks;
    double magnitude = pow(10, floor(log10(raw)));
    for (double m : {1.0, 2.0, 5.0, 10.0}) {
        if (m * magnitude >= raw) return m * magnitude;
    }
    // Covers rounding in log10 or pow that leaves raw just above the last candidate.
    return 10 * magnitude;
}

std::string number_text(double v) {
    char buf[32];
    // %g drops trailing zeros, so ticks read "20" or "2.5", and it switches to exponent form from
    // a million up.
    snprintf(buf, sizeof buf, "%g", v);
    return buf;
}

}  // namespace

namespace {

// The plot's geometry and scales: the upper panel holds fraction done (left
// axis) and CPU time (right axis) against wall time, the lower one cores
// busy and memory, each to its own maximum.
struct Frame {
    // Members are initialised in declaration order, so each constant may use only those above it.
    const double width = 800, height = 560;
    const double left = 64, right = 72, top = 48, bottom = 196;
    // This gives a plot area of 664 by 316. The bottom margin of 196 holds the time labels, the
    // lower panel (y 408 to 498) and the time axis title.
    const double plot_w = width - left - right, plot_h = height - top - bottom;
    const double panel_top = top + plot_h + 44, panel_h = 90;
    double t_max = 1, t_step = 1;
    double cpu_top = 1, cpu_step = 1;
    double cores_max = 0, memory_max = 0;

    explicit Frame(const StatusHistory& h) {
        // The floor of 1 keeps a session without points or duration from giving a zero scale,
        // which x() would divide by.
        t_max = std::max(h.end, 1.0);
        double cpu_max = 0;
        for (const StatusPoint& p : h.points) {
            t_max = std::max(t_max, p.t);
            cpu_max = std::max(cpu_max, p.cpu);
            cores_max = std::max(cores_max, p.cores);
            memory_max = std::max(memory_max, p.memory_mb);
        }
        t_step = tick_step(t_max, 8);
        // Rounding up to a whole step puts the last grid line on the right edge: 130 s gives a
        // step of 20 and an axis that ends at 140.
        t_max = ceil(t_max / t_step) * t_step;
        cpu_step = tick_step(std::max(cpu_max, 1.0), 5);
        // At least one step is kept, so with no CPU time at all the axis still runs from 0 to 0.2
        // and y_cpu never divides by zero.
        cpu_top = std::max(ceil(cpu_max / cpu_step), 1.0) * cpu_step;
    }

    double x(double t) const { return left + plot_w * t / t_max; }
    // SVG y grows downwards, hence the 1 - f: 0.25 lands at 48 + 316 * 0.75 = 285. Values outside
    // 0 to 1 are held at the panel's edge.
    double y_fraction(double f) const {
        return top + plot_h * (1 - std::min(std::max(f, 0.0), 1.0));
    }
    double y_cpu(double c) const { return top + plot_h * (1 - c / cpu_top); }
    // top_value must be above zero; write_usage sees to that.
    double y_usage(double v, double top_value) const {
        return panel_top + panel_h * (1 - std::min(v / top_value, 1.0));
    }
};

// Opens the svg element, which write_legend closes. The title is escaped because a bare & or <
// would make the XML ill-formed.
void write_head(FILE* f, const Frame& fr, const std::string& title) {
    std::string escaped = xml_escape(title, true);
    fprintf(f,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%.0f\" height=\"%.0f\" "
            "viewBox=\"0 0 %.0f %.0f\" font-family=\"sans-serif\" font-size=\"12\">\n"
            "<title>%s</title>\n"
            "<rect x=\"0\" y=\"0\" width=\"%.0f\" height=\"%.0f\" fill=\"white\"/>\n"
            "<text x=\"%.0f\" y=\"24\" font-size=\"15\">%s</text>\n",
            fr.width, fr.height, fr.width, fr.height, escaped.c_str(), fr.width, fr.height, fr.left,
            escaped.c_str());
}

void write_suspensions(FILE* f, const Frame& fr, const StatusHistory& h) {
    fprintf(f, "<g id=\"suspensions\">\n");
    for (const auto& s : h.suspensions) {
        // An interval that was never closed is drawn up to the end of the session.
        double end = s.second < 0 ? h.end : s.second;
        // Bars are at least one unit wide so that a very short suspension stays visible;
        // data-start and data-end keep the times in seconds.
        fprintf(f,
                "<rect class=\"suspended\" x=\"%.2f\" y=\"%.2f\" width=\"%.2f\" height=\"%.2f\" "
                "fill=\"#f2d7a6\" data-start=\"%.3f\" data-end=\"%.3f\"/>\n",
                fr.x(s.first), fr.top, std::max(fr.x(end) - fr.x(s.first), 1.0), fr.plot_h, s.first,
                end);
    }
    fprintf(f, "</g>\n");
}

// The upper panel's grid, its axes' labels and its frame.
void write_axes(FILE* f, const Frame& fr) {
    fprintf(f, "<g id=\"axes\" stroke=\"#cccccc\" stroke-width=\"1\">\n");
    // The small tolerance keeps the last line when repeated addition ends slightly above t_max.
    for (double t = 0; t <= fr.t_max + 1e-9; t += fr.t_step) {
        fprintf(f, "<line x1=\"%.2f\" y1=\"%.2f\" x2=\"%.2f\" y2=\"%.2f\"/>\n", fr.x(t), fr.top,
                fr.x(t), fr.top + fr.plot_h);
    }
    for (int i = 0; i <= 4; i++) {
        // The divisor is 4.0 because integer division would put the first four lines all at 0.
        double yy = fr.y_fraction(i / 4.0);
        fprintf(f, "<line x1=\"%.2f\" y1=\"%.2f\" x2=\"%.2f\" y2=\"%.2f\"/>\n", fr.left, yy,
                fr.left + fr.plot_w, yy);
    }
    fprintf(f, "</g>\n<g id=\"labels\" fill=\"#333333\">\n");
    for (double t = 0; t <= fr.t_max + 1e-9; t += fr.t_step) {
        fprintf(f, "<text x=\"%.2f\" y=\"%.2f\" text-anchor=\"middle\">%s</text>\n", fr.x(t),
                fr.top + fr.plot_h + 16, number_text(t).c_str());
    }
    for (int i = 0; i <= 4; i++) {
        fprintf(f, "<text x=\"%.2f\" y=\"%.2f\" text-anchor=\"end\" fill=\"#1f5fa8\">%d%%</text>\n",
                fr.left - 6, fr.y_fraction(i / 4.0) + 4, i * 25);
    }
    // CPU ticks get labels but no grid lines, as their steps need not fall on the quarter lines of
    // the left axis.
    for (double c = 0; c <= fr.cpu_top + 1e-9; c += fr.cpu_step) {
        fprintf(f, "<text x=\"%.2f\" y=\"%.2f\" fill=\"#b33c1a\">%s</text>\n",
                fr.left + fr.plot_w + 6, fr.y_cpu(c) + 4, number_text(c).c_str());
    }
    // Each side title is rotated about its own anchor point, so it turns in place, centred on the
    // panel's height.
    double mid_y = fr.top + fr.plot_h / 2;
    fprintf(f,
            "<text x=\"%.2f\" y=\"%.2f\" text-anchor=\"middle\">wall time (s)</text>\n"
            "<text x=\"16\" y=\"%.2f\" fill=\"#1f5fa8\" transform=\"rotate(-90 16 %.2f)\" "
            "text-anchor=\"middle\">fraction done</text>\n"
            "<text x=\"%.2f\" y=\"%.2f\" fill=\"#b33c1a\" transform=\"rotate(90 %.2f %.2f)\" "
            "text-anchor=\"middle\">CPU time (s)</text>\n"
            "</g>\n",
            fr.left + fr.plot_w / 2, fr.height - 14, mid_y, mid_y, fr.width - 16, mid_y,
            fr.width - 16, mid_y);
    fprintf(f,
            "<rect x=\"%.2f\" y=\"%.2f\" width=\"%.2f\" height=\"%.2f\" fill=\"none\" "
            "stroke=\"#666666\"/>\n",
            fr.left, fr.top, fr.plot_w, fr.plot_h);
}

void write_restarts(FILE* f, const Frame& fr, const StatusHistory& h) {
    fprintf(f, "<g id=\"restarts\">\n");
    for (double r : h.restarts) {
        fprintf(f,
                "<line class=\"restart\" x1=\"%.2f\" y1=\"%.2f\" x2=\"%.2f\" y2=\"%.2f\" "
                "stroke=\"#444444\" stroke-dasharray=\"5,4\" data-t=\"%.3f\"/>\n"
                "<text x=\"%.2f\" y=\"%.2f\" fill=\"#444444\">restart</text>\n",
                fr.x(r), fr.top, fr.x(r), fr.top + fr.plot_h, r, fr.x(r) + 3, fr.top + 12);
    }
    fprintf(f, "</g>\n");
}

// One <polyline class="series"> per start of the wrapper (a restart begins a
// new line), each point at x(t) and the height y_of gives it.
template <typename Height>
void write_series(FILE* f, const Frame& fr, const StatusHistory& h, const char* series,
                  Height y_of) {
    size_t i = 0;
    // The inner loop moves the shared index past one stretch of equal run numbers, taking at least
    // one point each time, so the outer loop ends. Runs 0, 0, 1 give one line of two points and
    // one of a single point. Points of a run must be adjacent, or that run is split into several
    // lines.
    while (i < h.points.size()) {
        int run = h.points[i].run;
        fprintf(f, "<polyline class=\"%s\" data-run=\"%d\" points=\"", series, run);
        for (bool first = true; i < h.points.size() && h.points[i].run == run; i++, first = false) {
            const StatusPoint& p = h.points[i];
            fprintf(f, "%s%.2f,%.2f", first ? "" : " ", fr.x(p.t), y_of(p));
        }
        fprintf(f, "\"/>\n");
    }
}

void write_progress(FILE* f, const Frame& fr, const StatusHistory& h) {
    fprintf(f, "<g id=\"fraction\" fill=\"none\" stroke=\"#1f5fa8\" stroke-width=\"2\">\n");
    write_series(f, fr, h, "fraction",
                 [&](const StatusPoint& p) { return fr.y_fraction(p.fraction); });
    fprintf(f, "</g>\n");
    fprintf(f, "<g id=\"cpu\" fill=\"none\" stroke=\"#b33c1a\" stroke-width=\"2\">\n");
    write_series(f, fr, h, "cpu", [&](const StatusPoint& p) { return fr.y_cpu(p.cpu); });
    fprintf(f, "</g>\n");
}

// The lower panel: cores busy and resident memory, each to its own scale.
void write_usage(FILE* f, const Frame& fr, const StatusHistory& h) {
    fprintf(f,
            "<g id=\"usage\">\n"
            "<rect x=\"%.2f\" y=\"%.2f\" width=\"%.2f\" height=\"%.2f\" fill=\"none\" "
            "stroke=\"#666666\"/>\n"
            "<text x=\"%.2f\" y=\"%.2f\" fill=\"#2e7d32\">cores busy (max %.1f)</text>\n"
            "<text x=\"%.2f\" y=\"%.2f\" fill=\"#6a1b9a\" text-anchor=\"end\">memory (max %.0f "
            "MB)</text>\n",
            fr.left, fr.panel_top, fr.plot_w, fr.panel_h, fr.left + 4, fr.panel_top - 6,
            fr.cores_max, fr.left + fr.plot_w - 4, fr.panel_top - 6, fr.memory_max);
    // With all values at zero the floor avoids 0 / 0, and the curve lies along the panel's bottom;
    // the captions above still print the true maxima.
    double cores_top = std::max(fr.cores_max, 1e-9);
    double memory_top = std::max(fr.memory_max, 1e-9);
    fprintf(f, "<g fill=\"none\" stroke=\"#2e7d32\" stroke-width=\"1.5\">\n");
    write_series(f, fr, h, "cores",
                 [&](const StatusPoint& p) { return fr.y_usage(p.cores, cores_top); });
    fprintf(f, "</g>\n");
    fprintf(f, "<g fill=\"none\" stroke=\"#6a1b9a\" stroke-width=\"1.5\">\n");
    write_series(f, fr, h, "memory",
                 [&](const StatusPoint& p) { return fr.y_usage(p.memory_mb, memory_top); });
    fprintf(f, "</g>\n");
    fprintf(f, "</g>\n");
}

// Must be written last, because it also closes the svg element.
void write_legend(FILE* f, const Frame& fr) {
    double lx = fr.left + fr.plot_w - 250;
    fprintf(
        f,
        "<g id=\"legend\">\n"
        "<line x1=\"%.0f\" y1=\"30\" x2=\"%.0f\" y2=\"30\" stroke=\"#1f5fa8\" stroke-width=\"2\"/>"
        "<text x=\"%.0f\" y=\"34\">fraction done</text>\n"
        "<line x1=\"%.0f\" y1=\"30\" x2=\"%.0f\" y2=\"30\" stroke=\"#b33c1a\" stroke-width=\"2\"/>"
        "<text x=\"%.0f\" y=\"34\">CPU time</text>\n"
        "<rect x=\"%.0f\" y=\"24\" width=\"14\" height=\"12\" fill=\"#f2d7a6\"/>"
        "<text x=\"%.0f\" y=\"34\">suspended</text>\n"
        "</g>\n</svg>\n",
        lx, lx + 20, lx + 24, lx + 110, lx + 130, lx + 134, lx + 196, lx + 214);
}

}  // namespace

// Call it after StatusHistory::finish, so that the time axis and any open suspension reach the
// session's end. An existing file at path is overwritten.
int write_status_svg(const std::string& path, const StatusHistory& h, const std::string& title) {
    // The scales need the whole history, so they are settled before anything is drawn.
    Frame frame(h);
    FILE* f = fopen(path.c_str(), "we");
    if (!f) return ERR_FOPEN;
    // SVG paints in document order: the suspension bars go beneath the grid, and the curves on top
    // of both.
    write_head(f, frame, title);
    write_suspensions(f, frame, h);
    write_axes(f, frame);
    write_restarts(f, frame, h);
    write_progress(f, frame, h);
    write_usage(f, frame, h);
    write_legend(f, frame);
    return fclose(f) == 0 ? 0 : ERR_FOPEN;
}
