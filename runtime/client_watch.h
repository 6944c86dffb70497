// The client's process as the runtime watches it: the process whose id the
// init data gives (client_pid). A process id alone names whatever process
// holds it now; once the client has ended, its id can be taken by an
// unrelated process, which a probe with the null signal cannot tell from the
// client. The watch holds the client's process itself where the kernel has
// pidfds (5.3), and everywhere compares the start time of the process the id
// names with this process's own: the client started before the runtime did.
#ifndef ZELTA_RUNTIME_CLIENT_WATCH_H
#define ZELTA_RUNTIME_CLIENT_WATCH_H

// True once the client process with id client_pid has gone: its process has
// ended (a zombie counts as ended), or the id names a process that started
// after this one, or the client was this process's parent when the watch was
// opened and is no longer. Once true, it stays true for that id. A process
// that exists but may not be signalled (EPERM) is the client alive.
//
// The first call opens the watch for client_pid (a pidfd, O_CLOEXEC, kept
// for the life of the process); a call with another id, or in a child
// forked since, opens a new watch. Without a pidfd the start time is compared at every call. An id
// of 0 or less names no process: false. Not thread-safe: one thread at a
// time (the main thread while it waits for the slot's lock, then only the
// timer thread), with a happens-before between them (the thread's start).
bool client_watch_gone(int client_pid);

#endif
