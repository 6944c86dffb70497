// Signals to the calling process's descendants: suspending, resuming and
// ending all of them (the runtime's multi-process mode).
//
// A snapshot of the process table names each descendant by its id and its
// start time, and every signal goes through signal_identity
// (lib/process_family.h): the process now holding the id must have that
// start time, and where the kernel has pidfds the signal travels through one
// opened before that check. So a descendant that ends after the snapshot, and
// whose id is then given to an unrelated process, is never hit. A process
// listed without a start time (a snapshot from the ps command, which shows
// none) cannot be checked and is not signalled.
//
// Any thread; the calls block while the snapshot is read and, for
// kill_descendants(pid), for up to about 10 seconds.
#ifndef ZELTA_LIB_DESCENDANTS_H
#define ZELTA_LIB_DESCENDANTS_H

#include <vector>

#include "lib/process_family.h"

// The identities of all descendants of `pid` (not `pid` itself), in the order
// of get_descendants (lib/procinfo.h); empty when the table cannot be read or
// `pid` is not in it.
void get_descendant_identities(int pid, std::vector<ProcessIdentity>& list);

// SIGTERM to every listed process whose identity still holds, in list order,
// each followed at once by SIGCONT so that a stopped process acts on it.
void kill_all(const std::vector<ProcessIdentity>& list);

// SIGCONT (resume) or SIGSTOP to every descendant of the calling process.
void suspend_or_resume_descendants(bool resume);

// Ends `pid` and the calling process's other descendants with SIGTERM
// (each followed by SIGCONT). pid 0: signals every descendant at once and
// returns. Otherwise signals `pid` (if the snapshot holds it), then checks up
// to ten times, a second apart, whether any descendant that is the caller's
// child still exists; if none does it returns, else it signals every
// descendant, reads the tree again and signals every descendant once more.
// Only SIGTERM ends processes here: one that ignores it survives.
void kill_descendants(int pid);

#endif
