// zelta_sim --check: one small job directory per mistake, each of which must
// give its finding (element and fix) and exit status, and a clean job that
// must give none.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "sim_support.h"
#include "zip_writer.h"

namespace {

// One file of a case's job directory. The test loop writes text and then sets mode, or, when zip
// has members, builds an archive under name and uses neither text nor mode.
struct JobFile {
    std::string name;
    std::string text;
    // Permission bits in octal, handed to chmod as they stand: 0755 for what the job starts, 0644
    // for data and for the case that wants a script without its execute bit.
    int mode;
    std::vector<zt::ZipMember> zip;  // non-empty: the file is this archive
    // The defaults let a row give just a name and a text: {"params.inp", "1\n"} is a plain file
    // with mode 0644. An archive row has to spell out the text and the mode as well, since zip is
    // the fourth argument.
    JobFile(std::string n, std::string t, int m = 0644, std::vector<zt::ZipMember> z = {})
        : name(std::move(n)), text(std::move(t)), mode(m), zip(std::move(z)) {}
};

// Lets a row build an archive member inside its braces. A name may hold a directory:
// "run/data.txt" in stdin_from_an_archive gives that job both the directory its <exec_dir> names
// and the file on its command line.
zt::ZipMember member(const std::string& name, const std::string& data) {
    zt::ZipMember m;
    m.name = name;
    m.data = data;
    return m;
}

// One row of the table: what goes into the job directory, how the checker is started, and what it
// must answer. Rows are filled by position, so a new field belongs at the end and needs a default,
// or the existing rows shift or stop compiling.
struct CheckCase {
    // Also the last part of the test's name, so it must be unique in the table and hold only
    // letters, digits and underscores, or GoogleTest refuses it.
    const char* name;
    // Empty means that no job.xml is written at all, which is how no_job_xml gets its "cannot be
    // opened".
    std::string job_xml;
    std::vector<JobFile> files;
    bool trial_run;                 // --check --run
    // 0 goes with no findings and 1 with findings in a job that could be read. 2 is for a job.xml
    // that is absent, malformed or has the wrong root element.
    int exit_status;                // 0, 1 or 2
    // Each text is searched for in the whole output by itself: their order does not matter, and
    // further findings beside them do not fail the case.
    std::vector<std::string> want;  // text every one of which the output holds
    // Reaches the checker only when trial_run is set; the other rows pass no --nthreads.
    int nthreads = 2;               // the trial run's --nthreads
    int min_cores = 1;              // the cores the case needs, else it skips
};

// The trial's --nthreads for five busy workers to be clearly more than the
// checker allows (nthreads * 1.25 + 0.5 cores): 2 where at least four cores
// can run them at once, else 1 (two cores: 2.0 against 1.75).
int busy_case_nthreads() { return zt::usable_cores() >= 4 ? 2 : 1; }

// The children_without_multi_process and children_with_multi_process cases run this same script,
// so the <multi_process/> element alone decides between a finding and none. The closing wait keeps
// the script alive while its two background loops compute; without it the task would end at once
// and leave nothing to sample.
const char* const launcher =
    "#!/bin/sh\n"
    "# Two workers that each do a fixed amount of work (one to two seconds of CPU,\n"
    "# so that the trial run's samples, 0.2 s apart, see it above its threshold).\n"
    "for w in 1 2; do\n"
    "  ( i=0; while [ $i -lt 1200000 ]; do i=$((i+1)); done ) &\n"
    "done\n"
    "wait\n";

// Wraps a body into a job of one task. The body goes in as raw XML with nothing escaped, so a row
// can put unknown or wrong elements there on purpose.
std::string task(const std::string& body) {
    return "<job_desc><task>" + body + "</task></job_desc>\n";
}

// The same for several tasks, in the order given, which is the order the findings number them by:
// the second body is "task 2". What is in more follows the last task inside <job_desc>, the place
// for job-wide elements such as <unzip_input>.
std::string tasks(const std::vector<std::string>& bodies, const std::string& more = "") {
    std::string xml = "<job_desc>";
    for (const std::string& b : bodies) xml += "<task>" + b + "</task>";
    return xml + more + "</job_desc>\n";
}

// A program (not a script): a copy of cat, as a team ships its solver.
JobFile binary(const std::string& name) { return {name, zt::read_file("/bin/cat"), 0755}; }

// Adds the #! line and the execute bits, so a row that uses it cannot trip the checks for either.
// The rows that are about those two mistakes spell out their file instead.
JobFile script(const std::string& name, const std::string& body) {
    return {name, "#!/bin/sh\n" + body, 0755};
}

// The table behind CheckerCase. Rows with trial_run false need only the checker's reading of the
// directory; the others really run the job, because their finding depends on what it writes,
// starts or uses. Several mistakes have a clean twin close by, such as stdin_of_a_later_task and
// stdin_that_the_task_before_names, so that a check made too eager fails here as well as one that
// misses.
std::vector<CheckCase> cases() {
    return {
        {"clean",
         task("<application>run.sh</application><multi_process/>"
              "<stdout_filename>out.txt</stdout_filename><weight>2</weight>"),
         {{"run.sh", "#!/bin/sh\necho hi\n", 0755}},
         false,
         0,
         {"no findings"}},
        {"malformed_xml",
         "<job_desc><task><application>/bin/true</application>\n",
         {},
         false,
         2,
         {"job.xml: malformed: the file ends inside <task>", "fix: add </task> </job_desc>"}},
        {"wrong_root",
         "<job><task/></job>\n",
         {},
         false,
         2,
         {"the first element is not <job_desc>"}},
        {"no_job_xml", "", {}, false, 2, {"job.xml: cannot be opened"}},
        {"unknown_element_in_task",
         task("<application>/bin/true</application><multiprocess/>"),
         {},
         false,
         1,
         {"task 1 (true) <multiprocess>: unknown element", "did you mean <multi_process>?"}},
        {"unknown_element_at_top",
         "<job_desc><task><application>/bin/true</application></task><zip_outputs/></job_desc>",
         {},
         false,
         1,
         {"<job_desc> <zip_outputs>: unknown element", "did you mean <zip_output>?"}},
        {"flag_as_word",
         task("<application>/bin/true</application><multi_process>true</multi_process>"),
         {},
         false,
         1,
         {"task 1 (true) <multi_process>: \"true\" is not a flag value, so multi_process stays off",
          "fix: write <multi_process/>"}},
        {"weight_not_a_number",
         task("<application>/bin/true</application><weight>heavy</weight>"),
         {},
         false,
         1,
         {"<weight>: \"heavy\" is not a number"}},
        {"value_refused",
         task("<application>/bin/echo</application><setenv>X=" + std::string(9000, 'x') +
              "</setenv>"),
         {},
         false,
         1,
         {"<setenv>: value longer than 8191 characters: the wrapper refuses the job"}},
        {"command_line_cut",
         task("<application>/bin/echo</application><command_line>" + std::string(5000, 'a') +
              "</command_line>"),
         {},
         false,
         1,
         {"<command_line>: 5000 characters: only the first 4095"}},
        {"too_many_words",
         task("<application>/bin/echo</application><command_line>" +
              [] {
                  std::string s;
                  // 300 words against the limit of 254 leave the 46 that the finding must name. At
                  // two characters each they come to 600, far below the 4095 at which the command
                  // line itself would be cut, so this row meets the word limit alone.
                  for (int i = 0; i < 300; i++) s += "w ";
                  return s;
              }() +
              "</command_line>"),
         {},
         false,
         1,
         {"more than 254 words: the last 46 would be dropped"}},
        {"program_missing",
         task("<application>run.sh</application>"),
         {},
         false,
         1,
         {"task 1 (run.sh) <application>: \"run.sh\" not in the job directory: the wrapper stops "
          "with \"application run.sh missing\" (exit 1)",
          "fix: put the program"}},
        {"program_not_executable",
         task("<application>run.sh</application>"),
         {{"run.sh", "#!/bin/sh\necho hi\n", 0644}},
         false,
         1,
         {"\"run.sh\" is not executable", "fix: chmod +x run.sh"}},
        {"script_without_shebang",
         task("<application>run.sh</application>"),
         {{"run.sh", "echo hi\n", 0755}},
         false,
         1,
         {"neither a program nor a script with a #! line", "fix: make its first line #!/bin/sh"}},
        {"stream_name_with_directory",
         task("<application>/bin/true</application><stdout_filename>out/log.txt</stdout_filename>"),
         {},
         false,
         1,
         {"<stdout_filename>: \"out/log.txt\" names a file in a directory",
          "fix: use a plain file name such as \"log.txt\""}},
        {"fraction_name_with_directory",
         task("<application>/bin/true</application>"
              "<fraction_done_filename>state/fd</fraction_done_filename>"),
         {},
         false,
         1,
         {"<fraction_done_filename>: \"state/fd\" names a file in a directory"}},
        {"pattern_does_not_compile",
         "<job_desc><task><application>/bin/true</application></task><zip_output>"
         "<zipfilename>o.zip</zipfilename><filename>(out</filename></zip_output></job_desc>",
         {},
         false,
         1,
         {"<zip_output> <filename>: \"(out\" does not compile (REGEXP ERROR: "}},
        {"setenv_without_path_for_a_script",
         task("<application>run.sh</application><setenv>DATA=x</setenv>"),
         {{"run.sh", "#!/bin/sh\necho hi\n", 0755}},
         false,
         1,
         {"task 1 (run.sh) <setenv>: no PATH among the entries, and \"run.sh\" is a script",
          "fix: add <inherit_environment/>"}},
        {"pattern_matches_no_new_file",
         "<job_desc><task><application>w.sh</application></task><zip_output>"
         "<zipfilename>o.zip</zipfilename><filename>\\.dat$</filename><filename>^res</filename>"
         "</zip_output></job_desc>",
         {{"w.sh", "#!/bin/sh\nmkdir -p out\necho 1 > out/a.dat\necho 2 > result.txt\n", 0755}},
         true,
         1,
         {"trial run: pattern \"^res\" would pack: result.txt",
          "trial run: pattern \"\\.dat$\" would pack: nothing",
          "trial run: new directories (never packed): out/",
          "pattern \"\\.dat$\" matches none of the files the job wrote",
          "only files directly in the slot are packed, and out/a.dat lies in a subdirectory"}},
        {"children_without_multi_process",
         task("<application>launch.sh</application>"),
         {{"launch.sh", launcher, 0755}},
         true,
         1,
         {"task 1 (launch.sh): started processes that compute", "fix: add <multi_process/>"}},
        // ---- the files a job reads
        {"stdin_misspelt",
         task("<application>/bin/cat</application><stdin_filename>params.in</stdin_filename>"),
         {{"params.inp", "1\n"}},
         false,
         1,
         {"task 1 (cat) <stdin_filename>: \"params.in\" not in the job directory: the task fails "
          "at its start with \"Can't open params.in for stdin; exiting\"",
          "fix: did you mean \"params.inp\"?"}},
        {"exec_dir_missing",
         task("<application>/bin/true</application><exec_dir>run</exec_dir>"),
         {},
         false,
         1,
         {"task 1 (true) <exec_dir>: \"run\" not in the job directory: the task fails at its start "
          "with \"chdir() to run failed\""}},
        {"archive_missing",
         tasks({"<application>/bin/true</application>"},
               "<unzip_input><zipfilename>input.zip</zipfilename></unzip_input>"),
         {{"inputs.zip", "", 0644, {member("a.dat", "1\n")}}},
         false,
         1,
         {"<unzip_input> <zipfilename>: archive \"input.zip\" not in the job directory: the "
          "wrapper passes a missing archive over without a word",
          "fix: did you mean \"inputs.zip\"?"}},
        {"archive_not_a_zip",
         tasks({"<application>/bin/true</application>"},
               "<unzip_input><zipfilename>in.zip</zipfilename></unzip_input>"),
         {{"in.zip", "not an archive\n"}},
         false,
         1,
         {"archive \"in.zip\": not a ZIP archive: the wrapper stops at start"}},
        {"command_line_file_misspelt",
         task("<application>/bin/cat</application><command_line>-n input.dat</command_line>"),
         {{"inputs.dat", "1\n"}},
         false,
         1,
         {"task 1 (cat) <command_line>: \"input.dat\" is not in the job directory, but "
          "\"inputs.dat\" is",
          "fix: did you mean \"inputs.dat\"?"}},
        {"stdin_of_a_later_task",
         tasks({"<application>/bin/true</application>",
                "<application>/bin/cat</application><stdin_filename>params.in</stdin_filename>"}),
         {},
         false,
         1,
         {"task 2 (cat) <stdin_filename>: \"params.in\" not in the job directory; if an earlier "
          "task writes it, ignore this"}},
        {"stdin_from_an_archive",
         tasks({"<application>/bin/cat</application><stdin_filename>params.in</stdin_filename>"
                "<exec_dir>run</exec_dir><command_line>run/data.txt</command_line>"},
               "<unzip_input><zipfilename>in.zip</zipfilename></unzip_input>"),
         {{"in.zip", "", 0644, {member("params.in", "1\n"), member("run/data.txt", "2\n")}}},
         false,
         0,
         {"no findings"}},
        {"stdin_that_the_task_before_names",
         tasks({"<application>gen.sh</application><stdout_filename>params.in</stdout_filename>",
                "<application>/bin/cat</application><stdin_filename>params.in</stdin_filename>"}),
         {script("gen.sh", "echo 1\n")},
         false,
         0,
         {"no findings"}},
        {"stdin_that_an_earlier_task_writes",
         tasks({"<application>gen.sh</application>",
                "<application>/bin/cat</application><stdin_filename>params.in</stdin_filename>"}),
         {script("gen.sh", "echo 1 > params.in\n")},
         true,
         0,
         {"no findings"}},
        {"trial_run_names_the_failed_start",
         tasks({"<application>/bin/true</application>",
                "<application>/bin/cat</application><stdin_filename>params.in</stdin_filename>"}),
         {},
         true,
         1,
         {"trial run: task 2 (cat): the task failed at its start: stdin file params.in missing"}},
        {"trial_run_not_started_when_inputs_lack",
         task("<application>/bin/cat</application><stdin_filename>params.in</stdin_filename>"),
         {},
         true,
         1,
         {"trial run not started: the job lacks files it reads"}},
        {"interpreter_binary_without_path",
         task("<application>/bin/sh</application><command_line>sim.sh</command_line>"
              "<setenv>A=1</setenv>"),
         {{"sim.sh", "echo $A\n"}},
         false,
         1,
         {"task 1 (sh) <setenv>: no PATH among the entries, and \"sh\" runs scripts"}},
        {"interpreter_binary_that_starts_nothing",
         task("<application>/bin/sh</application><command_line>sim.sh</command_line>"
              "<setenv>A=1</setenv>"),
         {{"sim.sh", "echo $A\n"}},
         true,
         0,
         {"no findings"}},
        {"unknown_element_named_by_its_nearest",
         task("<application>/bin/true</application><stdout>out.txt</stdout><env>A=1</env>"),
         {},
         false,
         1,
         {"task 1 (true) <stdout>: unknown element", "did you mean <stdout_filename>?",
          "did you mean <setenv>?"}},
        // ---- clean jobs of the usual kinds
        {"clean_threaded_solver",
         task("<application>solver</application><inherit_environment/>"
              "<setenv>OMP_NUM_THREADS=$NTHREADS</setenv><stdin_filename>params.in</stdin_filename>"
              "<stdout_filename>out.txt</stdout_filename><command_line>-n params.in</command_line>"
              "<checkpoint_filename>solver.ckpt</checkpoint_filename>"
              "<fraction_done_filename>progress</fraction_done_filename>"),
         {binary("solver"), {"params.in", "1\n"}},
         false,
         0,
         {"no findings"}},
        {"clean_interpreter_script",
         task("<application>/bin/sh</application><command_line>sim.sh --out result.dat "
              "--steps 10</command_line><stdout_filename>sim.log</stdout_filename>"),
         {{"sim.sh", "echo done > result.dat\n"}},
         false,
         0,
         {"no findings"}},
        {"clean_launcher_with_workers",
         task("<application>launch.sh</application><multi_process/><inherit_environment/>"
              "<setenv>WORKERS=$NTHREADS</setenv><command_line>$NTHREADS tasks.txt</command_line>"
              "<stdout_filename>launch.log</stdout_filename>"),
         {{"launch.sh", launcher, 0755}, {"tasks.txt", "a\nb\n"}},
         false,
         0,
         {"no findings"}},
        {"clean_daemon_and_task",
         tasks({"<application>monitor.sh</application><daemon/>"
                "<stdout_filename>monitor.log</stdout_filename>",
                "<application>run.sh</application><command_line>monitor.log</command_line>"
                "<fraction_done_filename>fd</fraction_done_filename>"}),
         {script("monitor.sh", "while :; do date; sleep 1; done\n"),
          script("run.sh", "cat \"$1\" > /dev/null\n")},
         false,
         0,
         {"no findings"}},
        {"children_with_multi_process",
         task("<application>launch.sh</application><multi_process/>"),
         {{"launch.sh", launcher, 0755}},
         true,
         0,
         {"no findings", "trial run: used ", " with --nthreads 2; peak memory "}},
        // Five busy workers are clearly more than --nthreads allows.
        {"more_cores_than_nthreads",
         task("<application>launch.sh</application><multi_process/>"),
         {{"launch.sh",
           "#!/bin/sh\nfor w in 1 2 3 4 5; do\n"
           "  ( i=0; while [ $i -lt 1500000 ]; do i=$((i+1)); done ) &\ndone\nwait\n",
           0755}},
         true,
         1,
         {"task 1 (launch.sh): used ",
          "cores at most with --nthreads " + std::to_string(busy_case_nthreads()),
          "fix: pass $NTHREADS in <command_line>"},
         busy_case_nthreads(),
         2},
    };
}

// GoogleTest finds this by argument type, so it has to stay in the namespace of CheckCase. Without
// it a failure would show the parameter as raw bytes.
void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.name; }

