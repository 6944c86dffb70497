// The job checker (see job_checker.h).
#include "tools/job_checker.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "lib/diagnostics.h"
#include "lib/error_numbers.h"
#include "lib/filesys.h"
#include "lib/miofile.h"
#include "lib/parse.h"
#include "lib/procinfo.h"
#include "lib/sandbox.h"
#include "lib/spawn.h"
#include "regex/regexp.h"
#include "regex/regexp_memory.h"
#include "runtime/resolve_filename.h"
#include "tools/sandbox_check.h"
#include "wrapper/archives.h"
#include "wrapper/task.h"
#include "zip/zip_format.h"

namespace {

// ---- job.xml as a tree of elements -------------------------------------
//
// The wrapper's reader consumes what it does not know without saying which
// element it was; the checker first reads the file into a small tree with
// the same scanner (XML_PARSER::get_aux), so that it can name every element.

struct XmlElement {
    std::string name;
    std::string text;         // text content, unescaped (CDATA as it stands)
    size_t raw_len = 0;       // length of the longest text item as the reader sees it
    bool empty_form = false;  // written as <name/>
    bool overflow = false;    // a text item longer than the scan buffer
    std::vector<XmlElement> children;
};

constexpr int TREE_SCAN_LEN = 1 << 20;

// Reads the elements below the root (whose start tag parse_start has read).
// unclosed receives the names of the elements still open at the end of the
// file, outermost first (empty when </root> was read).
void read_tree(XML_PARSER& xp, XmlElement& root, std::vector<std::string>& unclosed) {
    std::vector<char> buf(TREE_SCAN_LEN);
    std::vector<XmlElement*> open{&root};
    for (;;) {
        int r = xp.get_aux(buf.data(), TREE_SCAN_LEN);
        if (r == SCAN_END) {
            for (XmlElement* e : open) unclosed.push_back(e->name);
            return;
        }
        XmlElement& top = *open.back();
        if (r == SCAN_OVERFLOW) {
            top.overflow = true;
            continue;
        }
        std::string item = buf.data();
        if (r == SCAN_TAG) {
            if (item.empty() || item[0] == '?' || item[0] == '!') continue;
            if (item[0] == '/') {
                // An end tag closes the innermost element of that name.
                std::string name = item.substr(1);
                for (size_t i = open.size(); i-- > 1;) {
                    if (open[i]->name == name) {
                        open.resize(i);
                        break;
                    }
                }
                if (name == root.name && open.size() == 1) return;
                continue;
            }
            XmlElement child;
            if (item.back() == '/') {
                item.pop_back();
                child.empty_form = true;
            }
            child.name = item;
            top.children.push_back(child);
            if (!top.children.back().empty_form) open.push_back(&top.children.back());
            continue;
        }
        top.raw_len = std::max(top.raw_len, item.size());
        if (r == SCAN_TEXT) {
            std::vector<char> text(item.begin(), item.end());
            text.push_back(0);
            xml_unescape(text.data());
            item = text.data();
        }
        top.text += item;
    }
}

// ---- small helpers -------------------------------------------------------

// The texts of the logger's lines, joined with "; " (empty ones left out).
std::string joined_texts(const std::vector<LogLine>& lines) {
    std::string out;
    for (const LogLine& l : lines) {
        if (l.text.empty()) continue;
        if (!out.empty()) out += "; ";
        out += l.text;
    }
    return out;
}

// Drops the "HH:MM:SS (pid): " prefix of diagnostic lines and joins them.
std::string without_prefixes(const std::string& text) {
    std::string out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        size_t close = line.find("): ");
        if (line.size() > 10 && line[2] == ':' && line[5] == ':' && line[8] == ' ' &&
            line[9] == '(' && close != std::string::npos) {
            line = line.substr(close + 3);
        }
        if (line.empty()) continue;
        if (!out.empty()) out += "; ";
        out += line;
    }
    return out;
}

size_t edit_distance(const std::string& a, const std::string& b) {
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); j++) row[j] = j;
    for (size_t i = 1; i <= a.size(); i++) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); j++) {
            size_t up = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1])});
            diagonal = up;
        }
    }
    return row[b.size()];
}

std::string lower_name(const std::string& s) {
    std::string out = s;
    for (char& ch : out) {
        if (ch >= 'A' && ch <= 'Z') ch = (char)(ch - 'A' + 'a');
        if (ch == '-') ch = '_';
    }
    return out;
}

// The known element nearest to name: one that holds the name, or that the
// name holds, the shortest such (<stdout> is <stdout_filename>, <env> is
// <setenv>), else the one at the least edit distance, case and - for _
// aside. Ties go to the earlier entry of known.
const char* nearest_element(const std::string& name, const std::vector<const char*>& known) {
    std::string n = lower_name(name);
    const char* best = nullptr;
    size_t best_len = 0;
    for (const char* k : known) {
        std::string kk = k;
        bool holds = n.size() >= 3 && (kk.find(n) != std::string::npos ||
                                       (kk.size() >= 3 && n.find(kk) != std::string::npos));
        if (holds && (!best || kk.size() < best_len)) {
            best = k;
            best_len = kk.size();
        }
    }
    if (best) return best;
    size_t best_distance = 0;
    for (const char* k : known) {
        size_t d = edit_distance(n, k);
        if (!best || d < best_distance) {
            best_distance = d;
            best = k;
        }
    }
    return best;
}

std::string unknown_element_fix(const std::string& name, const std::vector<const char*>& known) {
    const char* best = nearest_element(name, known);
    if (!best) return "remove it";
    return std::string("did you mean <") + best + ">? (else remove it)";
}

std::string quoted(const std::string& s, size_t max = 60) {
    if (s.size() <= max) return "\"" + s + "\"";
    return "\"" + s.substr(0, max) + "...\" (" + std::to_string(s.size()) + " characters)";
}

