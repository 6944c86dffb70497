// The process table: snapshots, the CPU time of a process tree and the
// list of a process's descendants. Signals to descendants go through their
// identities, in lib/descendants.h.
//
// A snapshot lists every process of the system with its id, its parent's id
// and its accumulated CPU seconds (user and system together; on Linux with
// the time of its ended, waited-for children). Nothing is
// cached: every operation that needs the tree reads a fresh table. On Linux
// the table is read from /proc without starting any process; elsewhere it is
// the output of the system's `ps` command (PROCINFO_PS_COMMAND). The
// operations run on the calling thread; the wrapper calls them from its main
// thread only.
#ifndef ZELTA_LIB_PROCINFO_H
#define ZELTA_LIB_PROCINFO_H

#include <cstdio>
#include <map>
#include <vector>

// One process of a snapshot.
struct PROCINFO {
    int pid = 0;
    int parent_pid = 0;
    double cpu_seconds = 0;  // user + system, as the process table reports it
    // Clock ticks since boot at which it started (with the id, its identity);
    // 0 when the source gives none (the ps command).
    unsigned long long start_time = 0;
    bool visited = false;       // set while a tree walk has counted or listed it
    std::vector<int> children;  // ids of its children in the snapshot, ascending

    void clear();
};

typedef std::map<int, PROCINFO> ProcMap;

// The command line of the `ps` snapshot, run through popen.
#define PROCINFO_PS_COMMAND "ps -axcopid,ppid,rss,vsz,pagein,pri,time,command"

// Where a snapshot comes from.
enum ProcinfoSource {
    PROCINFO_SOURCE_PROC,  // /proc/<pid>/stat of every process (Linux)
    PROCINFO_SOURCE_PS,    // the output of PROCINFO_PS_COMMAND
};

// The source that procinfo_setup uses on this system: /proc when it can be
// read, the ps command otherwise. Decided once per process.
ProcinfoSource procinfo_source();

// Reads a fresh snapshot into `table` (entries already there are kept; an id
// already present is not replaced) and links children to parents.
// Returns 0; ERR_FOPEN when the table cannot be read at all (popen or opendir
// failed); ERR_READ_LINE when the ps output holds no complete header line.
// A process that ends while the table is read is left out, never an error.
int procinfo_setup(ProcMap& table);
// The same from a chosen source (for comparisons; the wrapper uses the one above).
int procinfo_setup(ProcMap& table, ProcinfoSource source);

// Parses ps output in the format of PROCINFO_PS_COMMAND from `f`: a header
// line, then one process per line. Reading stops at the first line that does
// not parse; the entries before it stand. For a repeated id the first line
// wins. Does not link children. Returns 0, or ERR_READ_LINE without a complete header.
int procinfo_parse_ps_output(FILE* f, ProcMap& table);

// The head of one /proc/<pid>/stat text: the process id before the command
// name and, past the name (which may hold spaces and parentheses and ends at
// the last ')'), the first field after it (the state letter). False when the
// text does not have that form.
bool split_proc_stat(const char* text, int& pid, const char*& fields);

// Parses the text of one /proc/<pid>/stat file into p: pid, parent_pid,
// cpu_seconds = (utime + stime + cutime + cstime) / ticks_per_second, that is
// the process's own time and that of the ended children it has waited for
// (whose entries are gone), and start_time (0 when the text stops before it).
// The command name, which may hold spaces and parentheses, ends at the last
// ')'. False when the text does not have that form.
bool parse_proc_stat(const char* text, double ticks_per_second, PROCINFO& p);

// Fills every entry's `children` from the `parent_pid` fields.
void find_children(ProcMap& table);

// CPU seconds of `pid` and all its descendants alive now; 0 when the table
// cannot be read or `pid` is not in it.
double process_tree_cpu_time(int pid);

// Adds the CPU seconds of the entry whose id is total.pid (and of the entries
// listed in `pids`, when given) and of all their descendants into
// total.cpu_seconds, marking them visited. `name` is not used (pass null).
void procinfo_app(PROCINFO& total, std::vector<int>* pids, ProcMap& table, const char* name);

// Adds the descendants of `entry` into total.cpu_seconds. A child already
// visited ends the walk of that entry's remaining children.
void add_child_totals(PROCINFO& total, ProcMap& table, ProcMap::iterator entry);

// Fills `list` with the ids of all descendants of `pid` (not `pid` itself),
// each parent before its descendants, siblings in ascending order; empty when
// the table cannot be read or `pid` is not in it.
void get_descendants(int pid, std::vector<int>& list);
// The same walk over a snapshot already read (marking its entries visited).
void list_descendants(ProcMap& table, int pid, std::vector<int>& list);

// SIGCONT to `pid` when `resume`, SIGSTOP otherwise. Returns the result of
// kill; an id <= 0 (which kill would take for a process group) is refused
// with -1 and errno ESRCH. The id is not checked: only for a child of the
// caller that it has not reaped, whose id cannot pass to another process.
// Descendants are signalled through their identities (lib/descendants.h).
int suspend_or_resume_process(int pid, bool resume);

// True when a non-blocking wait on one of the listed processes does not fail
// (it still runs, or it has just ended and is now reaped). Only the caller's
// own children can be waited for; any other process counts as gone.
bool any_process_exists(std::vector<int>& list);

// --- Orphans of the job's processes ---------------------------------------
//
// A process whose parent ends is re-parented. Unless the wrapper is a child
// subreaper they go to init, out of the wrapper's tree, where suspend, kill
// and the CPU count would no longer find them.

// Makes the calling process a child subreaper (Linux PR_SET_CHILD_SUBREAPER),
// so that orphans among its descendants become its own children. Call it
// before the first task starts. False when the system has no such facility;
// the wrapper then runs on without it.
bool become_subreaper();

#endif
