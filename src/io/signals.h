// Signals that must neither leave a file behind nor end a run without a
// word.
//
// SIGINT, SIGTERM, SIGHUP and SIGPIPE end a run as they always do, but the
// new file's hidden name, where it has one, goes first.  SIGBUS, which a
// mapping raises when the file under it shrinks or cannot get a block, does
// not end the run: the page is replaced by zeros and the loss is recorded,
// so that the run refuses the file before it installs anything.
#pragma once

#include <signal.h>

#include <cstdint>

namespace tovrin {

// Installs the handlers; a signal the tool was started ignoring stays
// ignored.
void catch_signals();

// The hidden name, in directory `dir`, that the new file has while it is
// not installed (null: none), to be removed if a signal ends the run.
void name_temporary(int dir, const char *name);

// Pages of a mapping [p, p + len) that may be lost.  At most a few at once.
void guard_mapping(const void *p, uint64_t len);
void unguard_mapping(const void *p);
// Whether a page of a mapping that is guarded now was lost.
bool mapping_lost();

// Whether an interrupting signal waits, held back, to end the run: work
// that a hold covers and that has not started yet is better left undone.
bool interrupt_pending();

// Holds back the interrupting signals while it lives, so that an install
// is not cut in half.  One that arrived meanwhile ends the run as soon as
// the hold ends: what was installed stays, and nothing more is started.
// Holds nest; the outermost one decides.
class HoldSignals {
 public:
  HoldSignals();
  ~HoldSignals();
  HoldSignals(const HoldSignals &) = delete;
  HoldSignals &operator=(const HoldSignals &) = delete;

#ifndef _WIN32  // Windows has no signal masks
 private:
  sigset_t old_;
#endif
};

}  // namespace tovrin
