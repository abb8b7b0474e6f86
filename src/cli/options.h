// The command line, read into the run's options.
#pragma once

#include "core/report.h"
#include "core/run.h"

namespace tovrin {

// Reads the options and checks that they go together; the index of the
// first file.  A bad command line ends the process with status 2 and one
// line; the help and the version end it with status 0.
int read_command_line(int argc, char **argv, Sink &sink, Options &opts);

// The status of a run that printed its answer: 0 only once every byte of it
// reached standard output (else the fault, and status 1).
int finish_stdout(Sink &sink);

}  // namespace tovrin
