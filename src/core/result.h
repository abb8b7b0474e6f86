// Where the core writes an edit's result.  The caller hands the run an
// Output: a new file beside the target (the file layer, io/output.h), or a
// buffer in memory (MemoryOutput).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/tovrin.h"

// The host's file status, which only the file layer fills in.
struct stat;

namespace tovrin {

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

// An output in memory: for a dry run, for programs that edit an image they
// hold, and for tests.  The result is a buffer of exactly its size.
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

// Whether `layout` describes a result of the input's `input_size` bytes
// that this host can hold.
Fault check_layout(const Layout &layout, uint64_t input_size);
// Puts the input's bytes where the layout says, in a zeroed buffer of
// layout.new_size bytes.
void lay_out(Image from, const Layout &layout, uint8_t *to);

}  // namespace tovrin
