// Where an edit's result is written, and how it takes the target's place.
//
// A library on disk may be mapped by running programs, and Linux shows them
// every write to it at once.  So the result is built in a new file beside
// the target and renamed over it: the old inode lives on for whoever maps
// it, and an interruption leaves either the old file or the whole result.
// Only when no new file can be made there (a read-only directory, a file
// with other hard links that must see the edit, an owner the new file could
// not be given) is the target written in place: the result is then built in
// memory and its changed pages are written into the target on commit().
#pragma once

#include <sys/stat.h>

#include <functional>
#include <memory>
#include <string>

#include "core/result.h"

namespace tovrin {

// The input file: opened read-only through its directory, which is opened
// once, and mapped read-only, shared.  Every later step on the file's name
// goes through `dir`, so that a directory swapped for a symbolic link
// meanwhile cannot send it elsewhere.
struct Input {
  std::string path;      // as given on the command line
  std::string dir_path;  // the directory that holds the file, after symbolic links
  std::string base;      // the file's name in it
  int dir = -1;
  bool dir_synced = true;  // opened for reading, so fsync works on it
  int fd = -1;
  struct stat st = {};
  Image img = {nullptr, 0};
};

// Opens the input for reading and maps it.  A file that cannot be opened or
// mapped gets the tool's fixed messages; on any fault nothing stays open.
// With `lock`, an edit's: the file stays locked until it is closed, and a
// run that had to wait for another reads what that one left.
// `before_wait` runs when the lock is another's and the run must wait.
Fault open_input(const char *path, Input &in, bool lock = false,
                 const std::function<void()> &before_wait = nullptr);
void close_input(Input &in);
// Releases the input's mapping and keeps the file open (and locked): for a
// result that waits to be installed, which checks the file by its
// descriptor only.
void unmap_input(Input &in);

// The refusal of a run whose input changed under it.
Fault changed_fault();

// Whether the input's name now names another file, or the file has another
// size: another program's doing, never the run's own (an edit in place that
// fails puts the old size back).
bool moved_or_resized(const Input &in);

// The input is still what was read: its name names the same file, whose
// size and times have not changed, and no page of its mapping was lost.
Fault check_unchanged(const Input &in);

// The output for a run that edits `in`, which must outlive it.  With
// `target` null the input is replaced, keeping its mode, owner and extended
// attributes; otherwise the result goes to `target` (a new file owned by the
// writer, with the input's mode and attributes) and the input is left alone.
// Only a replaced input is ever written in place; `warning` is then set to
// the warning to give about the file, "why: editing it in place; ...".
Fault open_output(const Input &in, const char *target,
                  std::unique_ptr<Output> &out, std::string &warning);

// What open_output would answer, and the warning it would give, with
// nothing made or written: for a dry run, whose status is the real run's.
Fault probe_output(const Input &in, const char *target, std::string &warning);

}  // namespace tovrin