// How the checker ended, and the text it printed.
struct Checked {
    zt::RunResult run;
    std::string out;
};

// Runs the checker on a job directory the caller has filled, with 60 as the limit for the run. The
// output goes to a directory of its own, not into the job's, where it would be one more file for
// the checker to find.
Checked check_job(const zt::Slot& job, const std::vector<std::string>& extra) {
    std::vector<std::string> argv{zt::sim_path(), "--check",   "--job",
                                  job.dir,        "--wrapper", zt::wrapper_path()};
    // These come last because they may hold a "--" and the options behind it; a checker option
    // added after them would land on the wrong side of that mark.
    argv.insert(argv.end(), extra.begin(), extra.end());
    zt::TempDir out_dir("zelta-check-out");
    Checked c;
    c.run = zt::run(argv, out_dir.dir, 60, out_dir.path("out"), out_dir.path("out"));
    // Read into c while out_dir still exists, so the caller gets the text itself and needs nothing
    // from the directory after the return.
    c.out = zt::read_file(out_dir.path("out"));
    return c;
}

// Holds no state; it only ties the tests to CheckCase as their parameter, and each test builds its
// own job directory.
class CheckerCase : public ::testing::TestWithParam<CheckCase> {};

// Builds the job directory of one row, runs the checker on it, then compares in three steps: the
// exit status and wanted texts, the agreement between status and finding lines, and, after a trial
// run, that the scratch slot is gone.
TEST_P(CheckerCase, GivesItsFindingWithTheElementAndAFix) {
    const CheckCase& k = GetParam();
    // Comes before anything is written or started. With too few cores the workers could not use
    // enough at once to go over the limit, so the expected finding would be absent for a reason
    // that lies in the machine.
    if (zt::usable_cores() < k.min_cores) {
        GTEST_SKIP() << "needs " << k.min_cores << " cores side by side; this process may use "
                     << zt::usable_cores();
    }
    // A slot serves here as the job directory the checker is pointed at; no wrapper is started in
    // it by the test itself.
    zt::Slot job;
    // An empty job.xml would be another case, a file that opens but holds nothing, so for an empty
    // text the file is left out.
    if (!k.job_xml.empty()) job.write("job.xml", k.job_xml);
    for (const JobFile& f : k.files) {
        // An archive is complete once write_zip has made it; going on to the plain write below
        // would replace it with the row's empty text.
        if (!f.zip.empty()) {
            // Stops the test on failure, since a missing archive would make the checker report a
            // different mistake and hide the real cause.
            ASSERT_TRUE(zt::write_zip(job.path(f.name), f.zip));
            continue;
        }
        job.write(f.name, f.text);
        // The umask does not touch chmod, so the file gets exactly the row's bits whatever the
        // environment, and "not executable" depends on the row alone.
        chmod(job.path(f.name).c_str(), (mode_t)f.mode);
    }
    // A trial row with nthreads 2 adds --run -- --nthreads 2; any other row adds nothing. Both
    // branches name the vector type because the conditional operator cannot work it out from bare
    // braces.
    Checked c = check_job(job, k.trial_run ? std::vector<std::string>{"--run", "--", "--nthreads",
                                                                      std::to_string(k.nthreads)}
                                           : std::vector<std::string>{});
    // An exit code means something only if the process exited by itself, so this stops the test
    // before the code is compared.
    ASSERT_TRUE(c.run.exited) << c.out;
    EXPECT_EQ(k.exit_status, c.run.exit_code) << c.out;
    // EXPECT and not ASSERT, so one run shows every text that is absent.
    for (const std::string& w : k.want)
        EXPECT_NE(std::string::npos, c.out.find(w)) << w << "\n" << c.out;
    // Every finding line names a fix; the last line counts them.
    size_t findings = 0;
    // Walks the output line by line. For "a\nb" the first pass takes "a" and sets start to 2; the
    // second finds no newline, takes "b" and sets start to 3, the size, which ends the loop. Empty
    // output never enters it.
    size_t start = 0;
    while (start < c.out.size()) {
        size_t end = c.out.find('\n', start);
        std::string line = c.out.substr(start, end - start);
        // The last line may lack its newline. Then end is npos, and npos + 1 wraps round to 0,
        // which would start the walk again without end.
        start = end == std::string::npos ? c.out.size() : end + 1;
        // Counts lines, not matches, and looks for the text with its semicolon, so that "fix: "
        // elsewhere in a line does not count.
        if (line.find("; fix: ") != std::string::npos) findings++;
    }
    // Compares two truth values, not numbers: status 0 must come with no finding line, and status
    // 1 or 2 with at least one. This holds even rows whose wanted texts mention no fix, such as
    // wrong_root, to giving one.
    EXPECT_EQ(k.exit_status == 0, findings == 0) << c.out;
    // A scratch slot of a trial run is removed.
    if (k.trial_run && c.out.find("trial run not started") == std::string::npos) {
        // The checker prints where its trial ran, and that line is the test's only way to learn
        // the path. A trial that was not started has no such line, hence the condition above.
        size_t at = c.out.find("trial run in ");
        ASSERT_NE(std::string::npos, at) << c.out;
        // 13 is the length of "trial run in ", and the path reaches to the next space. With at = 0
        // and "trial run in /tmp/s1 ", the space is at 20, so 20 - 13 = 7 characters give
        // "/tmp/s1". A scratch path that itself held a space would be cut short, and the check
        // below would then look at the wrong name.
        std::string slot = c.out.substr(at + 13, c.out.find(' ', at + 13) - at - 13);
        EXPECT_FALSE(zt::file_exists(slot)) << slot;
    }
}