std::string base_name(const std::string& path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A program that runs a script it is given (by its name: a binary, not a #! file).
bool is_shell_or_interpreter(const std::string& program) {
    static const char* const names[] = {"sh",   "bash",   "dash",    "ksh",  "zsh",  "env",
                                        "perl", "python", "python3", "ruby", "tclsh"};
    std::string base = base_name(program);
    for (const char* n : names) {
        if (base == n) return true;
    }
    return false;
}

const std::vector<const char*> TOP_ELEMENTS = {"task", "unzip_input", "zip_output", "no_cgroup"};
const std::vector<const char*>& TASK_ELEMENTS = TASK_ELEMENT_NAMES;
const std::vector<const char*> FLAG_ELEMENTS = {
    "daemon",  "multi_process",  "append_cmdline_args", "inherit_environment",
    "sandbox", "sandbox_network"};
const std::vector<const char*> MACRO_ELEMENTS = {"exec_dir", "setenv", "command_line"};
const std::vector<const char*> FILE_NAME_ELEMENTS = {"stdin_filename", "stdout_filename",
                                                     "stderr_filename", "fraction_done_filename"};

bool one_of(const std::string& s, const std::vector<const char*>& list) {
    for (const char* k : list) {
        if (s == k) return true;
    }
    return false;
}

// The directory the checker works in while it reads a job, restored at the end.
struct WorkIn {
    int saved = -1;
    explicit WorkIn(const std::string& dir) {
        saved = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (chdir(dir.c_str()) != 0) {
            if (saved >= 0) close(saved);
            saved = -2;
        }
    }
    bool ok() const { return saved != -2; }
    ~WorkIn() {
        if (saved >= 0) {
            if (fchdir(saved) != 0) zelta_log_plain("fchdir: %s", strerror(errno));
            close(saved);
        }
    }
};

// The driver's figures the checker reads job.xml with, as the wrapper would:
// --nthreads from the wrapper's arguments, no project directory yet.
Job wrapper_job;

// The wrapper's verdict on job.xml: parse_job_file() itself, as the wrapper
// calls it, into job. Returns its result (0, ERR_FOPEN, ERR_XML_PARSE, or 1
// where the wrapper ends with status 1: ERR_ENDS_WRAPPER) and its messages.
int wrapper_verdict(Job& job, std::string& messages) {
    char path[1024];
    zelta_resolve_filename("job.xml", path, sizeof path);
    job.nthreads = wrapper_job.nthreads;
    std::vector<LogLine> lines;
    int r = parse_job_file(path, job, lines);
    messages = joined_texts(lines);
    // The wrapper keeps its patterns for good; the checker reads many jobs.
    for (tag_regexp* re : job.archives.zip_patterns) re_cfree(re);
    job.archives.zip_patterns.clear();
    return r == ERR_ENDS_WRAPPER ? 1 : r;
}

void add(JobCheck& c, const std::string& where, const std::string& problem, const std::string& fix,
         const std::string& settled_by_run = "") {
    JobFinding f;
    f.where = where;
    f.problem = problem;
    f.fix = fix;
    f.settled_by_run = settled_by_run;
    c.findings.push_back(f);
}

// A flag (<daemon/>, <sandbox/> and the like) written with content the
// reader takes for off.
void check_flag_element(JobCheck& c, const XmlElement& e, const std::string& at) {
    if (e.empty_form) return;
    char* end = nullptr;
    strtol(e.text.c_str(), &end, 0);
    if (e.text.empty() || *end) {
        add(c, at,
            (e.text.empty() ? std::string("empty content")
                            : quoted(e.text) + " is not a flag value") +
                ", so " + e.name + " stays off",
            "write <" + e.name + "/> to turn it on (or <" + e.name + ">1</" + e.name +
                ">; 0 is off)");
    }
}

// A sandbox flag: read as the wrapper reads it (words as well as numbers),
// and a text that is neither on nor off, which the wrapper warns of and
// takes for on.
void check_sandbox_flag_element(JobCheck& c, const XmlElement& e, const std::string& at) {
    if (e.empty_form || sandbox_flag_text(e.text) != SandboxFlagText::unknown) return;
    add(c, at,
        quoted(e.text) +
            " is neither on (true, yes, on, 1) nor off (false, no, off, 0): the wrapper warns and "
            "reads it as on, so " +
            (e.name == "sandbox" ? "the task runs confined" : "TCP stays allowed"),
        "write <" + e.name + "/> for on, or <" + e.name + ">false</" + e.name + "> for off");
}

// An element whose name is a task element's in another casing.
void check_miscased_element(JobCheck& c, const std::string& at, const char* known) {
    bool read = strcmp(known, "sandbox") == 0;
    add(c, at,
        std::string("element names are case-sensitive: the wrapper warns and ") +
            (read ? "reads it as <sandbox>, so the task runs confined unless its text says off"
                  : "ignores it, since it is not <" + std::string(known) + ">"),
        "write <" + std::string(known) + ">");
}

void check_weight_element(JobCheck& c, const XmlElement& e, const std::string& at) {
    char* end = nullptr;
    strtod(e.text.c_str(), &end);
    if (e.empty_form || e.text.empty() || *end) {
        add(c, at, quoted(e.text) + " is not a number, so the weight stays 1",
            "write a number such as <weight>2.5</weight>");
    }
}

// A command line, its macros replaced, as the task would get it: cut to its
// buffer, or with words beyond the argument vector dropped.
void check_command_line_words(JobCheck& c, char* expanded_text, size_t expanded,
                              const std::string& at) {
    if (expanded > (size_t)TASK_CMDLINE_LEN - 1) {
        add(c, at,
            std::to_string(expanded) + " characters: only the first " +
                std::to_string(TASK_CMDLINE_LEN - 1) + " are passed to the program",
            "pass long argument lists through a file");
        return;
    }
    std::vector<char*> argv(TASK_MAX_ARGS + 1);
    int dropped = 0;
    parse_command_line(expanded_text, argv.data(), TASK_MAX_ARGS, &dropped);
    if (dropped > 0) {
        add(c, at,
            "more than " + std::to_string(TASK_MAX_ARGS) + " words: the last " +
                std::to_string(dropped) + " would be dropped",
            "pass long argument lists through a file");
    }
}

// A value whose macros are replaced (exec_dir, setenv, command_line): too
// long for the reader's buffer, before or after the replacement.
void check_macro_value(JobCheck& c, const XmlElement& e, const std::string& at) {
    if (e.overflow || e.raw_len > (size_t)JOB_VALUE_LEN - 1) {
        add(c, at,
            "value longer than " + std::to_string(JOB_VALUE_LEN - 1) +
                " characters: the wrapper refuses the job (exit 144)",
            "shorten it; pass long lists through a file");
        return;
    }
    std::vector<char> big(e.text.begin(), e.text.end());
    big.resize(e.text.size() + (1 << 20), 0);
    macro_substitute(wrapper_job, big.data(), (int)big.size());
    size_t expanded = strlen(big.data());
    if (expanded > (size_t)JOB_VALUE_LEN - 1) {
        add(c, at,
            "value grows to " + std::to_string(expanded) +
                " characters through its macros and would be cut to " +
                std::to_string(JOB_VALUE_LEN - 1),
            "shorten it");
    } else if (e.name == "command_line") {
        check_command_line_words(c, big.data(), expanded, at);
    }
}

void check_sandbox_read_element(JobCheck& c, const XmlElement& e, const std::string& at) {
    std::string path = e.text;
    strip_whitespace(path);
    if (const char* refusal = sandbox_read_refusal(path)) {
        add(c, at, quoted(path) + " is refused by the wrapper: " + refusal,
            "give the absolute path of the directory the task must read");
    }
}

// A stream, checkpoint or fraction-done file named inside a directory.
void check_file_name_element(JobCheck& c, const XmlElement& e, const std::string& at) {
    if (!e.text.empty() && e.text[0] != '/' && e.text.find('/') != std::string::npos) {
        add(c, at,
            quoted(e.text) +
                " names a file in a directory: the wrapper creates no directory, and "
                "<zip_output> packs only files directly in the slot",
            "use a plain file name such as " + quoted(base_name(e.text)));
    }
}

// One element of a <task>, by its kind.
void check_task_element(JobCheck& c, const XmlElement& e, const std::string& at) {
    if (const char* known = miscased_task_element(e.name)) {
        check_miscased_element(c, at, known);
    } else if (!one_of(e.name, TASK_ELEMENTS)) {
        add(c, at, "unknown element, ignored by the wrapper",
            unknown_element_fix(e.name, TASK_ELEMENTS));
    } else if (!e.children.empty()) {
        add(c, at, "holds the element <" + e.children[0].name + ">, but takes only text",
            "move <" + e.children[0].name + "> out of it");
    } else if (e.name == "sandbox" || e.name == "sandbox_network") {
        check_sandbox_flag_element(c, e, at);
    } else if (one_of(e.name, FLAG_ELEMENTS)) {
        check_flag_element(c, e, at);
    } else if (e.name == "weight") {
        check_weight_element(c, e, at);
    } else if (one_of(e.name, MACRO_ELEMENTS)) {
        check_macro_value(c, e, at);
    } else if (e.name == "sandbox_read") {
        check_sandbox_read_element(c, e, at);
    } else if (e.name == "application" && e.text.size() > 255) {
        add(c, at, "longer than 255 characters: the wrapper refuses to start it (exit 1)",
            "use a shorter path, or a soft-link file");
    } else if (one_of(e.name, FILE_NAME_ELEMENTS)) {
        check_file_name_element(c, e, at);
    }
}

void check_task_elements(JobCheck& c, const XmlElement& task, const std::string& where) {
    bool has_application = false;
    for (const XmlElement& e : task.children) {
        if (e.name == "application") has_application = !e.text.empty();
        check_task_element(c, e, where + " <" + e.name + ">");
    }
    if (!has_application) {
        add(c, where,
            "no <application>: the wrapper stops with \"application ... missing\" (exit 1)",
            "add <application>PROGRAM</application>");
    }
}

void check_archive_element(JobCheck& c, const XmlElement& e) {
    bool output = e.name == "zip_output";
    std::vector<const char*> known = {"zipfilename"};
    if (output) known.push_back("filename");
    for (const XmlElement& child : e.children) {
        std::string at = "<" + e.name + "> <" + child.name + ">";
        if (!one_of(child.name, known)) {
            add(c, at, "unknown element, ignored by the wrapper",
                unknown_element_fix(child.name, known));
            continue;
        }
        if (child.name == "zipfilename") {
            if (output) c.zip_filename = child.text;
            continue;
        }
        OutputPattern p;
        p.text = child.text;
        if (child.overflow || child.raw_len > 255) {
            add(c, at, "pattern longer than 255 characters: the wrapper refuses the job (exit 144)",
                "shorten it; several <filename> patterns may be given");
            c.patterns.push_back(p);
            continue;
        }
        tag_regexp* re = nullptr;
        int code = 0;
        std::string message;
        {
            LogCapture capture;
            code = re_comp_w(&re, p.text.c_str());
            message = joined_texts(capture.lines());
        }
        if (code != 0) {
            add(c, at,
                quoted(p.text) + " does not compile (" + message +
                    "): the wrapper stops at start (exit 1)",
                "correct the pattern (see \"Output-file patterns\" in docs/reference.md); escape a "
                "literal dot as \\.");
        } else {
            p.compiles = true;
            re_cfree(re);
        }
        c.patterns.push_back(p);
    }
}

// ---- the job's input files ---------------------------------------------

// "./a//b/" as "a/b".
std::string normal_path(const std::string& path) {
    std::string out;
    for (size_t i = 0; i < path.size(); i++) {
        if (path[i] == '/' && !out.empty() && out.back() == '/') continue;
        out += path[i];
    }
    while (out.compare(0, 2, "./") == 0) out.erase(0, 2);
    while (out.size() > 1 && out.back() == '/') out.pop_back();
    return out;
}

bool is_dir(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// The names (paths, and the directories on them) a ZIP archive unpacks,
// from its central directory. False, with why, when the file cannot be read
// or has no end record (no ZIP archive); an archive whose directory this
// reader does not follow gives the single name "*": anything may be in it.
bool read_zip_names(const std::string& path, std::vector<std::string>& names, std::string& why) {
    FILE* f = fopen(path.c_str(), "rbe");
    if (!f) {
        why = strerror(errno);
        return false;
    }
    std::unique_ptr<FILE, int (*)(FILE*)> closer(f, fclose);
    if (fseeko(f, 0, SEEK_END) != 0) {
        why = "cannot be read";
        return false;
    }
    off_t size = ftello(f);
    if (size < 0) {
        why = "cannot be read";
        return false;
    }
    size_t tail_len = (size_t)std::min<off_t>(size, 22 + 0xFFFF);
    std::vector<unsigned char> tail(tail_len);
    if (tail_len < 22 || fseeko(f, size - (off_t)tail_len, SEEK_SET) != 0 ||
        fread(tail.data(), 1, tail_len, f) != tail_len) {
        why = "not a ZIP archive";
        return false;
    }
    auto le = [](const unsigned char* p, int bytes) { return get_le(p, bytes); };
    size_t end = tail_len - 22 + 1;
    bool found = false;
    while (end-- > 0) {
        if (le(&tail[end], 4) == SIG_END) {
            found = true;
            break;
        }
    }
    if (!found) {
        why = "not a ZIP archive";
        return false;
    }
    uint64_t count = le(&tail[end + 10], 2);
    uint64_t cd_size = le(&tail[end + 12], 4);
    uint64_t cd_offset = le(&tail[end + 16], 4);
    // A directory this reader does not follow (ZIP64, or one that lies
    // elsewhere than its record says, as behind a prepended stub) is left to
    // the unpacker: anything may be in it.
    std::vector<unsigned char> cd;
    bool readable = count != 0xFFFF && cd_size != 0xFFFFFFFF && cd_offset != 0xFFFFFFFF &&
                    cd_offset + cd_size <= (uint64_t)size && cd_size <= (64u << 20);
    if (readable) {
        cd.resize((size_t)cd_size);
        readable = fseeko(f, (off_t)cd_offset, SEEK_SET) == 0 &&
                   fread(cd.data(), 1, cd.size(), f) == cd.size() &&
                   (count == 0 || (cd.size() >= 4 && le(&cd[0], 4) == SIG_CENTRAL));
    }
    if (!readable) {
        names.push_back("*");
        return true;
    }
    size_t at = 0;
    for (uint64_t k = 0; k < count; k++) {
        if (at + 46 > cd.size() || le(&cd[at], 4) != SIG_CENTRAL) {
            names.push_back("*");  // damaged: the unpacker reports it
            break;
        }
        unsigned host = cd[at + 5];
        size_t name_len = (size_t)le(&cd[at + 28], 2);
        size_t extra_len = (size_t)le(&cd[at + 30], 2);
        size_t comment_len = (size_t)le(&cd[at + 32], 2);
        if (at + 46 + name_len > cd.size()) {
            names.push_back("*");
            break;
        }
        std::string name(reinterpret_cast<const char*>(&cd[at + 46]), name_len);
        if (host == HOST_MSDOS) std::replace(name.begin(), name.end(), '\\', '/');
        name = normal_path(name);
        // The member and every directory on its path.
        for (size_t slash = name.find('/'); slash != std::string::npos;
             slash = name.find('/', slash + 1))
            names.push_back(name.substr(0, slash));
        if (!name.empty()) names.push_back(name);
        at += 46 + name_len + extra_len + comment_len;
    }
    return true;
}

// The words of a task's command line, as the wrapper splits them.
std::vector<std::string> command_words(const TASK& t) {
    std::vector<char> line(t.command_line.begin(), t.command_line.end());
    line.resize(std::min(line.size(), (size_t)TASK_CMDLINE_LEN - 1));
    line.push_back(0);
    std::vector<char*> argv(TASK_MAX_ARGS + 1, nullptr);
    parse_command_line(line.data(), argv.data(), TASK_MAX_ARGS);
    std::vector<std::string> words;
    for (char** a = argv.data(); *a; a++) words.push_back(*a);
    return words;
}

// What a word of a command line may name as a file: the word, or what
// follows the = of an option (--input=a.dat, in=a.dat).
std::string file_part(const std::string& word) {
    size_t eq = word.find('=');
    if (eq != std::string::npos) return word.substr(eq + 1);
    if (!word.empty() && word[0] == '-') return "";
    return word;
}

// The names a task gives as its own files: its streams, its checkpoint and
// fraction-done files and the words of its command line (some of which it
// may write), each also as seen from its exec_dir.
std::vector<std::string> task_files(const TASK& t) {
    std::vector<std::string> names = {t.stdout_filename, t.stderr_filename, t.checkpoint_filename,
                                      t.fraction_done_filename, t.exec_dir};
    for (const std::string& w : command_words(t)) {
        std::string f = file_part(w);
        if (f.empty()) continue;
        names.push_back(f);
        if (!t.exec_dir.empty()) names.push_back(t.exec_dir + "/" + f);
    }
    std::vector<std::string> out;
    for (const std::string& n : names) {
        if (!n.empty()) out.push_back(normal_path(n));
    }
    return out;
}

// What a task may find in the slot that the job directory does not hold:
// what the input archives unpack, and the files the tasks started before it
// name (which they may write).
struct Provision {
    int earlier_tasks = 0;
    std::vector<std::string> named_before;
};

bool name_among(const std::string& name, const std::vector<std::string>& names) {
    std::string n = normal_path(name);
    for (const std::string& k : names) {
        if (k == "*" || k == n) return true;
    }
    return false;
}

// Names of the job directory's dir (top level), for near misses.
std::vector<std::string> names_in(const std::string& dir) {
    std::vector<std::string> out;
    DirHandle d = dir_open(dir.empty() ? "." : dir.c_str());
    if (!d) return out;
    char name[256];
    while (dir_scan(name, d, sizeof name) == 0)
        out.push_back(dir.empty() ? name : dir + "/" + name);
    dir_close(d);
    return out;
}

// The existing name a misspelt one most likely meant: at an edit distance
// of 1 (2 for names of 8 characters and more), or the same but for case.
std::string near_name(const std::string& name, const std::vector<std::string>& candidates) {
    std::string best;
    size_t best_distance = 0;
    size_t limit = name.size() >= 8 ? 2 : 1;
    for (const std::string& k : candidates) {
        if (k == name || k == "*") continue;
        size_t d = lower_name(k) == lower_name(name) ? 1 : edit_distance(name, k);
        if (d <= limit && (best.empty() || d < best_distance)) {
            best = k;
            best_distance = d;
        }
    }
    return best;
}

// One input of task i that the job directory lacks (name relative to the
// slot): nothing when an archive or an earlier task provides it; a finding
// that names what fails otherwise, with the caveat when an earlier task
// may write it.
void missing_input(JobCheck& c, const Provision& p, const std::string& where,
                   const std::string& name, const std::string& what_fails,
                   const std::string& default_fix) {
    if (name_among(name, c.archive_names) || name_among(name, p.named_before)) return;
    std::vector<std::string> candidates = names_in("");
    std::string dir = name.find('/') != std::string::npos ? name.substr(0, name.rfind('/')) : "";
    if (!dir.empty() && is_dir(dir)) {
        std::vector<std::string> more = names_in(dir);
        candidates.insert(candidates.end(), more.begin(), more.end());
    }
    candidates.insert(candidates.end(), c.archive_names.begin(), c.archive_names.end());
    std::string near = near_name(normal_path(name), candidates);
    std::string fix = near.empty() ? default_fix : "did you mean " + quoted(near) + "?";
    if (p.earlier_tasks > 0) {
        add(c, where,
            quoted(name) + " not in the job directory; if an earlier task writes it, ignore this" +
                " (else " + what_fails + ")",
            fix, "input:" + normal_path(name));
    } else {
        add(c, where, quoted(name) + " not in the job directory: " + what_fails, fix);
        c.inputs_missing = true;
    }
}

void check_stdin(JobCheck& c, size_t i, const Provision& p) {
    const TASK& t = c.tasks[i];
    if (t.stdin_filename.empty()) return;
    std::string path;
    zelta_resolve_filename_s(t.stdin_filename.c_str(), path);
    if (is_dir(path)) {
        add(c, c.task_names[i] + " <stdin_filename>", quoted(path) + " is a directory",
            "name the file the task reads");
        return;
    }
    if (exists(path)) return;
    missing_input(c, p, c.task_names[i] + " <stdin_filename>", path,
                  "the task fails at its start with \"Can't open " + path +
                      " for stdin; exiting\" (wait status 0x9400, exit 195)",
                  "put " + path + " into the job directory (it becomes the slot)");
}

void check_exec_dir(JobCheck& c, size_t i, const Provision& p) {
    const TASK& t = c.tasks[i];
    if (t.exec_dir.empty() || t.exec_dir[0] == '/') return;  // a path of the volunteer's machine
    std::string where = c.task_names[i] + " <exec_dir>";
    if (is_dir(t.exec_dir)) return;
    if (exists(t.exec_dir)) {
        add(c, where, quoted(t.exec_dir) + " is not a directory", "name a directory of the slot");
        return;
    }
    missing_input(
        c, p, where, t.exec_dir,
        "the task fails at its start with \"chdir() to " + t.exec_dir + " failed\" (exit 195)",
        "let an input archive hold the directory (with a file in it), or make an earlier "
        "task create it");
}

// Words of the command line that look like file names (a dot or a slash in
// them), are not there, but are a slight misspelling of a name that is: the
// task would be given a file that does not exist.
void check_command_line_files(JobCheck& c, size_t i, const Provision& p) {
    const TASK& t = c.tasks[i];
    std::string base = t.exec_dir.empty() ? "" : normal_path(t.exec_dir);
    if (!base.empty() && (base[0] == '/' || !is_dir(base))) return;
    std::vector<std::string> candidates = names_in(base);
    if (!base.empty()) {
        std::vector<std::string> top = names_in("");
        candidates.insert(candidates.end(), top.begin(), top.end());
    }
    candidates.insert(candidates.end(), c.archive_names.begin(), c.archive_names.end());
    // Names the job gives anywhere are meant as they stand.
    std::vector<std::string> named;
    for (const TASK& other : c.tasks) {
        std::vector<std::string> files = task_files(other);
        named.insert(named.end(), files.begin(), files.end());
        named.push_back(normal_path(other.stdin_filename));
    }
    std::vector<std::string> own = task_files(t);
    for (const std::string& w : command_words(t)) {
        std::string f = file_part(w);
        if (f.size() < 3 || f[0] == '/' || f.find('$') != std::string::npos) continue;
        if (f.find('.') == std::string::npos && f.find('/') == std::string::npos) continue;
        std::string rel = normal_path(base.empty() ? f : base + "/" + f);
        if (exists(rel) || exists(f)) continue;
        if (name_among(rel, c.archive_names) || name_among(f, c.archive_names)) continue;
        if (name_among(rel, p.named_before) || name_among(f, p.named_before)) continue;
        std::string near = near_name(rel, candidates);
        if (near.empty()) near = near_name(normal_path(f), candidates);
        if (near.empty() || name_among(near, named)) continue;
        add(c, c.task_names[i] + " <command_line>",
            quoted(f) + " is not in the job directory, but " + quoted(near) +
                " is; if the task or an earlier task writes " + quoted(f) + ", ignore this",
            "did you mean " + quoted(near) + "?", "word:" + rel);
    }
}

// Every <unzip_input> archive must be there (the wrapper passes a missing
// one over without a word) and be one the wrapper can unpack; what they
// hold counts as present for the tasks.
void check_input_archives(JobCheck& c, const XmlElement& root) {
    for (const XmlElement& e : root.children) {
        if (e.name != "unzip_input") continue;
        for (const XmlElement& z : e.children) {
            if (z.name != "zipfilename" || z.text.empty()) continue;
            std::string at = "<unzip_input> <zipfilename>";
            if (!exists(z.text)) {
                std::string near = near_name(z.text, names_in(""));
                add(c, at,
                    "archive " + quoted(z.text) +
                        " not in the job directory: the wrapper passes a missing archive over "
                        "without a word, and none of its files are unpacked",
                    near.empty() ? "put " + z.text + " into the job directory"
                                 : "did you mean " + quoted(near) + "?");
                c.inputs_missing = true;
                c.archive_names.push_back("*");  // its files are reported missing once, here
                continue;
            }
            std::string why;
            if (!read_zip_names(z.text, c.archive_names, why)) {
                add(c, at,
                    "archive " + quoted(z.text) + ": " + why +
                        ": the wrapper stops at start (\"zelta_unzip() error\", exit 1)",
                    "make it with zip (zip -r " + z.text + " FILES)");
                c.inputs_missing = true;
                c.archive_names.push_back("*");
            }
        }
    }
}

// The tasks in the order the wrapper starts them (daemons first), and for
// each what the job provides it beside the job directory.
std::vector<Provision> provisions(const JobCheck& c, std::vector<size_t>& order) {
    order.clear();
    for (size_t i = 0; i < c.tasks.size(); i++)
        if (c.tasks[i].daemon) order.push_back(i);
    for (size_t i = 0; i < c.tasks.size(); i++)
        if (!c.tasks[i].daemon) order.push_back(i);
    std::vector<Provision> out(c.tasks.size());
    std::vector<std::string> named;
    for (size_t k = 0; k < order.size(); k++) {
        Provision& p = out[order[k]];
        p.earlier_tasks = (int)k;
        p.named_before = named;
        std::vector<std::string> files = task_files(c.tasks[order[k]]);
        named.insert(named.end(), files.begin(), files.end());
    }
    return out;
}

// The program a task runs, found as the wrapper finds it (job directory as the slot).
void check_program(JobCheck& c, size_t i, const Provision& p) {
    const TASK& t = c.tasks[i];
    const std::string& where = c.task_names[i];
    std::string path;
    size_t macro = t.application.find("$PROJECT_DIR");
    if (macro != std::string::npos) {
        path = c.project_dir + t.application.substr(macro + strlen("$PROJECT_DIR"));
    } else {
        zelta_resolve_filename_s(t.application.c_str(), path);
    }
    c.program_paths[i] = path;
    if (t.application.empty() || t.application.size() > 255) return;
    std::string at = where + " <application>";
    struct stat st;
    if (stat(path.c_str(), &st) != 0 && macro == std::string::npos && !path.empty() &&
        path[0] != '/') {
        missing_input(c, p, at, path,
                      "the wrapper stops with \"application " + path + " missing\" (exit 1)",
                      "put the program into the job directory, or give its absolute path");
        return;
    }
    if (stat(path.c_str(), &st) != 0) {
        add(c, at,
            "program " + quoted(path) +
                " not found (in the job directory, which becomes the slot): the wrapper stops "
                "with \"application ... missing\" (exit 1)",
            "put the program into the job directory, or give its absolute path");
        return;
    }
    if (!S_ISREG(st.st_mode)) {
        add(c, at, quoted(path) + " is not a regular file", "name the program file itself");
        return;
    }
    if (access(path.c_str(), X_OK) != 0) {
        add(c, at, quoted(path) + " is not executable: the task would fail (0x6c00, exit 195)",
            "chmod +x " + path);
        return;
    }
    char head[4] = {0, 0, 0, 0};
    FILE* f = fopen(path.c_str(), "rbe");
    size_t n = f ? fread(head, 1, sizeof head, f) : 0;
    if (f) fclose(f);
    bool shebang = n >= 2 && head[0] == '#' && head[1] == '!';
    bool elf = n == 4 && memcmp(head,
                                "\x7f"
                                "ELF",
                                4) == 0;
    // A script is a #! file; an interpreter binary (python3, sh) is a program.
    if (shebang) c.program_is_script[i] = true;
    if (!shebang && !elf) {
        add(c, at,
            quoted(path) +
                " is neither a program nor a script with a #! line: it cannot be executed (0x6c00, "
                "exit 195)",
            "make its first line #!/bin/sh (or the interpreter it needs)");
    }
}

bool has_path_entry(const TASK& t) {
    for (const std::string& e : t.setenv_entries) {
        if (e.compare(0, 5, "PATH=") == 0) return true;
    }
    return false;
}

// The entries are the task's whole environment: no PATH among them.
bool lacks_path(const TASK& t) {
    return !t.setenv_entries.empty() && !t.inherit_environment && !has_path_entry(t);
}

const char* const PATH_FIX =
    "add <inherit_environment/> (the entries then add to the volunteer's own PATH, HOME, LANG "
    "and the rest), or <setenv>PATH=/usr/local/bin:/usr/bin:/bin</setenv>";

}  // namespace

int check_status(const JobCheck& check) {
    if (!check.readable) return 2;
    return check.findings.empty() ? 0 : 1;
}

namespace {

// Reads the wrapper's command line as the wrapper does (--nthreads and the rest).
void read_wrapper_args(const std::vector<std::string>& wrapper_args) {
    std::vector<std::string> args_storage{"wrapper"};
    args_storage.insert(args_storage.end(), wrapper_args.begin(), wrapper_args.end());
    std::vector<char*> argv;
    for (std::string& a : args_storage) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    parse_wrapper_args((int)args_storage.size(), argv.data(), wrapper_job);
}

// job.xml of the current directory as a tree below root, with the elements
// still open where the file ends. False (after a finding) when it cannot be
// opened or is no regular file; root_ok tells whether <job_desc> begins it.
bool read_job_tree(JobCheck& c, XmlElement& root, std::vector<std::string>& unclosed,
                   bool& root_ok) {
    char path[1024];
    zelta_resolve_filename("job.xml", path, sizeof path);
    std::string shown = strcmp(path, "job.xml") == 0
                            ? std::string("job.xml")
                            : "job.xml (links to " + std::string(path) + ")";
    FILE* f = fopen(path, "re");
    if (!f) {
        add(c, shown,
            std::string("cannot be opened: ") + strerror(errno) + " (the wrapper exits with 148)",
            "put job.xml into " + c.job_dir);
        return false;
    }
    struct stat job_st;
    if (fstat(fileno(f), &job_st) == 0 && !S_ISREG(job_st.st_mode)) {
        fclose(f);
        add(c, shown, "not a regular file", "make job.xml the job description file");
        return false;
    }
    root.name = "job_desc";
    MIOFILE mf;
    mf.init_file(f);
    XML_PARSER xp(&mf);
    root_ok = xp.parse_start("job_desc");
    if (root_ok) read_tree(xp, root, unclosed);
    fclose(f);
    return true;
}

// The wrapper refused the job (verdict, with its messages): why. The
// elements themselves may say (a value too long for its buffer), and the job
// then counts as readable; otherwise it is the structure.
void check_refused_job(JobCheck& c, const XmlElement& root,
                       const std::vector<std::string>& unclosed, int verdict,
                       const std::string& messages) {
    size_t before = c.findings.size();
    int number = 0;
    for (const XmlElement& e : root.children) {
        if (e.name == "task") {
            JobCheck scratch;
            check_task_elements(scratch, e, "task " + std::to_string(++number));
            for (JobFinding& f : scratch.findings) {
                if (f.problem.find("refuses") != std::string::npos) c.findings.push_back(f);
            }
        } else if (e.name == "zip_output" || e.name == "unzip_input") {
            JobCheck scratch;
            check_archive_element(scratch, e);
            for (JobFinding& f : scratch.findings) {
                if (f.problem.find("refuses") != std::string::npos) c.findings.push_back(f);
            }
        }
    }
    if (c.findings.size() > before) {
        c.readable = true;
        return;
    }
    std::string text = messages;
    std::string fix = "close every element";
    if (!unclosed.empty()) {
        text = "the file ends inside <" + unclosed.back() + ">";
        fix = "add";
        for (size_t i = unclosed.size(); i-- > 0;) fix += " </" + unclosed[i] + ">";
    } else if (text.empty()) {
        text = "the wrapper's reader refuses it";
    }
    add(c, "job.xml",
        "malformed: " + text + " (the wrapper stops with \"can't parse job file: " +
            std::to_string(verdict) + "\", exit " + std::to_string(verdict & 0xff) + ")",
        fix);
}

// The elements of <job_desc> in document order: the archives checked, the
// tasks collected into task_elements, unknown elements and stray text found.
void check_top_elements(JobCheck& c, const XmlElement& root,
                        std::vector<const XmlElement*>& task_elements) {
    for (const XmlElement& e : root.children) {
        if (e.name == "task") {
            task_elements.push_back(&e);
        } else if (e.name == "unzip_input" || e.name == "zip_output") {
            check_archive_element(c, e);
        } else if (e.name == "no_cgroup") {
            // A flag of the job's process family.
        } else {
            add(c, "<job_desc> <" + e.name + ">", "unknown element, ignored by the wrapper",
                unknown_element_fix(e.name, TOP_ELEMENTS));
        }
    }
    if (!root.text.empty()) {
        add(c, "<job_desc>", "stray text " + quoted(root.text) + ", ignored by the wrapper",
            "remove it, or put it in a comment <!-- ... -->");
    }
}

// The tasks as the wrapper read them (job, from the verdict), one for each
// <task> element in document order, daemons among them, with their names
// ("task 2 (run.sh)") and room for their programs.
void read_task_list(JobCheck& c, const Job& job, size_t elements) {
    c.tasks = job.tasks;
    c.tasks.insert(c.tasks.end(), job.daemons.begin(), job.daemons.end());
    std::stable_sort(c.tasks.begin(), c.tasks.end(), [](const TASK& a, const TASK& b) {
        return a.element_number < b.element_number;
    });
    size_t n = std::min(c.tasks.size(), elements);
    c.tasks.resize(n);
    c.program_paths.assign(n, "");
    c.program_is_script.assign(n, false);
    for (size_t i = 0; i < n; i++) {
        std::string name = "task " + std::to_string(i + 1);
        if (!c.tasks[i].application.empty()) name += " (" + base_name(c.tasks[i].application) + ")";
        c.task_names.push_back(name);
    }
}

// A task whose entries are its whole environment and hold no PATH, when its
// program is a script or an interpreter: what it starts by name is not found.
void check_task_path(JobCheck& c, size_t i) {
    const std::string& name = c.task_names[i];
    if (!lacks_path(c.tasks[i])) return;
    std::string program = quoted(base_name(c.program_paths[i]));
    if (c.program_is_script[i]) {
        add(c, name + " <setenv>",
            "no PATH among the entries, and " + program +
                " is a script: the programs it starts by name are not found",
            PATH_FIX);
    } else if (is_shell_or_interpreter(c.program_paths[i])) {
        add(c, name + " <setenv>",
            "no PATH among the entries, and " + program +
                " runs scripts: the programs they start by name are not found (a trial run, "
                "--check --run, shows whether it starts any)",
            PATH_FIX, "path:" + std::to_string(i));
    }
}

}  // namespace

int check_job(const std::string& job_dir, const std::string& project_dir,
              const std::vector<std::string>& wrapper_args, JobCheck& c) {
    char real[PATH_MAX];
    c.job_dir = realpath(job_dir.c_str(), real) ? real : job_dir;
    c.project_dir = project_dir.empty() ? c.job_dir : project_dir;
    struct stat st;
    if (stat(c.job_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        add(c, job_dir, "no such directory", "give the job directory (the one holding job.xml)");
        return check_status(c);
    }
    WorkIn in(c.job_dir);
    if (!in.ok()) {
        add(c, job_dir, "cannot enter the directory", "check its permissions");
        return check_status(c);
    }
    read_wrapper_args(wrapper_args);

    // The file as a tree, and the wrapper's own verdict on it.
    XmlElement root;
    std::vector<std::string> unclosed;
    bool root_ok = false;
    if (!read_job_tree(c, root, unclosed, root_ok)) return check_status(c);
    std::string messages;
    Job job;
    int verdict = wrapper_verdict(job, messages);
    if (!root_ok) {
        add(c, "job.xml",
            "malformed: the first element is not <job_desc> (the wrapper writes \"can't parse job "
            "file: -112\" and exits with 144)",
            "make <job_desc> the root element, after at most an <?xml ...?> line");
        return check_status(c);
    }
    if (verdict < 0) {
        check_refused_job(c, root, unclosed, verdict, messages);
        return check_status(c);
    }
    c.readable = true;

    std::vector<const XmlElement*> task_elements;
    check_top_elements(c, root, task_elements);
    read_task_list(c, job, task_elements.size());
    size_t n = c.tasks.size();
    check_input_archives(c, root);
    std::vector<size_t> order;
    std::vector<Provision> provided = provisions(c, order);
    for (size_t i = 0; i < n; i++) {
        check_task_elements(c, *task_elements[i], c.task_names[i]);
        check_program(c, i, provided[i]);
        check_sandbox_elements(c.tasks[i], c.task_names[i], c.findings);
        check_task_path(c, i);
    }
    // The files each task reads, in the order the tasks start.
    for (size_t i : order) {
        check_stdin(c, i, provided[i]);
        check_exec_dir(c, i, provided[i]);
        check_command_line_files(c, i, provided[i]);
    }
    if (n == 0) add(c, "<job_desc>", "the job has no <task>", "add a <task> element");
    return check_status(c);
}

// ---- the trial run ---------------------------------------------------------

namespace {

// The first max bytes of a file ("" when it cannot be read).
std::string read_small_file(const std::string& path, size_t max = 4096) {
    FILE* f = fopen(path.c_str(), "re");
    if (!f) return "";
    std::string out;
    char buf[4096];
    size_t n;
    while (out.size() < max && (n = fread(buf, 1, std::min(sizeof buf, max - out.size()), f)) > 0)
        out.append(buf, n);
    fclose(f);
    return out;
}

std::string process_name(int pid) {
    std::string name = read_small_file("/proc/" + std::to_string(pid) + "/comm");
    while (!name.empty() && name.back() == '\n') name.pop_back();
    return name;
}

// The words of a process's command line.
std::vector<std::string> process_args(int pid) {
    std::string raw = read_small_file("/proc/" + std::to_string(pid) + "/cmdline");
    std::vector<std::string> out;
    size_t start = 0;
    while (start < raw.size()) {
        size_t end = raw.find('\0', start);
        if (end == std::string::npos) end = raw.size();
        out.push_back(raw.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

std::string exe_of(int pid) {
    char buf[PATH_MAX];
    std::string link = "/proc/" + std::to_string(pid) + "/exe";
    ssize_t n = readlink(link.c_str(), buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, (size_t)n) : "";
}

void note(std::vector<SeenProcess>& seen, const SeenProcess& p) {
    for (SeenProcess& s : seen) {
        if (s.pid == p.pid) {
            s.cpu = std::max(s.cpu, p.cpu);
            return;
        }
    }
    seen.push_back(p);
}

void note_descendants(std::vector<SeenProcess>& seen, ProcMap& table, int pid, int task,
                      int depth) {
    auto it = table.find(pid);
    if (it == table.end() || depth > 64) return;
    for (int child : it->second.children) {
        auto c = table.find(child);
        if (c == table.end()) continue;
        SeenProcess p;
        p.pid = child;
        p.task = task;
        p.name = process_name(child);
        p.cpu = c->second.cpu_seconds;
        note(seen, p);
        note_descendants(seen, table, child, task, depth + 1);
    }
}

}  // namespace

void ProcessWatcher::sample() {
    if (!check || !seen || wrapper_pid <= 0) return;
    ProcMap table;
    if (procinfo_setup(table) != 0) return;
    auto w = table.find(wrapper_pid);
    if (w == table.end()) return;
    std::string wrapper_exe = exe_of(wrapper_pid);
    // Tasks start in this order: the daemons, then the others, each in document order.
    std::vector<int> order;
    for (size_t i = 0; i < check->tasks.size(); i++)
        if (check->tasks[i].daemon) order.push_back((int)i);
    for (size_t i = 0; i < check->tasks.size(); i++)
        if (!check->tasks[i].daemon) order.push_back((int)i);

    for (int child : w->second.children) {
        int task = -2;
        for (const SeenProcess& s : *seen) {
            if (s.pid == child) task = s.is_task ? s.task : -3;
        }
        if (task == -2) {
            // Between fork and exec the child is still a copy of the wrapper.
            if (exe_of(child) == wrapper_exe) continue;
            std::vector<std::string> args = process_args(child);
            for (size_t k = next_task; k < order.size() && task < 0; k++) {
                std::string program = base_name(check->program_paths[(size_t)order[k]]);
                for (size_t a = 0; a < args.size() && a < 2; a++) {
                    if (!program.empty() && base_name(args[a]) == program) {
                        task = order[k];
                        next_task = k + 1;
                        if (!check->tasks[(size_t)task].daemon) current_task = task;
                        break;
                    }
                }
            }
        }
        // A task's own process, or else one the task left behind, adopted by the wrapper.
        int owner = task >= 0 ? task : current_task;
        if (owner >= 0) {
            SeenProcess p;
            p.pid = child;
            p.task = owner;
            p.is_task = task >= 0;
            p.name = process_name(child);
            p.cpu = table.find(child)->second.cpu_seconds;
            note(*seen, p);
            note_descendants(*seen, table, child, owner, 0);
        }
    }
}

namespace {

// Names of the new files in subdirectories of the slot (relative paths), a
// few levels deep.
void list_nested(const std::string& dir, const std::string& prefix, int depth,
                 std::vector<std::string>& out) {
    if (depth > 3) return;
    DirHandle d = dir_open(dir.c_str());
    if (!d) return;
    char name[256];
    std::vector<std::string> subdirs;
    while (dir_scan(name, d, sizeof name) == 0) {
        std::string path = dir + "/" + name;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            subdirs.push_back(name);
        } else if (!prefix.empty()) {
            out.push_back(prefix + name);
        }
    }
    dir_close(d);
    for (const std::string& s : subdirs)
        list_nested(dir + "/" + s, prefix + s + "/", depth + 1, out);
}

std::string join(const std::vector<std::string>& names, size_t max = 8) {
    std::string out;
    for (size_t i = 0; i < names.size() && i < max; i++) out += (i ? ", " : "") + names[i];
    if (names.size() > max) out += ", ... (" + std::to_string(names.size()) + " in all)";
    return out;
}

}  // namespace

namespace {

// Why a task failed at its start, from the lines the wrapper and the task's
// child wrote into stderr.txt ("" when none says): "stdin file params.in
// missing". started receives the number of tasks started up to that line.
std::string failed_start_cause(const std::string& err, int& started) {
    struct Form {
        const char* head;
        const char* tail;
        const char* cause;  // %s: the text between
    };
    static const Form forms[] = {
        {"Can't open ", " for stdin; exiting", "stdin file %s missing"},
        {"Can't open ", " for stdout; exiting", "stdout file %s cannot be created"},
        {"Can't open ", " for stderr; exiting", "stderr file %s cannot be created"},
        {"chdir() to ", " failed", "exec_dir %s missing (the task cannot enter it)"},
        {"application ", " missing", "program %s missing"},
        {"execv() failed: : ", "", "program cannot be executed: %s"},
        {"zelta_unzip() error: ", "", "an input archive cannot be unpacked (error %s)"},
    };
    std::string cause;
    int running = 0;
    started = 0;
    size_t start = 0;
    while (start < err.size()) {
        size_t end = err.find('\n', start);
        if (end == std::string::npos) end = err.size();
        std::string line = without_prefixes(err.substr(start, end - start));
        start = end + 1;
        if (line.compare(0, 17, "wrapper: running ") == 0) running++;
        for (const Form& f : forms) {
            size_t hl = strlen(f.head), tl = strlen(f.tail);
            if (line.size() <= hl + tl || line.compare(0, hl, f.head) != 0 ||
                line.compare(line.size() - tl, tl, f.tail) != 0)
                continue;
            std::string middle = line.substr(hl, line.size() - hl - tl);
            std::vector<char> text(strlen(f.cause) + middle.size() + 1);
            snprintf(text.data(), text.size(), f.cause, middle.c_str());
            cause = text.data();
            started = running;
            break;
        }
    }
    return cause;
}

}  // namespace

bool parse_used_line(const std::string& text, RunUsage& u) {
    size_t at = text.rfind("used: ");
    while (at != std::string::npos && at > 0 && text[at - 1] != ' ') {
        at = text.rfind("used: ", at - 1);
    }
    if (at == std::string::npos) return false;
    RunUsage r;
    if (sscanf(text.c_str() + at,
               "used: %lf cores at most (%lf on average) with --nthreads %d; peak memory %lf MB; "
               "slot %lf MB on disk",
               &r.peak_cores, &r.average_cores, &r.nthreads, &r.peak_memory_mb, &r.disk_mb) != 5) {
        return false;
    }
    u = r;
    return true;
}

namespace {

// How a program of this kind is told its number of threads.
std::string thread_hint(const TASK& t, const std::string& program) {
    std::string name = base_name(program);
    std::string line = t.command_line;
    if (name == "java" || line.find(".jar") != std::string::npos) {
        return "give the JVM -XX:ActiveProcessorCount=$NTHREADS in <command_line> (and size its "
               "pools from Runtime.availableProcessors())";
    }
    if (name.find("ffmpeg") != std::string::npos) {
        return "put -threads $NTHREADS in <command_line> before the output file name (placed "
               "before -i it sets the decoder's threads only)";
    }
    if (name == "make" || name == "gmake") return "run make with -j $NTHREADS in <command_line>";
    if (name == "xargs") return "give xargs -P $NTHREADS in <command_line>";
    if (name == "parallel") return "give parallel -j $NTHREADS in <command_line>";
    if (name == "mpirun" || name == "mpiexec") return "give mpirun -np $NTHREADS in <command_line>";
    // A program linked with the OpenMP run-time takes the count from its environment.
    std::string head = read_small_file(program, 1 << 22);
    if (head.find("libgomp") != std::string::npos || head.find("libomp") != std::string::npos ||
        head.find("GOMP_") != std::string::npos) {
        return "it is an OpenMP program: add <inherit_environment/><setenv>OMP_NUM_THREADS="
               "$NTHREADS</setenv> to the task (the wrapper's environment, with the count added)";
    }
    if (line.find("$NTHREADS") == std::string::npos) {
        return "pass $NTHREADS in <command_line> (the wrapper puts the value of --nthreads "
               "there), or <inherit_environment/><setenv>OMP_NUM_THREADS=$NTHREADS</setenv> for an "
               "OpenMP program";
    }
    return "the command line has $NTHREADS: check that the program honours it for every pool "
           "of threads and every process it starts";
}

}  // namespace

void check_run_usage(const TrialRun& run, JobCheck& c, FILE* out) {
    std::string err = read_small_file(run.slot_dir + "/stderr.txt", 1 << 24);
    RunUsage u;
    if (!parse_used_line(err, u)) return;
    fprintf(out,
            "trial run: used %.1f cores at most (%.1f on average) with --nthreads %d; peak memory "
            "%.0f MB; slot %.0f MB on disk\n",
            u.peak_cores, u.average_cores, u.nthreads, u.peak_memory_mb, u.disk_mb);
    const int allowed = u.nthreads > 0 ? u.nthreads : 1;
    if (u.peak_cores > allowed * CORES_FLAG_FACTOR + CORES_FLAG_MARGIN) {
        // The task whose processes used the most CPU.
        std::vector<double> cpu(c.tasks.size(), 0);
        for (const SeenProcess& p : run.processes) {
            if (p.task >= 0 && (size_t)p.task < cpu.size()) cpu[(size_t)p.task] += p.cpu;
        }
        size_t top = 0;
        for (size_t i = 1; i < cpu.size(); i++) {
            if (cpu[i] > cpu[top]) top = i;
        }
        std::string where = c.tasks.empty() ? "trial run" : c.task_names[top];
        std::string hint =
            c.tasks.empty()
                ? "pass $NTHREADS to the programs"
                : thread_hint(c.tasks[top],
                              c.program_paths[top][0] == '/' || c.program_paths[top].empty()
                                  ? c.program_paths[top]
                                  : c.job_dir + "/" + c.program_paths[top]);
        char text[256];
        snprintf(text, sizeof text,
                 "used %.1f cores at most with --nthreads %d: the volunteer gave the job %d",
                 u.peak_cores, u.nthreads, allowed);
        add(c, where, text, hint);
    }
    if (u.peak_memory_mb > MEMORY_FLAG_MB) {
        char text[256];
        snprintf(text, sizeof text,
                 "the job's processes held %.0f MB at their peak, more than %.0f MB, which many "
                 "volunteers' machines cannot spare per job",
                 u.peak_memory_mb, MEMORY_FLAG_MB);
        add(c, "trial run", text,
            "state the memory the job needs in the project's work unit (its memory bound), or "
            "make it smaller");
    }
}

namespace {

// Drops the findings the run settles: inputs that an earlier task wrote
// after all, the PATH of an interpreter that started nothing.
void drop_settled_findings(const TrialRun& run, JobCheck& c) {
    std::vector<JobFinding> kept;
    for (const JobFinding& f : c.findings) {
        const std::string& key = f.settled_by_run;
        if (key.compare(0, 6, "input:") == 0 &&
            (run.completed || exists(run.slot_dir + "/" + key.substr(6))))
            continue;
        if (key.compare(0, 5, "word:") == 0 && exists(run.slot_dir + "/" + key.substr(5))) continue;
        if (key.compare(0, 5, "path:") == 0) {
            int task = atoi(key.c_str() + 5);
            bool started_any = false, seen = false;
            for (const SeenProcess& p : run.processes) {
                if (p.task != task) continue;
                if (p.is_task) seen = true;
                if (!p.is_task) started_any = true;
            }
            if ((seen || run.completed) && !started_any) continue;
        }
        kept.push_back(f);
    }
    c.findings = kept;
}

// The processes each task started: computing ones without <multi_process/>,
// any at all without a PATH.
void check_started_processes(const TrialRun& run, JobCheck& c) {
    for (size_t i = 0; i < c.tasks.size(); i++) {
        const TASK& t = c.tasks[i];
        std::vector<const SeenProcess*> busy, any;
        for (const SeenProcess& p : run.processes) {
            if (p.task != (int)i || p.is_task) continue;
            any.push_back(&p);
            if (p.cpu >= CHILD_CPU_THRESHOLD) busy.push_back(&p);
        }
        if (!busy.empty() && !t.multi_process && !t.daemon) {
            std::vector<std::string> names;
            for (const SeenProcess* p : busy) {
                char text[128];
                snprintf(text, sizeof text, "%s pid %d (%.1f s CPU)", p->name.c_str(), p->pid,
                         p->cpu);
                names.push_back(text);
            }
            add(c, c.task_names[i],
                "started processes that compute (" + join(names, 4) +
                    ") but has no <multi_process/>: a suspend stops only the task's own process, "
                    "and these keep running",
                "add <multi_process/> to the task");
        }
        bool path_found_already = false;
        for (const JobFinding& f : c.findings)
            path_found_already =
                path_found_already || f.settled_by_run == "path:" + std::to_string(i);
        if (!any.empty() && lacks_path(t) && !c.program_is_script[i] && !path_found_already) {
            add(c, c.task_names[i] + " <setenv>",
                "no PATH among the entries, and the program started " + std::to_string(any.size()) +
                    " other process(es)",
                PATH_FIX);
        }
    }
}

// The files the run added to the slot directly (fresh, sorted) and the
// directories it added there (fresh_dirs, with a trailing /, sorted): what
// was not there before the wrapper started nor in the initial file list,
// without the archive, its temporary file and the finish marker.
void new_slot_entries(const TrialRun& run, const JobCheck& c, std::vector<std::string>& fresh,
                      std::vector<std::string>& fresh_dirs) {
    std::vector<std::string> initial = run.names_before;
    {
        WorkIn in(run.slot_dir);
        if (in.ok()) read_initial_file_list(initial);
    }
    std::vector<std::string> names;
    DirHandle d = dir_open(run.slot_dir.c_str());
    if (d) {
        char name[256];
        while (dir_scan(name, d, sizeof name) == 0) names.push_back(name);
        dir_close(d);
    }
    for (const std::string& n : names) {
        if (in_vector(n, initial) || n == c.zip_filename || n == "zelta_finish_called" ||
            n == "temp.zip")
            continue;
        // A directory whose name matches is skipped by the packer.
        struct stat st;
        if (stat((run.slot_dir + "/" + n).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            fresh_dirs.push_back(n + "/");
            continue;
        }
        fresh.push_back(n);
    }
    std::sort(fresh.begin(), fresh.end());
    std::sort(fresh_dirs.begin(), fresh_dirs.end());
}

// The output patterns against the new files of the slot: what each would
// pack (written to out), and a finding for one that packs nothing.
void check_output_patterns(const TrialRun& run, JobCheck& c, FILE* out) {
    std::vector<std::string> fresh, fresh_dirs;
    new_slot_entries(run, c, fresh, fresh_dirs);
    std::vector<std::string> nested;
    list_nested(run.slot_dir, "", 0, nested);
    if (!c.patterns.empty()) {
        fprintf(out, "trial run: new files in the slot: %s\n",
                fresh.empty() ? "none" : join(fresh, 20).c_str());
        if (!fresh_dirs.empty()) {
            fprintf(out, "trial run: new directories (never packed): %s\n",
                    join(fresh_dirs, 20).c_str());
        }
    }
    for (const OutputPattern& p : c.patterns) {
        if (!p.compiles) continue;
        tag_regexp* re = nullptr;
        if (re_comp_w(&re, p.text.c_str()) != 0) continue;
        std::vector<std::string> hits, nested_hits;
        for (const std::string& n : fresh) {
            regmatch m;
            if (re_exec_w(re, n.c_str(), 1, &m) == 1) hits.push_back(n);
        }
        for (const std::string& n : nested) {
            regmatch m;
            if (re_exec_w(re, base_name(n).c_str(), 1, &m) == 1) nested_hits.push_back(n);
        }
        re_cfree(re);
        fprintf(out, "trial run: pattern %s would pack: %s\n", quoted(p.text).c_str(),
                hits.empty() ? "nothing" : join(hits, 20).c_str());
        if (hits.empty()) {
            std::string fix = "match one of the names the tasks write";
            if (!nested_hits.empty()) {
                fix = "only files directly in the slot are packed, and " + join(nested_hits, 4) +
                      (nested_hits.size() == 1 ? " lies in a subdirectory"
                                               : " lie in subdirectories") +
                      ": write them into the slot itself";
            }
            add(c, "<zip_output> <filename>",
                "pattern " + quoted(p.text) + " matches none of the files the job wrote", fix);
        }
    }
}

// A run that did not complete: why, named for the task that failed at its
// start when the wrapper's messages say so.
void check_incomplete_run(const TrialRun& run, JobCheck& c) {
    if (run.completed) return;
    std::string err = read_small_file(run.slot_dir + "/stderr.txt", 1 << 24);
    int started = 0;
    std::string cause = failed_start_cause(err, started);
    std::string last;
    size_t pos = err.rfind("app exit status");
    if (pos != std::string::npos) {
        last = err.substr(pos, err.find('\n', pos) - pos);
    } else {
        // The last line the wrapper printed itself (Zip's message, say).
        std::string text = run.output;
        while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
        size_t nl = text.rfind('\n');
        last = nl == std::string::npos ? text : text.substr(nl + 1);
        if (last.size() > 120) last = last.substr(0, 120) + "...";
    }
    if (!cause.empty()) {
        // The tasks start daemons first, then the others in document order.
        std::string where = "trial run";
        std::vector<size_t> order;
        provisions(c, order);
        if (started > 0 && (size_t)started <= order.size())
            where = "trial run: " + c.task_names[order[(size_t)started - 1]];
        add(c, where,
            "the task failed at its start: " + cause + " (wrapper exit status " +
                std::to_string(run.exit_status) + (last.empty() ? "" : ", " + last) + ")",
            "give the task the file or directory it names (the findings above name the "
            "element), or make the earlier task that should write it do so");
    } else {
        add(c, "trial run",
            "the job did not complete (wrapper exit status " + std::to_string(run.exit_status) +
                (last.empty() ? "" : ", " + last) + ")",
            "run it with zelta_sim --job " + c.job_dir + " and read stderr.txt in the slot");
    }
}

}  // namespace

int check_trial_run(const TrialRun& run, JobCheck& c, FILE* out) {
    drop_settled_findings(run, c);
    check_run_usage(run, c, out);
    check_started_processes(run, c);
    check_output_patterns(run, c, out);
    check_incomplete_run(run, c);
    return check_status(c);
}

void print_findings(const JobCheck& c, FILE* out) {
    for (const JobFinding& f : c.findings) {
        fprintf(out, "%s: %s; fix: %s\n", f.where.c_str(), f.problem.c_str(), f.fix.c_str());
    }
    if (c.findings.empty()) {
        fprintf(out, "%s/job.xml: no findings\n", c.job_dir.c_str());
    } else {
        fprintf(out, "%s/job.xml: %zu finding%s%s\n", c.job_dir.c_str(), c.findings.size(),
                c.findings.size() == 1 ? "" : "s", c.readable ? "" : " (the job cannot be read)");
    }
}
