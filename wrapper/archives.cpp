// Input archives, the initial file list and the output archive of a job.
#include "wrapper/archives.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "lib/diagnostics.h"
#include "lib/error_numbers.h"
#include "lib/filesys.h"
#include "lib/parse.h"
#include "lib/slot_file.h"
#include "lib/util.h"
#include "regex/regexp.h"
#include "runtime/zelta_api.h"
#include "zip/zelta_zip.h"

namespace {

const char* INITIAL_FILE_LIST = "initial_file_list";
const char* INITIAL_FILE_LIST_TEMP = "initial_file_list_temp";
const char* TEMP_ZIP = "temp.zip";

// What the initial file list may hold: some 64,000 names of the longest
// kind. The writer keeps to it, so a longer list was not written by a wrapper.
constexpr size_t INITIAL_FILE_LIST_MAX_BYTES = 16u << 20;

void unexpected_tag(const XML_PARSER& xp) {
    zelta_log("unexpected tag in job.xml: %s", xp.item_buf);
}

// The slot directory's names in directory order, "." and ".." left out,
// hidden names kept, each cut to 255 characters. False when the directory
// cannot be listed.
bool list_slot_directory(std::vector<std::string>& names) {
    DirHandle dir = dir_open(".");
    if (!dir) return false;
    char name[256];
    while (dir_scan(name, dir, sizeof name) == 0) names.push_back(name);
    dir_close(dir);
    return true;
}

// A value the reader refused (too long for its buffer, or not plain text).
int refused_value(const XML_PARSER& xp) {
    zelta_log("value of <%s> in job.xml too long or malformed", xp.item_buf);
    return ERR_XML_PARSE;
}

int initial_list_failed(const char* what) {
    zelta_log("can't %s %s: %s", what, INITIAL_FILE_LIST_TEMP, strerror(errno));
    return ERR_ENDS_WRAPPER;
}

// A full file system is a state of the host, not of the job: the caller
// ends the run for a restart, which does the step again.
int no_space(const char* what, const std::string& name = std::string()) {
    zelta_log("no space left on the slot's file system while %s%s%s", what, name.empty() ? "" : " ",
              name.c_str());
    return ERR_NO_SPACE;
}

bool is_full_disk(int error) { return error == ENOSPC || error == EDQUOT; }

}  // namespace

int parse_unzip_input(XML_PARSER& xp, ArchiveSettings& archives) {
    std::string name;
    while (!xp.get_tag()) {
        if (xp.item_is_tag) {
            if (xp.match_tag("/unzip_input")) return 0;
            if (xp.parse_string("zipfilename", name)) {
                archives.unzip_filenames.push_back(name);
                continue;
            }
            if (xp.match_tag("zipfilename")) return refused_value(xp);
        }
        unexpected_tag(xp);
    }
    return ERR_XML_PARSE;
}

int parse_zip_output(XML_PARSER& xp, ArchiveSettings& archives) {
    char pattern[256];
    while (!xp.get_tag()) {
        if (xp.item_is_tag) {
            if (xp.match_tag("/zip_output")) return 0;
            if (xp.parse_string("zipfilename", archives.zip_filename)) continue;
            if (xp.parse_str("filename", pattern, sizeof pattern)) {
                tag_regexp* re = nullptr;
                int retval = re_comp_w(&re, pattern);
                if (retval) {
                    zelta_log_plain("re_comp_w() failed: %d", retval);
                    return ERR_ENDS_WRAPPER;
                }
                archives.zip_patterns.push_back(re);
                continue;
            }
            // A pattern or name dropped here would leave outputs unpacked.
            if (xp.match_tag("zipfilename") || xp.match_tag("filename")) return refused_value(xp);
        }
        unexpected_tag(xp);
    }
    return ERR_XML_PARSE;
}

int do_unzip_inputs(const ArchiveSettings& archives) {
    for (const std::string& name : archives.unzip_filenames) {
        // Links are followed (the client's layout may use them), but only to
        // a regular file: a FIFO would hold the unpacker for good.
        struct stat st;
        if (stat(name.c_str(), &st) != 0) continue;
        if (!S_ISREG(st.st_mode)) {
            log_slot_damaged(name.c_str(), slot_file_kind(st));
            return ERR_ENDS_WRAPPER;
        }
        int retval = zelta_zip(ZIP_UNPACK, name, nullptr);
        // Kept, the archive is unpacked again at the next start.
        if (retval == ZIP_UNPACK_NO_SPACE) return no_space("unpacking", name);
        if (retval) {
            zelta_log_plain("zelta_unzip() error: %d", retval);
            return ERR_ENDS_WRAPPER;
        }
        // An archive that stays is unpacked again at the next start.
        retval = zelta_delete_file(name.c_str());
        if (retval) zelta_log_plain("zelta_delete_file() error: %d", retval);
    }
    return 0;
}

