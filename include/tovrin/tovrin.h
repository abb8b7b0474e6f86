// tovrin as a library: the edits of the tool on an ELF image held in
// memory.  The image is read, never written; the result is a new buffer.
//
//   std::vector<uint8_t> lib = ...;            // a shared object's bytes
//   tovrin::EditResult r = tovrin::edit(lib, {});
//   if (r.status == 0) write(r.bytes);         // it has a SysV hash table
//   else fprintf(stderr, "%s\n", r.error.c_str());
//
// Each call is independent of every other: calls may run at once on
// different threads.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace tovrin {

enum class EditMode {
  Convert,  // a SysV hash table (DT_HASH) for a library with only a GNU one
  Rehash,   // convert if needed, then refill the SysV table
  Rename,   // rename the dynamic function `from` to `to`, then refill
  List,     // list the ELF header, the sections and the segments
  Check,    // look every symbol up through each hash table, as a loader does
};

struct EditOptions {
  EditMode mode = EditMode::Convert;
  bool keep_gnu = false;  // Convert: keep the GNU hash table beside the new one
  std::string from, to;   // Rename: names of the same length
  bool quiet = false;     // no progress lines, only warnings
  // The name the lines give the image ("tovrin: NAME: ..."); empty: none.
  std::string name;
};

struct EditResult {
  // 0: done (or nothing to do); 1: refused, or Check found a table that
  // misses a symbol; 2: options that cannot be used together.
  int status = 0;
  // Convert, Rehash, Rename: the result, or the input's bytes when the
  // image needs nothing; empty on a refusal, List and Check.
  std::vector<uint8_t> bytes;
  // What the tool would print of the run, line by line, without newlines:
  // progress, warnings, and the answers of List and Check.
  std::vector<std::string> lines;
  // Why the image was refused, as the tool says it after "tovrin: NAME: ".
  std::string error;
};

// Edits `image` as the command-line tool edits a file, and verifies the
// result as a loader would read it before returning it.
EditResult edit(std::span<const uint8_t> image, const EditOptions &options);

}  // namespace tovrin
