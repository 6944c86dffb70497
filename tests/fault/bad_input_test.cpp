// Every reader of outside input given truncated, over-long, binary and
// malformed data: job.xml, init_data.xml, the client's shared-memory
// messages, soft-link files, the fraction-done file and input archives.
// Each case runs the built wrapper in a slot (alone, under the client
// simulator, or beside a client of this test's own that writes junk into the
// shared block) and checks that it ends within a deadline, without a crash,
// with the expected status and message.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "runtime/app_ipc.h"
#include "sim_support.h"
#include "slot.h"
#include "zip_writer.h"

namespace {

// How the wrapper is run.
enum class Run {
    Alone,   // the wrapper alone in the slot (standalone unless the case writes init data)
    Sim,     // under the client simulator, with its status log checked
    Client,  // beside this test's own client, which posts junk into the block
};

// The cases fill this by position, so the order of the fields matters. Where task_runs is given as
// false or true, it converts to 0 or 1. The last two members default to null, so a plain case can
// stop after task_runs.
struct Case {
    const char* name;
    std::function<void(const zt::Slot&)> setup;
    Run run;
    // -1 accepts whatever status the run ends with. The deadline, signal, sanitizer and 193 checks
    // still apply, so such a case asks only for an orderly end.
    int status;           // expected exit status
    std::string message;  // expected in the wrapper's output ("" for none)
    int task_runs;        // the task's "ran" file is there afterwards: 1, 0, or -1 either way
    // The test body calls this without a null check, so a Run::Client case must set it. It runs on
    // the client thread, again and again about 20 ms apart, with the generator kept between calls.
    std::function<void(SHM_BLOCK*, std::mt19937&)> junk = nullptr;  // Run::Client
    // Called last, after the wrapper has ended and the common checks are done, while the slot
    // still exists.
    std::function<void(const zt::Slot&)> check = nullptr;           // further checks
};

// googletest finds this overload by argument-dependent lookup and prints the case's name in
// failure messages, not a dump of the object's bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// The standard fixes the output of mt19937 for a given seed, so the same n and seed give the same
// bytes on each run and a failing case can be repeated. All 256 byte values can occur, NUL and '<'
// included.
std::string binary(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (char& c : s) c = (char)(rng() & 0xff);
    return s;
}

// Binary text without NUL and '<' (so that no request can turn up by chance).
std::string junk_text(size_t n, unsigned seed) {
    // Replacing bytes one for one keeps the length at n, which lets a caller put a tag at a known
    // offset.
    std::string s = binary(n, seed);
    for (char& c : s) {
        if (c == '\0' || c == '<') c = '?';
    }
    return s;
}

// Defined ahead of good_job, zip_job and unzip_job, which are built from it: objects at namespace
// scope in one source file are initialised in the order they are written.
const std::string task_xml = "<task><application>ok.sh</application></task>\n";
const std::string good_job = zt::job_xml(task_xml);

// Every slot gets the task script; the job description is the case's.
void job(const zt::Slot& slot, const std::string& xml) { slot.write("job.xml", xml); }

// The body is inserted as it is, so a case can pass unclosed or oversized elements. The fixed head
// takes 38 characters (16 for the first line, 22 for the second), which matters to a case that
// cuts the result short.
std::string init_data(const std::string& body) {
    return "<app_init_data>\n<shm_key>-1</shm_key>\n" + body + "</app_init_data>\n";
}

// What the file outside the slot holds, before and after the run.
const char OUTSIDE[] = "the volunteer's own file\n";

// A setup that plants a link named `name` in the slot, to a file outside it
// (beside the slot directory), and writes the plain job.
std::function<void(const zt::Slot&)> link_to_outside(const std::string& name) {
    // It writes good_job itself, so a case that needs another job has to write job.xml after
    // calling this. A failed ASSERT leaves only this lambda; the test body then stops at its
    // HasFatalFailure check.
    return [name](const zt::Slot& s) {
        job(s, good_job);
        zt::write_file(s.dir + ".outside", OUTSIDE);
        ASSERT_EQ(0, symlink((s.dir + ".outside").c_str(), s.path(name).c_str()));
    };
}

// The check that the file outside kept its bytes; it is removed after.
void outside_unchanged(const zt::Slot& s) {
    // A comparison of the whole content catches truncation and appending as well as overwriting.
    // The file lies beside the slot directory, not in it, so it is unlinked here.
    EXPECT_EQ(OUTSIDE, zt::read_file(s.dir + ".outside"));
    unlink((s.dir + ".outside").c_str());
}

// lstat looks at the link itself, where stat would follow it and report the regular file behind
// it. A path that doesn't exist gives false.
bool is_link(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// A job that packs what its task leaves ("ran", and any "result...").
const std::string zip_job =
    zt::job_xml(task_xml +
                "<zip_output><zipfilename>out.zip</zipfilename><filename>^ran$</filename>"
                "<filename>^result</filename></zip_output>\n");

// A stored-only archive built with minizip; names are taken as given.
void archive(const std::string& path, const std::vector<std::pair<std::string, std::string>>& m) {
    // Each member is entered as a regular file with mode 0644. The ASSERT below ends only this
    // helper, so a failed write shows up in the test body through HasFatalFailure.
    std::vector<zt::ZipMember> members;
    for (const auto& e : m) members.push_back({e.first, e.second, S_IFREG | 0644, 0, false});
    ASSERT_TRUE(zt::write_zip_with_minizip(path, members));
}

// The unpacking comes before the task, so in the cases with a bad archive the missing "ran" file
// shows that the wrapper stopped before running anything.
const std::string unzip_job =
    zt::job_xml("<unzip_input><zipfilename>in.zip</zipfilename></unzip_input>\n" + task_xml);

// A task that writes `content` into its fraction-done file and keeps running
// for a few polls.
std::function<void(const zt::Slot&)> fraction_file(const std::string& content) {
    // The content waits in fraction.src and the task copies it to fd, so the fraction file appears
    // while the wrapper is already polling. "ran" is written only after the 2.5 s sleep, so its
    // presence shows that the task outlived those polls and wasn't cut short.
    return [content](const zt::Slot& slot) {
        slot.write("fraction.src", content);
        slot.write_script("frac.sh", "cp fraction.src fd\nsleep 2.5\necho ran > ran\n");
        job(slot,
            "<job_desc><task><application>frac.sh</application>"
            "<fraction_done_filename>fd</fraction_done_filename></task></job_desc>\n");
    };
}

// Fills one incoming channel: text bytes as given (no terminator added) and
// the flag byte.
void post_raw(MSG_CHANNEL& ch, const std::string& text, char flag = 1) {
    // Byte 0 of the buffer is the flag, so the text starts at byte 1 and is clamped to the size
    // less one. Longer text is cut and can't run into the next channel.
    size_t n = std::min(text.size(), sizeof(ch.buf) - 1);
    memcpy(ch.buf + 1, text.data(), n);
    // The release store comes after the copy, so a reader that loads the flag with acquire and
    // finds it set also sees the text. It doesn't wait for an earlier message to be taken: a new
    // post may overwrite one still being read, which is part of the junk.
    __atomic_store_n(&ch.buf[0], flag, __ATOMIC_RELEASE);
}

// Puts the same text and flag on the four channels that carry messages to the wrapper, so each of
// its readers meets the junk in the same round.
void all_incoming(SHM_BLOCK* b, const std::string& text, char flag = 1) {
    post_raw(b->control_request, text, flag);
    post_raw(b->graphics_mode_request, text, flag);
    post_raw(b->heartbeat, text, flag);
    post_raw(b->trickle_down, text, flag);
}

std::vector<Case> cases() {
    std::vector<Case> c;
    // ---- job.xml
    c.push_back(
        {"JobMissing", [](const zt::Slot&) {}, Run::Alone, 148, "can't open job file", false});
    // Status and message agree: an exit status keeps only the low 8 bits, and -112 modulo 256 is
    // 144. The other cases that expect -112 rely on the same sum.
    c.push_back({"JobEmpty", [](const zt::Slot& s) { job(s, ""); }, Run::Alone, 144,
                 "can't parse job file: -112", false});
    c.push_back({"JobTruncatedInsideTask",
                 [](const zt::Slot& s) { job(s, good_job.substr(0, 30)); }, Run::Alone, 144,
                 "can't parse job file: -112", false});
    c.push_back({"JobTruncatedBeforeEndTag",
                 [](const zt::Slot& s) { job(s, "<job_desc>\n" + task_xml); }, Run::Alone, 144,
                 "can't parse job file: -112", false});
    c.push_back({"JobBinary", [](const zt::Slot& s) { job(s, binary(20000, 1)); }, Run::Alone, 144,
                 "can't parse job file: -112", false});
    // What the parser makes of these bytes isn't pinned down, so the status, the message and
    // whether the good second task runs are left open. The case checks only for an end in time
    // without a crash.
    c.push_back({"JobBinaryInsideTask",
                 [](const zt::Slot& s) {
                     job(s, "<job_desc><task>" + binary(5000, 2) + "</task>" + task_xml +
                                "</job_desc>\n");
                 },
                 Run::Alone, -1, "", -1});
    c.push_back({"JobOtherRoot",
                 [](const zt::Slot& s) { job(s, "<job>\n" + task_xml + "</job>\n"); }, Run::Alone,
                 144, "can't parse job file: -112", false});
    c.push_back({"JobIsADirectory",
                 [](const zt::Slot& s) { mkdir(s.path("job.xml").c_str(), 0755); }, Run::Alone, 1,
                 "slot damaged: job.xml is a directory", false});
    // Opening a FIFO for reading blocks until some process opens it for writing, and none does
    // here. A wrapper that opened job.xml without looking at its type would hang until the
    // deadline.
    c.push_back({"JobIsAFifo", [](const zt::Slot& s) { mkfifo(s.path("job.xml").c_str(), 0644); },
                 Run::Alone, 1, "slot damaged: job.xml is a FIFO", false});
    c.push_back({"JobApplicationOverLong",
                 [](const zt::Slot& s) {
                     job(s, "<job_desc><task><application>" + std::string(100000, 'a') +
                                "</application></task></job_desc>\n");
                 },
                 Run::Alone, 1, "application name longer than 255 characters", false});
    // Ends before any task, with status 1 (not the parse failure's).
    c.push_back({"JobOutputPatternThatDoesNotCompile",
                 [](const zt::Slot& s) {
                     job(s, zt::job_xml("<zip_output><zipfilename>out.zip</zipfilename>"
                                        "<filename>a(b</filename></zip_output>\n" +
                                        task_xml));
                 },
                 Run::Alone, 1, "re_comp_w() failed: -4", false});
    // The loop stops at 8190 characters, which is 4095 one-letter words, and the substr below
    // leaves them whole. The text therefore fits the 8192-byte buffer, but the words far exceed
    // 254 arguments: the message is expected and the task still runs.
    c.push_back({"JobCommandLineFillingItsBuffer",
                 [](const zt::Slot& s) {
                     std::string words;
                     while (words.size() < 8190) words += "w ";
                     job(s, "<job_desc><task><application>ok.sh</application><command_line>" +
                                words.substr(0, 8191) + "</command_line></task></job_desc>\n");
                 },
                 Run::Alone, 0, "command line holds more than 254 arguments", true});
    // A value longer than its 8192-byte buffer is refused by the reader; the
    // task must not run without it.
    c.push_back({"JobCommandLineOverLong",
                 [](const zt::Slot& s) {
                     job(s, "<job_desc><task><application>ok.sh</application><command_line>" +
                                std::string(10000, 'w') + "</command_line></task></job_desc>\n");
                 },
                 Run::Alone, 144, "value of <command_line> too long or malformed", false});
    // The first pattern is valid and only the second, 302 characters with its brackets, is too
    // long. The whole job must be refused, since going on with the first alone would leave files
    // out of the archive unnoticed.
    c.push_back({"JobOutputPatternOverLong",
                 [](const zt::Slot& s) {
                     job(s, "<job_desc>\n" + task_xml +
                                "<zip_output><zipfilename>r.zip"
                                "</zipfilename><filename>^ran$</filename><filename>(" +
                                std::string(300, 'x') + ")</filename></zip_output></job_desc>\n");
                 },
                 Run::Alone, 144, "value of <filename> in job.xml too long or malformed", false});
    c.push_back({"JobValuesFarOverLong",
                 [](const zt::Slot& s) {
                     std::string macros;
                     // One round adds 21 characters, so each of the two values is 63,000
                     // characters long as written in the file.
                     for (int i = 0; i < 3000; i++) macros += "$PROJECT_DIR$NTHREADS";
                     job(s, "<job_desc><task><application>ok.sh</application><setenv>A=" + macros +
                                "</setenv><exec_dir>" + macros + "</exec_dir></task></job_desc>\n");
                 },
                 Run::Alone, 144, "can't parse job file: -112", false});
    c.push_back({"JobTagOverLong",
                 [](const zt::Slot& s) {
                     job(s, "<job_desc><" + std::string(10000, 't') + ">x</" +
                                std::string(10000, 't') + ">\n" + task_xml + "</job_desc>\n");
                 },
                 Run::Alone, -1, "", -1});
    // The closing task tag has to end the task although a, b and c are still open. Status 0 with
    // "ran" present shows that the reader didn't run on to the end of the file looking for their
    // end tags.
    c.push_back({"JobUnclosedElementsInsideTask",
                 [](const zt::Slot& s) {
                     job(s,
                         "<job_desc><task><application>ok.sh</application><a><b><c>"
                         "</task></job_desc>\n");
                 },
                 Run::Alone, 0, "", true});
    // Run under the simulator so that the range check on fraction_done applies. A NaN weight that
    // reached the reported fraction would fail it, because both f >= 0 and f <= 1 are false for
    // NaN.
    c.push_back({"JobWeightNotANumber",
                 [](const zt::Slot& s) {
                     job(s,
                         "<job_desc><task><application>ok.sh</application>"
                         "<weight>nan</weight></task>\n" +
                             task_xml + "</job_desc>\n");
                 },
                 Run::Sim, 0, "", true});
    // ---- init_data.xml
    c.push_back({"InitDataTruncated",
                 [](const zt::Slot& s) {
                     job(s, good_job);
                     // 40 characters keep the 38 of the head and then "<p", so the file ends
                     // inside the name of the project_dir tag and the closing root tag is gone.
                     s.write("init_data.xml",
                             init_data("<project_dir>/p</project_dir>\n").substr(0, 40));
                 },
                 Run::Alone, 0, "Can't parse init data file - running in standalone mode", true});
    c.push_back({"InitDataBinary",
                 [](const zt::Slot& s) {
                     job(s, good_job);
                     s.write("init_data.xml", binary(30000, 3));
                 },
                 Run::Alone, 0, "running in standalone mode", true});
    // Two known fields and one unknown tag name of 100,000 characters each. Unlike an oversized
    // value in job.xml, these must not stop the run: the task still has to finish with status 0.
    c.push_back({"InitDataFieldsOverLong",
                 [](const zt::Slot& s) {
                     job(s, good_job);
                     std::string big(100000, 'x');
                     s.write("init_data.xml",
                             init_data("<project_dir>" + big + "</project_dir>\n<wu_name>" + big +
                                       "</wu_name>\n<" + big + "/>\n"));
                 },
                 Run::Alone, 0, "", true});
    // Combines unclosed nested records with numbers that don't fit: 1e999 overflows a double, and
    // 99999999999 is above 2147483647, the largest 32-bit int. The task must run all the same.
    c.push_back({"InitDataNestedRecordsMalformed",
                 [](const zt::Slot& s) {
                     job(s, good_job);
                     s.write("init_data.xml",
                             init_data("<global_preferences><cpu_usage_limit>1e999"
                                       "</cpu_usage_limit><day_prefs><day_of_week>99"
                                       "</global_preferences>\n<host_info><coprocs><coproc_cuda>"
                                       "<count>-5</count></coprocs>\n<proxy_info><http_server_port>"
                                       "99999999999</http_server_port>\n"));
                 },
                 Run::Alone, 0, "", true});
    c.push_back({"InitDataSharedMemoryFileTooShort",
                 [](const zt::Slot& s) {
                     job(s, good_job);
                     s.write("init_data.xml", init_data(""));
                     // A mapping may be made longer than its file, but touching a page wholly past
                     // the file's end raises SIGBUS. A block file of 100 bytes therefore has to be
                     // turned down by its size before it is used.
                     s.write("zelta_mmap_file", std::string(100, '\0'));
                 },
                 Run::Alone, 0, "Can't set up shared mem: -1. Will run in standalone mode.", true});
    // The pid is far above the highest that Linux hands out (4194304), so no process can have it.
    // The task sleeps 60 s and the test waits 40 s, so the run passes only if the wrapper gives up
    // by itself after its 30 s without a heartbeat. The missing finish marker shows that it didn't
    // end as a completed job.
    c.push_back({"InitDataClientPidOfNoProcess",
                 [](const zt::Slot& s) {
                     job(s,
                         "<job_desc><task><application>/bin/sleep</application>"
                         "<command_line>60</command_line></task></job_desc>\n");
                     s.write("init_data.xml", init_data("<client_pid>2147483646</client_pid>\n"));
                     s.write("zelta_mmap_file", std::string(SHM_BLOCK_SIZE, '\0'));
                 },
                 Run::Alone, 0, "No heartbeat from client for 30 sec - exiting", false, nullptr,
                 [](const zt::Slot& s) { EXPECT_FALSE(s.exists("zelta_finish_called")); }});
    // ---- shared-memory messages (this test is the client)
    c.push_back({"ShmOverLongUnterminated", [](const zt::Slot& s) { job(s, good_job); },
                 Run::Client, 0, "", true,
                 [](SHM_BLOCK* b, std::mt19937&) { all_incoming(b, std::string(1023, 'x')); }});
    c.push_back({"ShmBinary", [](const zt::Slot& s) { job(s, good_job); }, Run::Client, 0, "", true,
                 [](SHM_BLOCK* b, std::mt19937& rng) {
                     // junk_text holds no '<', so no request can be formed and the task must
                     // complete. The flag byte is random too, so the wrapper meets values other
                     // than 0 and 1 there.
                     all_incoming(b, junk_text(1023, (unsigned)rng()), (char)(rng() & 0xff));
                 }});
    c.push_back({"ShmTruncatedAndMalformedRequests", [](const zt::Slot& s) { job(s, good_job); },
                 Run::Client, 0, "", true,
                 [](SHM_BLOCK* b, std::mt19937& rng) {
                     // Each text is cut short, misspelt or carries numbers that aren't finite, and
                     // none may stop the task. No terminator is posted, so the tail of a longer
                     // message stays behind a shorter one: "<quit" straight over "<abort />" reads
                     // "<quitt />".
                     const char* texts[] = {"<susp",
                                            "<suspend",
                                            "<quit",
                                            "<quit/",
                                            "</abort>",
                                            "<abort />",
                                            "<heartbeat",
                                            "<wss>1e999<max_wss>nan",
                                            "<wss>-inf<suspend_network>x",
                                            "<mode_window",
                                            "<window_station>",
                                            "<upload_file_status"};
                     all_incoming(b, texts[rng() % (sizeof texts / sizeof *texts)]);
                 }});
    // The counterpart of the junk cases: a whole request among junk must still be obeyed. The task
    // sleeps 60 s, past the 40 s deadline, so only acting on the quit ends the run in time.
    c.push_back({"ShmQuitInsideJunkIsAQuit",
                 [](const zt::Slot& s) {
                     job(s,
                         "<job_desc><task><application>/bin/sleep</application>"
                         "<command_line>60</command_line></task></job_desc>\n");
                 },
                 Run::Client, 0, "", false,
                 [](SHM_BLOCK* b, std::mt19937&) {
                     // The junk has no '<' of its own, so the tag at offset 100 is the only one.
                     // It replaces exactly 7 characters, which keeps the text at 500, and the
                     // added NUL ends it.
                     post_raw(b->control_request,
                              junk_text(500, 7).replace(100, 7, "<quit/>") + '\0');
                 },
                 [](const zt::Slot& s) { EXPECT_FALSE(s.exists("zelta_finish_called")); }});
    // ---- soft-link files
    c.push_back({"SoftLinkTruncated",
                 [](const zt::Slot& s) {
                     job(s, "<job_desc><task><application>app</application></task></job_desc>\n");
                     s.write("app", "<soft_link>/bin/tr");
                 },
                 Run::Alone, -1, "", false});
    c.push_back({"SoftLinkOverLong",
                 [](const zt::Slot& s) {
                     job(s, "<job_desc><task><application>app</application></task></job_desc>\n");
                     s.write("app", "<soft_link>" + std::string(5000, 'a') + "</soft_link>\n");
                 },
                 // Only the first 511 characters of the line are read: no
                 // whole element, so "app" is the program itself.
                 Run::Alone, 195, "execv() failed", false});
    c.push_back({"SoftLinkBinary",
                 [](const zt::Slot& s) {
                     job(s, "<job_desc><task><application>app</application></task></job_desc>\n");
                     std::string junk = "<soft_link>" + binary(400, 4);
                     s.write("app", junk);
                 },
                 Run::Alone, -1, "", false});
    // Following links until a real file turns up would never end here. The wrapper has to stop
    // following and fail at the exec with status 195.
    c.push_back({"SoftLinkLoop",
                 [](const zt::Slot& s) {
                     job(s, "<job_desc><task><application>a</application></task></job_desc>\n");
                     s.write("a", "<soft_link>b</soft_link>\n");
                     s.write("b", "<soft_link>a</soft_link>\n");
                 },
                 Run::Alone, 195, "execv() failed", false});
    // The expected message names the link's target and not "in", which shows that the link was
    // resolved before the open failed.
    c.push_back({"SoftLinkForStdinToNothing",
                 [](const zt::Slot& s) {
                     job(s,
                         "<job_desc><task><application>ok.sh</application>"
                         "<stdin_filename>in</stdin_filename></task></job_desc>\n");
                     s.write("in", "<soft_link>no/such/file</soft_link>\n");
                 },
                 Run::Alone, 195, "Can't open no/such/file for stdin; exiting", false});
    // Same status as a job file that is simply missing, but the message holds the resolved path.
    c.push_back(
        {"SoftLinkJobToNothing",
         [](const zt::Slot& s) { s.write("job.xml", "<soft_link>no/such/job.xml</soft_link>\n"); },
         Run::Alone, 148, "can't open job file no/such/job.xml", false});
    // ---- the fraction-done file (fractions reported must stay within 0..1)
    c.push_back({"FractionBinary", fraction_file(binary(5000, 5)), Run::Sim, 0, "", true});
    // 1,048,576 digits without a newline: more than a line buffer is likely to hold, and infinity
    // if read whole as a double. Whatever the wrapper takes from it, the fraction it reports must
    // stay within 0..1.
    c.push_back(
        {"FractionOverLongLine", fraction_file(std::string(1 << 20, '7')), Run::Sim, 0, "", true});
    c.push_back({"FractionNotFinite", fraction_file("0.5\nnan\ninf\n-inf\n1e999\n"), Run::Sim, 0,
                 "", true});
    // The last line stops in the middle of a number, as a reader may find it while the task is
    // still writing.
    c.push_back({"FractionTruncatedNumber", fraction_file("0.25\n0."), Run::Sim, 0, "", true});
    c.push_back({"FractionIsADirectory",
                 [](const zt::Slot& s) {
                     s.write_script("frac.sh", "mkdir fd\nsleep 2.5\necho ran > ran\n");
                     job(s,
                         "<job_desc><task><application>frac.sh</application>"
                         "<fraction_done_filename>fd</fraction_done_filename></task></job_desc>\n");
                 },
                 Run::Sim, 0, "", true});
    // A task may leave something other than a regular file under the name:
    // a FIFO (opening it would wait for a writer) or a link to a device that
    // never ends. Neither may stop the wrapper's loop.
    c.push_back({"FractionIsAFifo",
                 [](const zt::Slot& s) {
                     s.write_script("frac.sh", "mkfifo fd\nsleep 2.5\necho ran > ran\n");
                     job(s,
                         "<job_desc><task><application>frac.sh</application>"
                         "<fraction_done_filename>fd</fraction_done_filename></task></job_desc>\n");
                 },
                 Run::Sim, 0, "", true});
    c.push_back({"FractionIsALinkToAnEndlessDevice",
                 [](const zt::Slot& s) {
                     s.write_script("frac.sh", "ln -s /dev/zero fd\nsleep 2.5\necho ran > ran\n");
                     job(s,
                         "<job_desc><task><application>frac.sh</application>"
                         "<fraction_done_filename>fd</fraction_done_filename></task></job_desc>\n");
                 },
                 Run::Sim, 0, "", true});
    // ---- the wrapper's own files, where a task left a trap: a link to a file
    // of the volunteer's (outside the slot), which must keep its bytes
    c.push_back({"CheckpointIsALink", link_to_outside("wrapper_checkpoint.txt"), Run::Alone, 1,
                 "slot damaged: wrapper_checkpoint.txt is a symbolic link; nothing is read or "
                 "written through it",
                 false, nullptr, outside_unchanged});
    // Three checks together show that the link was replaced and not followed: the outside file is
    // unchanged, a whole checkpoint line is in the real file, and no temporary file is left.
    c.push_back({"CheckpointTemporaryFileIsALink", link_to_outside("wrapper_checkpoint_temp.txt"),
                 Run::Alone, 0, "", true, nullptr, [](const zt::Slot& s) {
                     outside_unchanged(s);
                     EXPECT_TRUE(zt::whole_checkpoint_line(s.read("wrapper_checkpoint.txt")));
                     EXPECT_FALSE(s.exists("wrapper_checkpoint_temp.txt"));
                 }});
    c.push_back({"FamilyRecordTemporaryFileIsALink", link_to_outside("wrapper_family.txt.temp"),
                 Run::Alone, 0, "", true, nullptr, outside_unchanged});
    c.push_back({"FinishMarkerIsALink", link_to_outside("zelta_finish_called"), Run::Alone, 0, "",
                 true, nullptr, [](const zt::Slot& s) {
                     outside_unchanged(s);
                     struct stat st;
                     // lstat is needed here: stat would follow a link that had been left in place
                     // and report the outside file as regular, so the check would pass wrongly.
                     ASSERT_EQ(0, lstat(s.path("zelta_finish_called").c_str(), &st));
                     EXPECT_TRUE(S_ISREG(st.st_mode));
                 }});
    c.push_back({"LockFileIsALink", link_to_outside("zelta_lockfile"), Run::Alone, 0,
                 "lock file zelta_lockfile is a symbolic link: removed", true, nullptr,
                 outside_unchanged});
    // The run log refused: its line goes to the wrapper's own standard error.
    c.push_back({"RunLogIsALink", link_to_outside("stderr.txt"), Run::Alone, 1,
                 "slot damaged: stderr.txt is a symbolic link", false, nullptr,
                 [](const zt::Slot& s) {
                     outside_unchanged(s);
                     // The link must still be there: the wrapper refuses this one and leaves it,
                     // while the lock file's link is removed and the run goes on.
                     EXPECT_TRUE(is_link(s.path("stderr.txt")));
                 }});
    c.push_back({"InitDataIsALink", link_to_outside("init_data.xml"), Run::Alone, 1,
                 "slot damaged: init_data.xml is a symbolic link", false, nullptr,
                 outside_unchanged});
    // A record linked to an endless device once grew a restart past 800 MB;
    // a FIFO would hold it. With the records outside the slot the slot's
    // copy is not read at all (status 0), else it is refused (1).
    c.push_back({"FamilyRecordIsALinkToAnEndlessDevice",
                 [](const zt::Slot& s) {
                     job(s, good_job);
                     symlink("/dev/zero", s.path("wrapper_family.txt").c_str());
                 },
                 Run::Alone, -1, "", -1});
    c.push_back({"FamilyRecordIsAFifo",
                 [](const zt::Slot& s) {
                     job(s, good_job);
                     mkfifo(s.path("wrapper_family.txt").c_str(), 0644);
                 },
                 Run::Alone, -1, "", -1});
    // A restart after the first task: the list made at the first start,
    // then replaced by a link.
    c.push_back({"InitialFileListIsALink",
                 [](const zt::Slot& s) {
                     link_to_outside("initial_file_list")(s);
                     // Must come after link_to_outside, which writes the plain job; in the other
                     // order nothing would be packed and the link wouldn't matter. The checkpoint
                     // line makes this start a restart. "ran" present with status 1 and no out.zip
                     // means that the task ran and the packing was refused.
                     job(s, zip_job);
                     s.write("wrapper_checkpoint.txt", "0 0.000000\n");
                 },
                 Run::Alone, 1, "slot damaged: initial_file_list is a symbolic link", true, nullptr,
                 [](const zt::Slot& s) {
                     outside_unchanged(s);
                     EXPECT_FALSE(s.exists("out.zip"));
                 }});
    c.push_back({"OutputArchiveIsALink",
                 [](const zt::Slot& s) {
                     link_to_outside("out.zip")(s);
                     job(s, zip_job);
                 },
                 Run::Alone, 1, "slot damaged: out.zip is a symbolic link", true, nullptr,
                 outside_unchanged});
    // The task makes the link (one there at the start would be in the
    // initial file list): it matches the pattern, but only the task's own
    // file is packed.
    c.push_back(
        {"OutputPatternMatchesALink",
         [](const zt::Slot& s) {
             zt::write_file(s.dir + ".outside", OUTSIDE);
             // Replaces the ok.sh that the test body wrote just before calling the setup. The name
             // result_link matches the job's "^result" pattern, so only the check of the file's
             // type keeps it out of the archive.
             s.write_script("ok.sh", "echo ran > ran\nln -s '" + s.dir + ".outside' result_link\n");
             job(s, zip_job);
         },
         Run::Alone, 0, "zip warning: not packed: result_link is a symbolic link", true, nullptr,
         [](const zt::Slot& s) {
             outside_unchanged(s);
             std::string listing;
             // unzip -Z1 prints one member name per line, so the exact text "ran\n" proves both
             // that the task's file is packed and that nothing else is.
             EXPECT_EQ(0, zt::sh(s.dir, "unzip -Z1 out.zip", &listing));
             EXPECT_EQ("ran\n", listing);
         }});
    // ---- input archives
    c.push_back({"ArchiveValid",
                 [](const zt::Slot& s) {
                     // The control for the cases below: with the same job a good archive is
                     // unpacked, then removed, and the task runs. Without it their failures could
                     // come from the job itself.
                     job(s, unzip_job);
                     archive(s.path("in.zip"), {{"data.txt", "payload\n"}});
                 },
                 Run::Alone, 0, "", true, nullptr,
                 [](const zt::Slot& s) {
                     EXPECT_EQ("payload\n", s.read("data.txt"));
                     EXPECT_FALSE(s.exists("in.zip"));
                 }});
    c.push_back({"ArchiveTruncated",
                 [](const zt::Slot& s) {
                     job(s, unzip_job);
                     archive(s.path("full.zip"), {{"data.txt", binary(4000, 6)}});
                     std::string z = s.read("full.zip");
                     // A zip archive keeps its central directory at the end, so cutting it in half
                     // loses the directory and part of the stored 4000 bytes. The check then makes
                     // sure that no partial data.txt is left behind.
                     s.write("in.zip", z.substr(0, z.size() / 2));
                 },
                 Run::Alone, 1, "zelta_unzip() error: ", false, nullptr,
                 [](const zt::Slot& s) { EXPECT_FALSE(s.exists("data.txt")); }});
    c.push_back({"ArchiveBinary",
                 [](const zt::Slot& s) {
                     job(s, unzip_job);
                     s.write("in.zip", binary(3000, 8));
                 },
                 Run::Alone, 1, "zelta_unzip() error: ", false});
    c.push_back({"ArchiveEmptyFile",
                 [](const zt::Slot& s) {
                     job(s, unzip_job);
                     s.write("in.zip", "");
                 },
                 Run::Alone, 1, "zelta_unzip() error: ", false});
    c.push_back({"ArchiveMemberEscapes",
                 [](const zt::Slot& s) {
                     job(s, unzip_job);
                     // The last component of the slot's path goes into the member name, so that it
                     // is unique to this run and would land beside the slot. For a slot /x/abc the
                     // member is "../abc.escaped", which would become /x/abc.escaped, the path
                     // checked below.
                     archive(s.path("in.zip"),
                             {{"../" + s.dir.substr(s.dir.rfind('/') + 1) + ".escaped", "x"},
                              {"/tmp/" + s.dir.substr(s.dir.rfind('/') + 1) + ".absolute", "x"}});
                 },
                 Run::Alone, 1, "zelta_unzip() error: ", false, nullptr,
                 [](const zt::Slot& s) {
                     EXPECT_FALSE(zt::file_exists(s.dir + ".escaped"));
                     EXPECT_FALSE(zt::file_exists(s.dir + ".absolute"));
                 }});
    c.push_back({"ArchiveMemberNameOverLong",
                 [](const zt::Slot& s) {
                     job(s, unzip_job);
                     // The two names break different Linux limits: 300 characters exceed the 255
                     // of a single file name, and the 5000-character directory also exceeds the
                     // 4096 of a whole path.
                     archive(s.path("in.zip"),
                             {{std::string(300, 'n'), "x"}, {std::string(5000, 'd') + "/f", "x"}});
                 },
                 Run::Alone, 1, "zelta_unzip() error: ", false});
    return c;
}

class BadInput : public testing::TestWithParam<Case> {};

// Each case gets a fresh slot, its setup, one run in its mode, then the checks that all cases
// share, and last its own. Checks that make the later ones meaningless, such as a timeout or a
// signal, are fatal; the rest are collected so that one run reports them all.
TEST_P(BadInput, EndsInTimeWithTheExpectedResult) {
    const Case& c = GetParam();
    zt::Slot slot;
    // Written before the setup, so that a case can put its own ok.sh in its place.
    slot.write_script("ok.sh", "echo ran > ran\n");
    c.setup(slot);
    // An ASSERT that fails inside a setup returns only from that function. Without this line the
    // wrapper would run in a half-made slot and give a misleading failure.
    if (HasFatalFailure()) return;

    std::string out = slot.path("wrapper.out"), err = slot.path("wrapper.err");
    // Longer than the simulator's own 35 s timeout and the 30 s heartbeat limit, so both can act
    // first, and shorter than the 60 s sleeps, so a task that should be stopped can't pass by
    // ending by itself.
    const double deadline = 40;
    zt::RunResult r;
    if (c.run == Run::Sim) {
        pid_t sim = zt::spawn_sim(slot, {"--timeout", "35"});
        r = zt::wait_child(sim, deadline);
    } else if (c.run == Run::Alone) {
        r = zt::run({zt::wrapper_path()}, slot.dir, deadline, out, err);
    } else {
        // This test process is the client: it names itself in the init data
        // (so no heartbeat is needed) and keeps posting junk.
        slot.write("init_data.xml",
                   init_data("<client_pid>" + std::to_string(getpid()) + "</client_pid>\n"));
        // The file has to exist at full size before the wrapper starts. Being all zero, its
        // channels have their flag bytes clear, so no message is waiting before the client's first
        // post.
        slot.write("zelta_mmap_file", std::string(SHM_BLOCK_SIZE, '\0'));
        int fd = open(slot.path("zelta_mmap_file").c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        void* p = mmap(nullptr, SHM_BLOCK_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        // The mapping stays valid after the descriptor is closed.
        close(fd);
        ASSERT_NE(MAP_FAILED, p);
        SHM_BLOCK* block = static_cast<SHM_BLOCK*>(p);
        std::atomic<bool> stop{false};
        // Started before the client thread, so this process has no posting thread yet while the
        // child is created, and the wrapper may begin with an empty block.
        pid_t pid = zt::spawn({zt::wrapper_path()}, slot.dir, out, err);
        std::thread client([&] {
            // The fixed seed makes the sequence of messages the same on each run; when the wrapper
            // sees them still depends on timing.
            std::mt19937 rng(11);
            while (!stop.load()) {
                c.junk(block, rng);
                usleep(20000);
            }
        });
        r = zt::wait_child(pid, deadline);
        // This order matters: the thread must be stopped and joined before the block is unmapped,
        // or it would write to memory that is gone. No ASSERT may stand between the thread's start
        // and the join either, because returning with a joinable std::thread ends the whole test
        // program.
        stop = true;
        client.join();
        munmap(p, SHM_BLOCK_SIZE);
    }

    // Where a message ends up depends on the mode and on how far the wrapper got: the run log, its
    // own output or the simulator's. They are searched as one text, and failures print it whole.
    std::string text =
        slot.read("stderr.txt") + zt::read_file(err) + zt::read_file(out) + slot.read("sim.out");
    ASSERT_FALSE(r.timed_out) << "no end within " << deadline << " s\n" << text;
    ASSERT_EQ(0, r.signal) << text;
    ASSERT_TRUE(r.exited);
    // Searched for in the text because a sanitizer report need not change the exit status:
    // undefined-behaviour reports by default print "runtime error:" and let the program go on.
    EXPECT_EQ(std::string::npos, text.find("AddressSanitizer")) << text;
    EXPECT_EQ(std::string::npos, text.find("runtime error:")) << text;
    // Checked apart from r.signal: here the process has exited normally with a status that stands
    // for a fatal signal. It also covers the cases whose expected status is -1.
    EXPECT_NE(193, r.exit_code) << "a fatal signal\n" << text;
    if (c.status >= 0) {
        EXPECT_EQ(c.status, r.exit_code) << text;
    }
    if (!c.message.empty()) {
        EXPECT_NE(std::string::npos, text.find(c.message)) << text;
    }
    if (c.task_runs >= 0) {
        EXPECT_EQ(c.task_runs == 1, slot.exists("ran")) << text;
    }
    if (c.run == Run::Sim) {
        for (const zt::SimLogEntry& e : zt::read_sim_log(slot.path("sim.log"))) {
            // Entries with a non-empty sent field are passed over, since only the others are read
            // for a status value.
            if (!e.sent.empty()) continue;
            double f = zt::status_value(e.text, "fraction_done");
            // Written as two comparisons that must both hold, so a NaN fails as well as a value
            // outside the range.
            EXPECT_TRUE(f >= 0 && f <= 1) << "fraction_done out of range: " << e.text;
        }
    }
    if (c.check) c.check(slot);
    // Printed for passing cases too, which shows the status that the open (-1) cases ended with
    // and how near a run came to the deadline.
    printf("%s: exit status %d after %.1f s\n", c.name, r.exit_code, r.seconds);
}

// The names become part of the test names, so googletest needs them unique and made of letters,
// digits and underscores. A new case must keep to that.
INSTANTIATE_TEST_SUITE_P(Cases, BadInput, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<Case>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
