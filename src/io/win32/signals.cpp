// Windows delivers no SIGBUS (the input is read, not mapped) and has no
// signal masks; Ctrl+C ends the run as the C library's default does, and a
// new file then left behind keeps its hidden name ".NAME.tovrin-PID-N"
// beside the target, for the user to remove.
#include "io/signals.h"

namespace tovrin {

void catch_signals() {}
void name_temporary(int, const char *) {}
void guard_mapping(const void *, uint64_t) {}
void unguard_mapping(const void *) {}
bool mapping_lost() { return false; }
bool interrupt_pending() { return false; }
HoldSignals::HoldSignals() {}
HoldSignals::~HoldSignals() {}

}  // namespace tovrin