int get_initial_file_list() {
    // Without a complete list, packing would take the job's input files too:
    // every failure to record it ends the wrapper.
    std::vector<std::string> names;
    if (!list_slot_directory(names)) {
        zelta_log("can't list the slot directory: %s", strerror(errno));
        return ERR_ENDS_WRAPPER;
    }
    std::string text;
    for (const std::string& name : names) text += name + "\n";
    if (text.size() > INITIAL_FILE_LIST_MAX_BYTES) {
        zelta_log("can't record the slot's %zu names in %s: more than %zu bytes", names.size(),
                  INITIAL_FILE_LIST, INITIAL_FILE_LIST_MAX_BYTES);
        return ERR_ENDS_WRAPPER;
    }
    std::string why;
    int retval = write_file_atomically(INITIAL_FILE_LIST, INITIAL_FILE_LIST_TEMP, text.data(),
                                       text.size(), 0666, &why);
    if (retval == ERR_SLOT_FILE) {
        log_slot_damaged(INITIAL_FILE_LIST_TEMP, why);
        return ERR_ENDS_WRAPPER;
    }
    if ((retval == ERR_FOPEN || retval == ERR_WRITE) && is_full_disk(errno)) {
        return no_space("recording the initial file list");
    }
    if (retval == ERR_FOPEN) return initial_list_failed("create");
    if (retval == ERR_WRITE) return initial_list_failed("write");
    if (retval) {
        zelta_log_plain("zelta_rename() error: %d", retval);
        return ERR_ENDS_WRAPPER;
    }
    return 0;
}

int read_initial_file_list(std::vector<std::string>& names) {
    std::string text, why;
    int r =
        slot_read_file(AT_FDCWD, INITIAL_FILE_LIST, text, INITIAL_FILE_LIST_MAX_BYTES, why, true);
    if (r == ERR_SLOT_FILE) {
        log_slot_damaged(INITIAL_FILE_LIST, why);
        return r;
    }
    if (r) return 0;
    char buf[256];
    for (size_t at = 0; at < text.size();) {
        size_t eol = text.find('\n', at);
        if (eol == std::string::npos) eol = text.size();
        // A line longer than 255 characters: the rest is dropped.
        size_t len = std::min(eol - at, sizeof buf - 1);
        memcpy(buf, text.data() + at, len);
        buf[len] = 0;
        strip_whitespace(buf);
        names.push_back(buf);
        at = eol + 1;
    }
    return 0;
}

int get_zip_inputs(const ArchiveSettings& archives, std::vector<std::string>& files) {
    std::vector<std::string> initial;
    int r = read_initial_file_list(initial);
    if (r) return r;
    std::vector<std::string> names;
    list_slot_directory(names);
    for (const std::string& name : names) {
        if (in_vector(name, initial)) continue;
        for (tag_regexp* re : archives.zip_patterns) {
            regmatch match;
            if (re_exec_w(re, name.c_str(), 1, &match) == 1) {
                files.push_back(name);
                break;
            }
        }
    }
    return 0;
}

namespace {

// do_zip_outputs without its CPU figure; `cpu_start` is the process's CPU
// time when it began, for the run log's line. `packing` is set once there is
// something to pack.
int zip_outputs(const ArchiveSettings& archives, const PackOptions& options, double cpu_start,
                bool& packing) {
    if (archives.zip_filename.empty()) return 0;
    // An earlier run got this far already when the archive is there: a file
    // it made (one link). Anything else of its name would be uploaded in its
    // place, a link's target outside the slot included.
    int dir;
    std::string leaf, why;
    int r = open_path_parent(archives.zip_filename.c_str(), dir, leaf, why);
    if (r == 0) {
        struct stat st;
        r = slot_lstat(dir, leaf.c_str(), st, why);
        close(dir);
        if (r == 0) {
            if (S_ISREG(st.st_mode) && st.st_nlink == 1) return 0;
            why = S_ISREG(st.st_mode) ? "a file with other hard links" : slot_file_kind(st);
            r = ERR_SLOT_FILE;
        }
    }
    if (r == ERR_SLOT_FILE) {
        log_slot_damaged(archives.zip_filename.c_str(), why);
        return ERR_ENDS_WRAPPER;
    }
    packing = true;
    std::vector<std::string> files;
    if (get_zip_inputs(archives, files)) return ERR_ENDS_WRAPPER;
    // With nothing to pack: "Nothing to do!", status 12.
    PackStats stats;
    double start = monotonic_seconds();
    int retval = zelta_zip_pack(TEMP_ZIP, &files, options, &stats);
    if (retval > 0) return retval;  // reported by packing
    if (retval == ERR_NO_SPACE) return no_space("packing", archives.zip_filename);
    if (retval == ERR_JOB_STOPPED) return retval;
    if (retval) {
        zelta_log_plain("zelta_zip() failed: %d", retval);
        return ERR_ENDS_WRAPPER;
    }
    zelta_log("packed %llu members into %s: %llu bytes in, %llu bytes out, %.2f s, %.2f s of CPU",
              static_cast<unsigned long long>(stats.members), archives.zip_filename.c_str(),
              static_cast<unsigned long long>(stats.bytes_in),
              static_cast<unsigned long long>(stats.archive_bytes), monotonic_seconds() - start,
              zelta_worker_thread_cpu_time() - cpu_start);
    retval = zelta_rename(TEMP_ZIP, archives.zip_filename.c_str());
    if (retval) {
        zelta_log_plain("failed to rename temp.zip: %d", retval);
        return ERR_ENDS_WRAPPER;
    }
    return 0;
}

}  // namespace

int do_zip_outputs(const ArchiveSettings& archives, const PackOptions& options,
                   double* packing_cpu) {
    double cpu_start = zelta_worker_thread_cpu_time();
    bool packing = false;
    int retval = zip_outputs(archives, options, cpu_start, packing);
    if (packing_cpu) *packing_cpu = packing ? zelta_worker_thread_cpu_time() - cpu_start : 0;
    return retval;
}

int do_zip_outputs(const ArchiveSettings& archives, int threads) {
    PackOptions options;
    options.threads = threads;
    return do_zip_outputs(archives, options);
}

bool in_vector(const std::string& s, const std::vector<std::string>& list) {
    for (const std::string& entry : list) {
        if (entry == s) return true;
    }
    return false;
}
