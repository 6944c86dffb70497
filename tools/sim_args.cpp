/*
 * Turns the simulator's command line into an Options record. parse_args walks the arguments once
 * from left to right, checks each value as it meets it, and stops at the first bad one with a
 * logged message. The small helpers before it judge action names and numbers, so that the options
 * share the same rules. Besides filling the fields, the walk keeps a raw copy of most arguments in
 * session_args, leaving out those that concern the batch or name the slot. Help and version
 * requests print their text and end the process from inside the parser.
 */
#include "tools/sim_args.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "lib/diagnostics.h"
#include "lib/version.h"

namespace {

// Printed as it stands by --help. The text is not tied to the code: a new option or action needs
// its lines here as well as in parse_args or ACTIONS. The defaults it quotes are not set in this
// file, so a changed default has to be changed here too.
const char* const usage_text =
    "usage: zelta_sim [options] [-- wrapper arguments...]\n"
    "\n"
    "Runs the job wrapper in a slot directory the way the zelta client does.\n"
    "\n"
    "Slot:\n"
    "  --job DIR             copy the job directory DIR (job.xml and input files)\n"
    "                        into the slot before starting\n"
    "  --slot DIR            the slot directory (created if missing; default: a new\n"
    "                        directory under ./slots/). Run again on the same slot\n"
    "                        without --job to restart the job as the client would.\n"
    "  --wrapper PATH        the wrapper program (default: 'wrapper' beside zelta_sim)\n"
    "  --project-dir DIR     the project directory named in init_data.xml\n"
    "                        (default: the job directory, else the slot)\n"
    "  --checkpoint-period S checkpoint period in init_data.xml (default 60)\n"
    "  --client-pid MODE     client_pid in init_data.xml: 'self' (default, this\n"
    "                        process), 'none' (omitted: heartbeats alone tell the\n"
    "                        wrapper that the client lives), 'standin' (a child\n"
    "                        process that the 'die' action kills), or a number\n"
    "  --no-init-data        write no init_data.xml (standalone mode)\n"
    "  --no-shmem            create no shared-memory file (standalone mode)\n"
    "\n"
    "Control:\n"
    "  --at T:ACTION         at T seconds after the start, do ACTION; repeatable.\n"
    "                        ACTION is one of: suspend resume quit abort\n"
    "                        stop-heartbeat start-heartbeat die kill\n"
    "                        (die = stop heartbeats and end the stand-in client;\n"
    "                        kill = SIGKILL the wrapper, as a crash would)\n"
    "  --no-heartbeat        never post heartbeats\n"
    "  --timeout S           SIGKILL the wrapper after S seconds\n"
    "  --restarts N          when the wrapper ends without completing (killed,\n"
    "                        crashed, quit, client lost), start it again in the\n"
    "                        same slot, as the client would; at most N times\n"
    "  --status-log FILE     append every status message to FILE, each after a\n"
    "                        line '# t=SECONDS', and a line '# t=SECONDS sent\n"
    "                        REQUEST' for each control request (for scripts and tests)\n"
    "  --status-csv FILE     at the end, write every status message to FILE as CSV\n"
    "                        (t,run,fraction_done,cpu_time,checkpoint_cpu_time,suspended)\n"
    "  --plot FILE.svg       at the end, plot fraction done and CPU time against\n"
    "                        wall time (suspensions shaded, restarts marked)\n"
    "  --quiet               no status display\n"
    "  --help                this text\n"
    "  --version             the version, platform and commit of this build\n"
    "\n"
    "Checking a job before it ships:\n"
    "  --check --job DIR     read DIR/job.xml with the wrapper's own reader and list\n"
    "                        each mistake with its element and a fix, every file\n"
    "                        the tasks read included; exit 0 when clean, 1 with\n"
    "                        findings, 2 when the job cannot be read\n"
    "  --check --run         also run the job once in a scratch slot (or --slot):\n"
    "                        list the new files each zip_output pattern would pack\n"
    "                        and the processes each task started, and name why a\n"
    "                        task failed at its start (not run when inputs lack)\n"
    "\n"
    "Many jobs at once:\n"
    "  --batch DIR           run every subdirectory of DIR that holds a job.xml as\n"
    "                        a job of its own, each in a new slot (below --slot DIR\n"
    "                        when given); the other options apply to every job;\n"
    "                        then a summary table. Exit 0 when every job completed\n"
    "  --slots K             K jobs at once (default: the cores / --nthreads)\n"
    "  --batch-csv FILE      the summary also as CSV\n"
    "\n"
    "Keys on a terminal: s suspend, r resume, q quit, a abort, h heartbeats\n"
    "on/off, d die, k kill the wrapper.\n"
    "\n"
    "The exit status is the wrapper's (128 + signal number when a signal ended it).\n";

// The names that --at accepts, in the order in which error messages list them. Parsing stores an
// action as text, so the code that carries it out must know the same spelling.
const char* const ACTIONS[] = {"suspend",        "resume",          "quit", "abort",
                               "stop-heartbeat", "start-heartbeat", "die",  "kill"};

// The match is exact and case-sensitive: "Suspend" is refused, and so is the empty action of "5:".
bool known_action(const std::string& a) {
    for (const char* k : ACTIONS) {
        if (a == k) return true;
    }
    return false;
}

std::string action_list() {
    std::string out;
    // The space goes before every name but the first, giving "suspend resume quit" and so on
    // without a trailing blank.
    for (const char* k : ACTIONS) out += std::string(out.empty() ? "" : " ") + k;
    return out;
}

// A whole text that is a finite number of seconds, not negative.
bool seconds_value(const std::string& text, double& out) {
    if (text.empty()) return false;
    char* end = nullptr;
    // strtod sets errno on a range error but does not reset it on success, so an old value would
    // make a good number look bad.
    errno = 0;
    double v = strtod(text.c_str(), &end);
    // *end refuses trailing text such as "5s", and also text with no number, where end stays at
    // the start. Writing !(v >= 0) catches NaN, for which every such comparison is false. The
    // upper limit refuses infinity and keeps the value within int range, which the casts for
    // --restarts and --slots rely on. out is left untouched on failure.
    if (*end || errno || !(v >= 0) || v > 1e9) return false;
    out = v;
    return true;
}

}  // namespace

