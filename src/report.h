// What a run prints besides its refusal: progress lines ("** ...") on
// standard output and warnings on standard error.
//
// Both describe an edit, so both are held until the edit's result has been
// verified, and printed just before it is installed: a log never says that a
// file was converted when it was not, and a closed or full standard output
// stops the run while the file is still as it was.
#pragma once

#include <string>

#include "tovrin.h"

namespace tovrin {

// -q: no progress lines.
extern bool quiet;

// A progress line, with its newline, held until print_held().
void progress(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// A whole warning line, without its newline, held likewise.
void hold_warning(const std::string &line);

// Prints what is held, in the order it was said, and forgets it.  A write
// to standard output that fails is a fault: the caller must not go on as if
// the user had read it.
Fault print_held();
// Forgets what is held: the work it describes did not happen.
void drop_held();

// Flushes standard output; a fault when any write to it failed.
Fault flush_stdout();

}  // namespace tovrin
