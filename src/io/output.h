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

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/tovrin.h"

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

// A result under construction, built once.  Destroying one that was not
// committed discards it and leaves the target as it was.
class Output {
 public:
  virtual ~Output() = default;
  // Lays the input out as `layout` says and maps the result read/write.
  // The mapping stays valid until commit() or destruction.
  virtual Fault build(const Layout &layout, Image &result) = 0;
  // Makes the result the target's contents, durably.
  virtual Fault commit() = 0;
  // Whether the kernel copied the input's bytes into the result file as the
  // layout says.  Then commit() writes only the pages that hold the ranges
  // [first, second) of the result that the caller names here, the bytes
  // the edit may change; what lies outside keeps the copy.
  virtual bool copied_by_kernel() const { return false; }
  virtual void write_only(std::vector<std::pair<uint64_t, uint64_t>> edited) { (void)edited; }

  // commit() in two halves, for a run over many files: one journal commit
  // and one sync of each directory then serve them all, as package managers
  // do it.  stage() writes the result, starts its write-back and releases
  // its mapping; install() waits until it is durable and renames it into
  // place.  An output that cannot wait (it writes the target in place, or
  // has a name in the directory that a signal would have to remove) stages
  // nothing, and staged() stays false: commit() it at once.
  // Between the two, make_durable() waits for the staged result alone, so
  // that a batch can wait for all its results before it renames any.
  virtual Fault stage() { return {}; }
  virtual bool staged() const { return false; }
  virtual Fault make_durable() { return fault("nothing staged"); }
  // With `sync_dir` false the directory is left for the caller to sync.
  virtual Fault install(bool sync_dir) { (void)sync_dir; return fault("nothing staged"); }
  // The file that holds the result once it is installed: a run must not
  // edit it again under another name.
  virtual bool result_file(struct stat &st) const { (void)st; return false; }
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

// An output in memory, for tests and fuzzing: the result is a buffer of
// exactly the result's size.
class MemoryOutput : public Output {
 public:
  explicit MemoryOutput(Image input) : input_(input) {}
  Fault build(const Layout &layout, Image &result) override;
  Fault commit() override { committed_ = true; return {}; }
  bool committed() const { return committed_; }
  const std::string &bytes() const { return bytes_; }

 private:
  Image input_;
  std::string bytes_;
  bool committed_ = false;
};

// Opens the gap of `layout` in an image that already holds the input's
// bytes at their old offsets and has grown to new_size: the moving bytes go
// `gap` bytes on and the bytes they leave read zero.
void open_gap(Image grown, const Layout &layout);

}  // namespace tovrin
