// The sequence of one run: plan every step on the read-only input, build
// the result in a new output, apply the edits there, check the result as a
// loader would, and only then install it.
#pragma once

#include <functional>
#include <memory>

#include "output.h"
#include "tovrin.h"

namespace tovrin {

// The command line, parsed.
struct Options {
  bool list = false;
  bool check = false;
  bool rehash = false;
  bool keep_gnu = false;         // --keep-gnu-hash: keep the GNU table too
  const char *from = nullptr;    // -f: the symbol to rename
  const char *to = nullptr;      // -t: its new name
  const char *output = nullptr;  // -o: write the result there instead
  const char *file = nullptr;
};

// Makes the output once the run knows it has something to write, so that a
// run that refuses or changes nothing creates no file.
using OutputFactory = std::function<Fault(std::unique_ptr<Output> &)>;

// One run on an image of class E, checked by check_elf_header.
template <typename E>
Fault run(const Options &opts, Image input, const OutputFactory &make_output);

// Looks every defined dynamic symbol up through each hash table, as a
// loader does, and prints a line per table and per section header that
// disagrees with its table.  `passed`: every table finds every symbol.
template <typename E>
Fault tovrin_check(Image img, bool &passed);

}  // namespace tovrin