// The table is built while tests are being registered, before any test body runs, so its rows must
// not rely on something a test sets up.
INSTANTIATE_TEST_SUITE_P(Jobs, CheckerCase, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<CheckCase>& i) {
                             // Names each test after its row, as in
                             // Jobs/CheckerCase.GivesItsFindingWithTheElementAndAFix/clean, so
                             // that one row can be picked with a filter and keeps its name when
                             // others are added before it.
                             return std::string(i.param.name);
                         });

// Checks the examples without --run, so no job is started and the test stays quick;
// ExampleTrialRun is the one that runs them.
TEST(Checker, EveryExampleJobPasses) {
    std::vector<std::string> examples;
    DIR* d = opendir(ZELTA_SOURCE_DIR "/examples");
    // readdir must not be given a null pointer, so an examples directory that cannot be opened
    // ends the test here.
    ASSERT_TRUE(d);
    while (dirent* e = readdir(d)) {
        // Passes over "." and ".." along with hidden entries.
        if (e->d_name[0] != '.')
            examples.push_back(ZELTA_SOURCE_DIR "/examples/" + std::string(e->d_name));
    }
    // Closed before the next ASSERT, which returns from the test when it fails and would otherwise
    // leave the directory open.
    closedir(d);
    // With an empty list the loop below would do nothing and the test would pass without having
    // checked a job.
    ASSERT_FALSE(examples.empty());
    for (const std::string& dir : examples) {
        // Entries that are not jobs, such as a plain file beside the example directories, are
        // passed over.
        if (!zt::file_exists(dir + "/job.xml")) continue;
        std::vector<std::string> argv{zt::sim_path(), "--check", "--job", dir};
        // A fresh directory for each example, so the text shown for a failure comes from that
        // example alone.
        zt::TempDir out("zelta-check-out");
        zt::RunResult r = zt::run(argv, out.dir, 60, out.path("out"), out.path("out"));
        // The exit status is enough here, as CheckerCase holds status 0 to mean no finding lines.
        // EXPECT lets the loop go on, so one run names every example that fails.
        EXPECT_TRUE(r.exited && r.exit_code == 0) << dir << "\n" << zt::read_file(out.path("out"));
    }
}

}  // namespace
