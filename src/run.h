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
  bool rehash = false;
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

}  // namespace tovrin
