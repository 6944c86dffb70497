// The wrapper under the client simulator: status messages, suspend, resume,
// quit and abort as the client sends them.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "sim_support.h"

namespace {

using zt::SimLogEntry;

// A task that records its pid and then sleeps (as itself, so the pid is the sleeper's).
const char* const sleeper_job =
    "<job_desc>\n"
    "  <task><application>/bin/true</application></task>\n"
    "  <task><application>/bin/sh</application><command_line>sleeper.sh</command_line></task>\n"
    "</job_desc>\n";

// The shell runs a trap only once its foreground command has ended, so the loop sleeps in steps of
// 0.05 s; one long sleep would delay the reaction to SIGTERM by its whole length. The trap's line
// in task.log is the proof of SIGTERM that the abort test looks for.
void write_sleeper(const zt::Slot& slot) {
    slot.write("sleeper.sh",
               "echo $$ > task.pid\n"
               "trap 'echo term >> task.log; exit 0' TERM\n"
               "while :; do sleep 0.05; done\n");
}

// Runs a two-task job to its normal end with no actions given, then checks the log three ways: the
// form of each message, the fractions and CPU times they carry, and the gaps between them.
TEST(Simulator, StatusMessagesComeOnceASecondInTheStatusFormat) {
    zt::Slot slot;
    slot.write("job.xml",
               "<job_desc>\n"
               "  <task><application>/bin/sh</application><command_line>t1.sh</command_line>"
               "<weight>1</weight><fraction_done_filename>fd1</fraction_done_filename></task>\n"
               "  <task><application>/bin/sh</application><command_line>t2.sh</command_line>"
               "<weight>3</weight><fraction_done_filename>fd2</fraction_done_filename></task>\n"
               "</job_desc>\n");
    // 1.6 s is longer than one poll gap, so at least one poll should fall while this task reports
    // 0.5.
    slot.write("t1.sh", "echo 0.5 > fd1\nsleep 1.6\n");
    // Burns CPU for two to three seconds, and on a loaded machine (the task
    // runs at the lowest priority) until the shell has had half a second of
    // it: "times" gives the shell's own user and system time.
    slot.write("t2.sh",
               "echo 0.5 > fd2\n"
               "end=$(( $(date +%s) + 3 ))\n"
               "cpu_ms() {\n"
               "  awk 'NR == 1 { split($1, u, \"m\"); split($2, s, \"m\");\n"
               "       print int((u[1] * 60 + u[2] + s[1] * 60 + s[2]) * 1000) }' t2.times\n"
               "}\n"
               "while times > t2.times; [ $(date +%s) -lt $end ] || [ $(cpu_ms) -lt 500 ]; do\n"
               "  i=0; while [ $i -lt 20000 ]; do i=$((i+1)); done\n"
               "done\n");
    // The wait below is longer than the 60 given to the simulator, so the simulator's own limit
    // runs out first and sim.out can tell what happened.
    pid_t sim = zt::spawn_sim(slot, {"--timeout", "60"});
    zt::RunResult r = zt::wait_child(sim, 70);
    ASSERT_TRUE(r.exited) << slot.read("sim.out");
    ASSERT_EQ(0, r.exit_code) << slot.read("sim.out") << slot.read("stderr.txt");

    std::vector<SimLogEntry> log = zt::read_sim_log(slot.path("sim.log"));
    ASSERT_GE(log.size(), 3u);
    // regex_match needs the whole text to fit: these three lines in this order and nothing else.
    // 0.125 has to appear as 1.250000e-01; "nan" or a three-digit exponent fails.
    const std::regex form(
        "<current_cpu_time>-?[0-9]\\.[0-9]{6}e[+-][0-9]{2}</current_cpu_time>\n"
        "<checkpoint_cpu_time>-?[0-9]\\.[0-9]{6}e[+-][0-9]{2}</checkpoint_cpu_time>\n"
        "<fraction_done>-?[0-9]\\.[0-9]{6}e[+-][0-9]{2}</fraction_done>\n");
    double last_cpu = 0;
    bool saw_first_half = false, saw_second_half = false;
    for (size_t i = 0; i < log.size(); i++) {
        const SimLogEntry& e = log[i];
        // No --at was given, so an entry for something sent to the wrapper would be an error here.
        EXPECT_TRUE(e.sent.empty());
        EXPECT_TRUE(std::regex_match(e.text, form)) << e.text;
        // A new task's first poll may report sooner; no gap is ever much over a second.
        if (i > 0) {
            EXPECT_LT(e.t - log[i - 1].t, 1.6) << "at t=" << e.t;
        }
        double cpu = zt::status_value(e.text, "current_cpu_time");
        // This holds across the change of task too, so the CPU time of the finished first task has
        // to stay in the total. As last_cpu starts at 0, a negative first value fails although the
        // pattern above admits a minus sign.
        EXPECT_GE(cpu, last_cpu);
        last_cpu = cpu;
        double f = zt::status_value(e.text, "fraction_done");
        // Weights 1 and 3: half of the first task is 1/8, half of the second 1/4 + 3/8.
        if (std::abs(f - 0.125) < 1e-9) saw_first_half = true;
        if (std::abs(f - 0.625) < 1e-9) saw_second_half = true;
    }
    // A task's end is seen at once: its report and the next task's first
    // come right after each other (one short gap per task at most); the
    // others are a poll apart.
    double long_gaps = 0;
    int n_long = 0, n_short = 0;
    for (size_t i = 1; i < log.size(); i++) {
        // Example: messages at 1.0, 2.0, 2.1 and 3.1 give gaps of 1.0, 0.1 and 1.0. The middle one
        // counts as short, and the mean of the long ones is 1.0.
        double gap = log[i].t - log[i - 1].t;
        if (gap < 0.3) {
            n_short++;
        } else {
            long_gaps += gap;
            n_long++;
        }
    }
    EXPECT_LE(n_short, 2);
    // Stops the test before the divisions below could divide by zero. The mean is checked, not
    // each gap, so one late poll on a busy machine does no harm.
    ASSERT_GT(n_long, 0);
    EXPECT_GT(long_gaps / n_long, 0.75);
    EXPECT_LT(long_gaps / n_long, 1.25);
    EXPECT_TRUE(saw_first_half);
    EXPECT_TRUE(saw_second_half);
    // The script keeps going until its shell has used 500 ms, so 0.3 leaves room for a last
    // message taken a little before the end.
    EXPECT_GT(last_cpu, 0.3) << "the second task's CPU time reaches the client";
    EXPECT_TRUE(slot.exists("zelta_finish_called"));
}

TEST(Simulator, SuspendStopsTheTaskResumeContinuesItAndQuitEndsTheWrapper) {
    zt::Slot slot;
    slot.write("job.xml", sleeper_job);
    write_sleeper(slot);
    // Taken right before the spawn, because the times measured here are compared below with e.t
    // from the simulator's log. The two clocks need to start at nearly the same moment.
    double t0 = zt::now();
    // The 2.5 s between suspend and resume leave room for status messages at one a second, which
    // the count below relies on.
    pid_t sim = zt::spawn_sim(
        slot, {"--timeout", "30", "--at", "1.5:suspend", "--at", "4:resume", "--at", "5.5:quit"});
    ASSERT_TRUE(zt::wait_for([&] { return zt::read_pid_file(slot, "task.pid") > 0; }, 10));
    // The pid is kept in a variable because it is needed again after the wrapper has ended, to
    // check that the task went with it.
    int task = zt::read_pid_file(slot, "task.pid");

    // The order matters: the task has to be seen stopped first, or the next wait, for "not
    // stopped", would succeed at once on a task that was still running.
    ASSERT_TRUE(zt::wait_for([&] { return zt::process_stopped(task); }, 8));
    double stopped_at = zt::now() - t0;
    ASSERT_TRUE(zt::wait_for([&] { return !zt::process_stopped(task); }, 8));
    double continued_at = zt::now() - t0;
    zt::RunResult r = zt::wait_child(sim, 20);
    double ended_at = zt::now() - t0;
    ASSERT_TRUE(r.exited) << slot.read("sim.out");
    EXPECT_EQ(0, r.exit_code) << slot.read("stderr.txt");

    std::vector<SimLogEntry> log = zt::read_sim_log(slot.path("sim.log"));
    // -1 means "not seen in the log". The ASSERT_GE checks below turn a missing action into a
    // failure before its time is used in a subtraction.
    double suspend_sent = -1, resume_sent = -1, quit_sent = -1;
    int status_while_suspended = 0;
    for (const SimLogEntry& e : log) {
        if (e.sent == "<suspend/>") suspend_sent = e.t;
        if (e.sent == "<resume/>") resume_sent = e.t;
        if (e.sent == "<quit/>") quit_sent = e.t;
        // Works by the order of the log: an entry counts once the suspend has been read and until
        // the resume is read.
        if (e.sent.empty() && suspend_sent >= 0 && resume_sent < 0) status_while_suspended++;
    }
    ASSERT_GE(suspend_sent, 0);
    ASSERT_GE(resume_sent, 0);
    ASSERT_GE(quit_sent, 0);
    EXPECT_LT(stopped_at - suspend_sent, 1.5);
    EXPECT_LT(continued_at - resume_sent, 1.5);
    EXPECT_GE(status_while_suspended, 1) << "status keeps coming while suspended";
    // ended_at is measured when the simulator itself has exited, so the limit covers the end of
    // the task, the wrapper and the simulator together.
    EXPECT_LT(ended_at - quit_sent, 3.5);
    EXPECT_TRUE(zt::process_gone(task));
    EXPECT_FALSE(slot.exists("zelta_finish_called"));
    // Only the first character is compared, the number of completed tasks: /bin/true is done and
    // the sleeper is not, so it is 1. One character is enough for a job of two tasks.
    EXPECT_EQ("1", slot.read("wrapper_checkpoint.txt").substr(0, 1))
        << "the checkpoint of the completed first task stays for a restart";
}

// Uses the same job as the suspend test, so the abort comes while the second task sleeps and the
// first is already in the checkpoint.
TEST(Simulator, AbortEndsTheTaskAndTheWrapperKeepingTheCheckpoint) {
    zt::Slot slot;
    slot.write("job.xml", sleeper_job);
    write_sleeper(slot);
    double t0 = zt::now();
    pid_t sim = zt::spawn_sim(slot, {"--timeout", "30", "--at", "2:abort"});
    ASSERT_TRUE(zt::wait_for([&] { return zt::read_pid_file(slot, "task.pid") > 0; }, 10));
    int task = zt::read_pid_file(slot, "task.pid");
    zt::RunResult r = zt::wait_child(sim, 20);
    double ended_at = zt::now() - t0;
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(0, r.exit_code) << slot.read("stderr.txt");
    double abort_sent = -1;
    for (const SimLogEntry& e : zt::read_sim_log(slot.path("sim.log")))
        if (e.sent == "<abort/>") abort_sent = e.t;
    ASSERT_GE(abort_sent, 0);
    EXPECT_LT(ended_at - abort_sent, 3.5);
    EXPECT_TRUE(zt::process_gone(task));
    // Only the script's trap writes this word. A task ended by SIGKILL alone would leave no such
    // line.
    EXPECT_NE(std::string::npos, slot.read("task.log").find("term")) << "the task got SIGTERM";
    EXPECT_FALSE(slot.exists("zelta_finish_called"));
    EXPECT_TRUE(slot.exists("wrapper_checkpoint.txt"));
}

// ---- the progress plot and table ----

struct CsvRow {
    // The fields stand in the order of the CSV columns; read_csv fills them by position and does
    // not look at the header's names.
    double t;
    // 1 for the first start of the wrapper, 2 after the restart.
    int run;
    double fraction, cpu, checkpoint_cpu;
    int suspended;
    double cores, memory_mb;
};

// Gives back the rows and puts the first line into header. Lines that don't parse are dropped
// without a word, so a caller has to compare the number of rows with what it expects.
std::vector<CsvRow> read_csv(const std::string& text, std::string& header) {
    std::vector<CsvRow> rows;
    std::istringstream in(text);
    std::getline(in, header);
    std::string line;
    while (std::getline(in, line)) {
        CsvRow r{};
        // sscanf returns how many values it converted, so a line with seven numbers gives 7 and is
        // skipped. Text after the eighth number goes unnoticed.
        if (sscanf(line.c_str(), "%lf,%d,%lf,%lf,%lf,%d,%lf,%lf", &r.t, &r.run, &r.fraction, &r.cpu,
                   &r.checkpoint_cpu, &r.suspended, &r.cores, &r.memory_mb) == 8)
            rows.push_back(r);
    }
    return rows;
}

// The value of attribute name in the first element of the SVG text that
// holds `marker`, starting the search at *from (advanced past it).
std::string svg_attribute(const std::string& svg, const std::string& marker,
                          const std::string& name, size_t* from) {
    // When the marker is not found, *from stays as it was and the result is empty, which callers
    // use as the end of their search.
    size_t at = svg.find(marker, *from);
    if (at == std::string::npos) return "";
    size_t end = svg.find('>', at);
    // The marker may stand behind other attributes, so the search goes back to the element's own
    // "<" and attributes on either side of the marker are found.
    size_t start = svg.rfind('<', at);
    std::string element = svg.substr(start, end - start);
    *from = end;
    // The leading space keeps a name from matching the tail of a longer one: "points" does not
    // match inside "data-points".
    size_t a = element.find(" " + name + "=\"");
    if (a == std::string::npos) return "";
    // Skips the name plus the space, the equals sign and the opening quote. For "points" that is 6
    // + 3 = 9 characters.
    a += name.size() + 3;
    return element.substr(a, element.find('"', a) - a);
}

// One run with a suspension and a kill gives three records of the same events: log, CSV and SVG.
// The log is the reference; the CSV is checked against it, then the plot against both.
TEST(Simulator, PlotAndTableHoldEveryStatusMessageSuspensionAndRestart) {
    zt::Slot slot;
    slot.write("job.xml",
               "<job_desc><task><application>/bin/sh</application><command_line>steps.sh"
               "</command_line><fraction_done_filename>fd</fraction_done_filename></task>"
               "</job_desc>\n");
    // Eight steps of half a second need at least 4 s of running. Suspended from 1.5 to 3 and with
    // the kill at 4.5, the task has had about 3 s by then, so work is left for the restarted
    // wrapper.
    slot.write("steps.sh",
               "i=0\n"
               "while [ $i -lt 8 ]; do i=$((i+1)); echo $i | awk '{ print $1 / 8 }' >> fd; "
               "sleep 0.5; done\n");
    pid_t sim = zt::spawn_sim(slot, {"--timeout", "40", "--at", "1.5:suspend", "--at", "3:resume",
                                     "--at", "4.5:kill", "--restarts", "1", "--status-csv",
                                     slot.path("status.csv"), "--plot", slot.path("plot.svg")});
    zt::RunResult r = zt::wait_child(sim, 50);
    ASSERT_TRUE(r.exited) << slot.read("sim.out");
    ASSERT_EQ(0, r.exit_code) << slot.read("sim.out") << slot.read("stderr.txt");
    ASSERT_TRUE(slot.exists("zelta_finish_called")) << "the restarted wrapper completes the job";

    std::vector<SimLogEntry> log = zt::read_sim_log(slot.path("sim.log"));
    std::vector<double> status_times;
    double suspend_sent = -1, resume_sent = -1;
    for (const SimLogEntry& e : log) {
        // Entries for sent actions have no row in the CSV, so only status messages are collected
        // for the comparison.
        if (e.sent.empty()) status_times.push_back(e.t);
        if (e.sent == "<suspend/>") suspend_sent = e.t;
        if (e.sent == "<resume/>") resume_sent = e.t;
    }
    ASSERT_GE(suspend_sent, 0);
    ASSERT_GE(resume_sent, 0);

    std::string header;
    std::vector<CsvRow> rows = read_csv(slot.read("status.csv"), header);
    EXPECT_EQ("t,run,fraction_done,cpu_time,checkpoint_cpu_time,suspended,cores,memory_mb", header);
    // Has to stop the test on a mismatch, because the loop below uses one index for both vectors.
    ASSERT_EQ(status_times.size(), rows.size());
    double first_of_second_run = -1, last_of_first_run = -1;
    for (size_t i = 0; i < rows.size(); i++) {
        EXPECT_NEAR(status_times[i], rows[i].t, 0.0015);
        // Both comparisons are strict, here and in the next check, so a row at exactly the time of
        // an action is not judged either way.
        if (rows[i].t > suspend_sent && rows[i].t < resume_sent) {
            EXPECT_EQ(1, rows[i].suspended);
        }
        if (rows[i].t < suspend_sent || rows[i].t > resume_sent) {
            EXPECT_EQ(0, rows[i].suspended);
        }
        // Overwritten by each row of run 1, so it ends as the last one, while the next line keeps
        // only the first row of run 2. The restart mark in the plot has to lie between them.
        if (rows[i].run == 1) last_of_first_run = rows[i].t;
        if (rows[i].run == 2 && first_of_second_run < 0) first_of_second_run = rows[i].t;
        if (i > 0) {
            EXPECT_GE(rows[i].run, rows[i - 1].run);
        }
    }
    ASSERT_GT(first_of_second_run, 4.5) << "status messages of the restarted wrapper";
    EXPECT_DOUBLE_EQ(1.0, rows.back().fraction);

    std::string svg = slot.read("plot.svg");
    ASSERT_EQ(0u, svg.find("<?xml")) << svg.substr(0, 200);
    EXPECT_EQ(std::string::npos, svg.find("href")) << "self-contained";
    EXPECT_NE(std::string::npos, svg.rfind("</svg>"));
    // The points of every line of one series, in order, and how many lines.
    auto series = [&](const std::string& name, int& lines) {
        std::vector<std::pair<double, double>> xy;
        lines = 0;
        size_t from = 0;
        for (;;) {
            // Each call moves from past the element it found, so the loop walks through the lines
            // of this class and ends when none is left.
            std::string pts = svg_attribute(svg, "class=\"" + name + "\"", "points", &from);
            if (pts.empty()) break;
            lines++;
            std::istringstream in(pts);
            std::string pair;
            // Points are separated by white space, and x and y by a comma: "10,80 12.5,75" gives
            // two pairs.
            while (in >> pair) {
                double x, y;
                if (sscanf(pair.c_str(), "%lf,%lf", &x, &y) == 2) xy.push_back({x, y});
            }
        }
        return xy;
    };
    int fraction_lines = 0, cpu_lines = 0;
    std::vector<std::pair<double, double>> xy = series("fraction", fraction_lines);
    // One point per row lets the loop below compare xy[i] with rows[i] directly.
    ASSERT_EQ(rows.size(), xy.size());
    EXPECT_EQ(2, fraction_lines) << "one line per start of the wrapper";
    for (size_t i = 1; i < xy.size(); i++) {
        // Also holds from the last point of the first line to the first point of the second, so
        // the restarted run is not drawn back over the first.
        EXPECT_GE(xy[i].first, xy[i - 1].first);
        // A higher fraction is drawn higher (a smaller y).
        if (rows[i].fraction > rows[i - 1].fraction) {
            EXPECT_LT(xy[i].second, xy[i - 1].second);
        }
    }
    EXPECT_EQ(rows.size(), series("cpu", cpu_lines).size());
    EXPECT_EQ(2, cpu_lines);
    int usage_lines = 0;
    EXPECT_EQ(rows.size(), series("cores", usage_lines).size());
    EXPECT_EQ(2, usage_lines);
    EXPECT_EQ(rows.size(), series("memory", usage_lines).size());
    double memory = 0;
    // The largest value is taken, so rows with a reading of 0 don't fail the test as long as one
    // shows memory in use.
    for (const CsvRow& r : rows) memory = std::max(memory, r.memory_mb);
    EXPECT_GT(memory, 0) << "the task's resident memory";

    size_t from = 0;
    EXPECT_NEAR(suspend_sent,
                atof(svg_attribute(svg, "class=\"suspended\"", "data-start", &from).c_str()),
                0.0015);
    // The search starts over because the lookup of data-start has moved from past the element that
    // data-end is read from.
    from = 0;
    EXPECT_NEAR(resume_sent,
                atof(svg_attribute(svg, "class=\"suspended\"", "data-end", &from).c_str()), 0.0015);
    // from now stands behind the first suspended element, so a hit here would be a second one.
    EXPECT_EQ(std::string::npos, svg.find("class=\"suspended\"", from)) << "one suspension";
    from = 0;
    // A missing mark or attribute gives an empty string, which atof turns into 0, and the first
    // check below then fails.
    double restart = atof(svg_attribute(svg, "class=\"restart\"", "data-t", &from).c_str());
    EXPECT_GT(restart, last_of_first_run);
    EXPECT_LT(restart, first_of_second_run);
    EXPECT_EQ(std::string::npos, svg.find("class=\"restart\"", from)) << "one restart";
}

// ---- the simulator's own edges ----

struct EdgeCase {
    // Becomes the last part of the test's name, so it has to be unique and made of letters, digits
    // and underscores only.
    const char* name;
    // Added after --slot and --wrapper, which the test passes in each case.
    std::vector<std::string> args;
    std::string job_xml;  // written into the slot unless empty
    int exit_status;
    // Each of these texts has to occur somewhere in the combined output, in any order; those in
    // never must not occur at all.
    std::vector<std::string> want;
    std::vector<std::string> never;
};

// GoogleTest finds this by the type of its argument, so it has to stay in the namespace of
// EdgeCase. Without it, a failure would print the struct as raw bytes.
void PrintTo(const EdgeCase& c, std::ostream* os) { *os << c.name; }

const char* const ALL_ACTIONS =
    "actions: suspend resume quit abort stop-heartbeat start-heartbeat die kill";

// The --at rows leave the slot without a job.xml as well, yet expect the complaint about --at, so
// a bad argument has to be reported even when the job is missing too.
std::vector<EdgeCase> edge_cases() {
    return {
        {"at_time_not_a_number", {"--at", "x:quit"}, "", 2, {"bad --at x:quit", ALL_ACTIONS}, {}},
        {"at_without_action", {"--at", "5"}, "", 2, {"bad --at 5", ALL_ACTIONS}, {}},
        {"at_negative_time", {"--at", "-1:quit"}, "", 2, {"bad --at -1:quit", ALL_ACTIONS}, {}},
        {"at_unknown_action",
         {"--at", "5:jump"},
         "",
         2,
         {"unknown action \"jump\"", ALL_ACTIONS},
         {}},
        {"slot_without_job",
         {},
         "",
         2,
         {"holds no job.xml and no --job was given", "--job DIR"},
         {"started wrapper"}},
        {"quit_shows_the_ending",
         {"--at", "2:quit", "--timeout", "30"},
         sleeper_job,
         0,
         {"sent <quit/>", "ending (quit): ", "wrapper ended ", "after the quit (status 0)"},
         {}},
        // The slot's lock and stderr.txt come before job.xml is read: even
        // a job that cannot start leaves its reason there.
        {"malformed_job_says_where",
         {"--timeout", "30"},
         "<job_desc><task>\n",
         144,
         {"job.xml is malformed", "(diagnostics in stderr.txt)"},
         {"no stderr.txt"}},
    };
}

class SimulatorEdge : public ::testing::TestWithParam<EdgeCase> {};

TEST_P(SimulatorEdge, RefusesOrExplains) {
    const EdgeCase& k = GetParam();
    zt::Slot slot;
    // No empty file is written for an empty job_xml: slot_without_job depends on job.xml not being
    // there.
    if (!k.job_xml.empty()) {
        slot.write("job.xml", k.job_xml);
        write_sleeper(slot);
    }
    // The output goes to a directory of its own, so the slot holds only what the case and the
    // simulator put there.
    zt::TempDir out("zelta-sim-out");
    std::vector<std::string> argv{zt::sim_path(), "--slot", slot.dir, "--wrapper",
                                  zt::wrapper_path()};
    argv.insert(argv.end(), k.args.begin(), k.args.end());
    // Both streams go to the same file, so a case need not say which one a message is expected on.
    // The limit of 40 is above the 30 that cases pass as --timeout.
    zt::RunResult r = zt::run(argv, out.dir, 40, out.path("out"), out.path("out"));
    std::string text = zt::read_file(out.path("out"));
    ASSERT_TRUE(r.exited) << text;
    EXPECT_EQ(k.exit_status, r.exit_code) << text;
    for (const std::string& w : k.want)
        EXPECT_NE(std::string::npos, text.find(w)) << w << "\n" << text;
    for (const std::string& w : k.never)
        EXPECT_EQ(std::string::npos, text.find(w)) << w << "\n" << text;
    // In this table 2 is the status of a refusal; such a run must leave the slot without an
    // init_data.xml.
    if (k.exit_status == 2) {
        EXPECT_FALSE(slot.exists("init_data.xml")) << "refused before preparing the slot";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, SimulatorEdge, ::testing::ValuesIn(edge_cases()),
                         [](const ::testing::TestParamInfo<EdgeCase>& i) {
                             // Replaces the default numbering, so a case shows up as
                             // Cases/SimulatorEdge.RefusesOrExplains/at_negative_time and can be
                             // picked with a filter.
                             return std::string(i.param.name);
                         });

}  // namespace
