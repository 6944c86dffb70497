/*
 * Turns the way a wrapper run ended into text for the person at the simulator. The explanation
 * comes from two sources: the exit status or signal handed in by the caller, and the files found
 * in the slot at the time of the call. The first part says what the ending means to a client, and
 * the second lists the marker files, quoting the start of two of them. The slot is only read here,
 * so the report has to be made while its files are still as the wrapper left them.
 */
#include "tools/sim_ending.h"

#include <signal.h>
#include <string.h>
#include <unistd.h>

namespace {

// A file that can't be opened gives an empty string, the same as an empty file. Newlines are kept,
// so callers strip or replace them. The limit counts fgets reads of at most 511 characters, so a
// line of 600 characters uses up two of max_lines.
std::string first_lines(const std::string& path, int max_lines) {
    FILE* f = fopen(path.c_str(), "re");
    if (!f) return "";
    std::string out;
    char line[512];
    for (int i = 0; i < max_lines && fgets(line, sizeof line, f); i++) out += line;
    fclose(f);
    return out;
}

}  // namespace

void explain_end(const std::string& slot, int status, bool signaled, int sig, FILE* out) {
    // The markers are looked up once, before anything is printed, so the explanation and the list
    // below it rest on the same answers.
    bool finished = access((slot + "/zelta_finish_called").c_str(), F_OK) == 0;
    bool temp_exit = access((slot + "/zelta_temporary_exit").c_str(), F_OK) == 0;
    bool checkpoint = access((slot + "/wrapper_checkpoint.txt").c_str(), F_OK) == 0;
    fprintf(out, "\n");
    // The signal case has to come first: the session stores 128 + sig as the status of a signaled
    // wrapper too, so a death by SIGTERM (15) carries 143 and would otherwise match the case for a
    // caught SIGTERM.
    if (signaled) {
        fprintf(out, "wrapper ended by signal %d (%s)\n", sig, strsignal(sig));
        fprintf(out,
                "  the client would count this as a crash and restart the wrapper in the slot;\n"
                "  the tasks that the checkpoint file counts as completed are skipped.\n");
    } else {
        fprintf(out, "wrapper exit status %d: ", status);
        switch (status) {
            // Status 0 covers three endings that only the markers tell apart. The finish marker is
            // tested first and wins if both are present.
            case 0:
                if (finished)
                    fprintf(out,
                            "the job completed (finish marker present); the client would\n"
                            "  upload the output files and clean the slot.\n");
                else if (temp_exit)
                    fprintf(out,
                            "temporary exit; the client would start the wrapper again after\n"
                            "  the delay named in zelta_temporary_exit.\n");
                else
                    fprintf(
                        out,
                        "the wrapper stopped on a quit, an abort or a lost client; the\n"
                        "  checkpoint file stays, and a restart in this slot goes on from it.\n");
                break;
            case 195:
                fprintf(out, "a task failed (see \"app exit status\" in stderr.txt).\n");
                break;
            case 193:
                fprintf(out,
                        "the wrapper crashed on a fatal signal (crash report in stderr.txt).\n");
                break;
            case 1:
                fprintf(out,
                        "a fatal set-up error (see stderr.txt): a missing task program, a bad\n"
                        "  pattern, an archive error or an inconsistent checkpoint file.\n");
                break;
            case 12:
                fprintf(out, "the output archive had nothing to pack.\n");
                break;
            case 148:
                fprintf(out, "job.xml could not be opened.\n");
                break;
            case 144:
                fprintf(out, "job.xml is malformed.\n");
                break;
            case 109:
                fprintf(out, "no child process could be created.\n");
                break;
            case 127:
                fprintf(out, "the wrapper program could not be started.\n");
                break;
            // Reached only by a wrapper that exited by itself with 143 or 130 (SIGINT is 2).
            case 128 + SIGTERM:
            case 128 + SIGINT:
                fprintf(out,
                        "the wrapper got %s and stopped the job as on a quit; the\n"
                        "  checkpoint file stays, and a restart in this slot goes on from it.\n",
                        status == 128 + SIGTERM ? "SIGTERM" : "SIGINT");
                break;
            default:
                fprintf(out, "an error (see stderr.txt in the slot).\n");
                break;
        }
    }
    fprintf(out, "markers in the slot:\n");
    fprintf(out, "  zelta_finish_called     %s\n", finished ? "present" : "absent");
    if (temp_exit) {
        // Newlines become spaces to keep the entry on one line: "60\nbusy\n" is shown as "60 busy
        // ".
        std::string t = first_lines(slot + "/zelta_temporary_exit", 2);
        for (char& c : t)
            if (c == '\n') c = ' ';
        fprintf(out, "  zelta_temporary_exit    present: %s\n", t.c_str());
    } else {
        fprintf(out, "  zelta_temporary_exit    absent\n");
    }
    fprintf(out, "  zelta_lockfile          %s\n",
            access((slot + "/zelta_lockfile").c_str(), F_OK) == 0 ? "present" : "absent");
    if (checkpoint) {
        std::string c = first_lines(slot + "/wrapper_checkpoint.txt", 1);
        // The format string ends the line itself, so the newline read from the file is dropped; an
        // empty checkpoint file still shows as present, with nothing after the colon.
        if (!c.empty() && c.back() == '\n') c.pop_back();
        fprintf(out, "  wrapper_checkpoint.txt  present: %s\n", c.c_str());
    } else {
        fprintf(out, "  wrapper_checkpoint.txt  absent\n");
    }
    if (access((slot + "/stderr.txt").c_str(), F_OK) == 0) {
        fprintf(out, "slot: %s (diagnostics in stderr.txt)\n", slot.c_str());
    } else {
        // Before the runtime starts, the wrapper writes to the standard error
        // it was started with: this program's.
        fprintf(out,
                "slot: %s (no stderr.txt: the wrapper stopped before it opened it; its messages\n"
                "  are the lines it wrote to zelta_sim's standard error, above)\n",
                slot.c_str());
    }
    fflush(out);
}
