// The explanation of an ending: what the wrapper's exit status (or the
// signal that ended it) means to the client, and the markers it left in the
// slot, as zelta_sim shows them after a session.
#ifndef ZELTA_TOOLS_SIM_ENDING_H
#define ZELTA_TOOLS_SIM_ENDING_H

#include <stdio.h>

#include <string>

// Writes the explanation to out: status is the exit status, or sig the
// signal when signaled; slot is the slot directory the wrapper ran in.
void explain_end(const std::string& slot, int status, bool signaled, int sig, FILE* out);

#endif