// Returns false after logging the reason; o then still holds what the earlier arguments set. When
// an option with a value is repeated, the last value wins, except for --at, which adds an action
// each time.
bool parse_args(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; i++) {
        // Remembers where the option itself stands, because value() and the "--" branch move i
        // forward. The copy at the end of the loop needs the whole range.
        int first = i;
        std::string a = argv[i];
        // Captures i by reference, so taking a value also steps the loop past it. The next
        // argument is taken as it is, even when it starts with a dash.
        auto value = [&](std::string& out) {
            if (i + 1 >= argc) {
                zelta_log_plain("zelta_sim: %s needs a value", a.c_str());
                return false;
            }
            out = argv[++i];
            return true;
        };
        std::string v;
        if (a == "--help" || a == "-h") {
            fputs(usage_text, stdout);
            exit(0);
        } else if (a == "--version") {
            printf("%s\n", zelta_build_line("zelta_sim").c_str());
            exit(0);
        } else if (a == "--") {
            // Takes everything that is left, so nothing after "--" is read as a simulator option.
            // i ends at argc, and the outer loop then stops.
            for (i++; i < argc; i++) o.wrapper_args.push_back(argv[i]);
        } else if (a == "--job") {
            if (!value(o.job_dir)) return false;
        } else if (a == "--slot") {
            if (!value(o.slot_dir)) return false;
        } else if (a == "--wrapper") {
            if (!value(o.wrapper)) return false;
        } else if (a == "--project-dir") {
            if (!value(o.project_dir)) return false;
        } else if (a == "--checkpoint-period") {
            if (!value(v)) return false;
            if (!seconds_value(v, o.checkpoint_period)) {
                zelta_log_plain("zelta_sim: bad --checkpoint-period %s (want seconds)", v.c_str());
                return false;
            }
        } else if (a == "--client-pid") {
            if (!value(o.client_pid_mode)) return false;
            const std::string& m = o.client_pid_mode;
            // strspn counts the leading digits; when that equals the length, the text has nothing
            // but digits, so "12a" and "-5" are refused. The mode is stored as text in either
            // case.
            if (m != "self" && m != "none" && m != "standin" &&
                strspn(m.c_str(), "0123456789") != m.size()) {
                zelta_log_plain("zelta_sim: bad --client-pid %s", m.c_str());
                return false;
            }
        } else if (a == "--no-init-data") {
            o.init_data = false;
        } else if (a == "--no-shmem") {
            o.shmem = false;
        } else if (a == "--no-heartbeat") {
            o.heartbeat = false;
        } else if (a == "--timeout") {
            if (!value(v)) return false;
            if (!seconds_value(v, o.timeout)) {
                zelta_log_plain("zelta_sim: bad --timeout %s (want seconds)", v.c_str());
                return false;
            }
        } else if (a == "--status-log") {
            if (!value(o.status_log)) return false;
        } else if (a == "--quiet") {
            o.quiet = true;
        } else if (a == "--at") {
            if (!value(v)) return false;
            // Splits at the first colon: "5:suspend" gives the time 5 and the action "suspend".
            // Without a colon, when holds the whole text, and the test below refuses it before
            // trying it as a number.
            size_t colon = v.find(':');
            std::string when = v.substr(0, colon);
            std::string act = colon == std::string::npos ? "" : v.substr(colon + 1);
            double at = 0;
            if (colon == std::string::npos || !seconds_value(when, at)) {
                zelta_log_plain(
                    "zelta_sim: bad --at %s: want SECONDS:ACTION with SECONDS a number of "
                    "seconds from the start (e.g. --at 5:suspend); actions: %s",
                    v.c_str(), action_list().c_str());
                return false;
            }
            if (!known_action(act)) {
                zelta_log_plain("zelta_sim: bad --at %s: unknown action \"%s\"; actions: %s",
                                v.c_str(), act.c_str(), action_list().c_str());
                return false;
            }
            // Actions are stored in the order given, not by time: "--at 10:resume --at 5:suspend"
            // keeps resume first.
            o.actions.push_back({at, act, false});
        } else if (a == "--status-csv") {
            if (!value(o.status_csv)) return false;
        } else if (a == "--plot") {
            if (!value(o.plot)) return false;
        } else if (a == "--restarts") {
            if (!value(v)) return false;
            double n = 0;
            // The number is read as seconds are, then compared with its whole part: 2.5 becomes 2
            // and is refused, while "3" and "3.0" both pass. Zero is allowed here.
            if (!seconds_value(v, n) || n != (int)n) {
                zelta_log_plain("zelta_sim: bad --restarts %s (want a whole number)", v.c_str());
                return false;
            }
            o.restarts = (int)n;
        } else if (a == "--check") {
            o.check = true;
        } else if (a == "--run") {
            o.check_run = true;
        } else if (a == "--batch") {
            if (!value(o.batch_dir)) return false;
        } else if (a == "--batch-csv") {
            if (!value(o.batch_csv)) return false;
        } else if (a == "--slots") {
            if (!value(v)) return false;
            double n = 0;
            // The same whole-number test as for --restarts, but 0 is refused too, since no job
            // could ever run with no slots.
            if (!seconds_value(v, n) || n != (int)n || n < 1) {
                zelta_log_plain("zelta_sim: bad --slots %s (want a whole number, 1 or more)",
                                v.c_str());
                return false;
            }
            o.batch_slots = (int)n;
        } else {
            // A bare word ends up here as well: there are no positional arguments, so a job
            // directory has to follow --job.
            zelta_log_plain("zelta_sim: unknown option %s (see --help)", a.c_str());
            return false;
        }
        // Only accepted options get this far, as the failing ones have returned. With "--batch
        // jobs --slots 4 --timeout 60", session_args receives just "--timeout" and "60". --slot is
        // left out because in a batch it names the directory above the jobs' slots, not the slot
        // of one job.
        if (a != "--batch" && a != "--batch-csv" && a != "--slots" && a != "--slot") {
            // Copies the option together with its value. The test against argc matters after "--",
            // where i equals argc and argv[i] is no argument.
            for (int k = first; k <= i && k < argc; k++) o.session_args.push_back(argv[k]);
        }
    }
    return true;
}
