// The sequence of one run: plan every step on the read-only input, build
// the result in a new output, apply the edits there, check the result as a
// loader would, and only then install it.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "core/convert.h"
#include "core/result.h"
#include "core/report.h"
#include "core/view.h"

namespace tovrin {

// What a run does; the command line picks one.  A conversion comes first
// in every edit when the library has a GNU hash table.
enum class Mode {
  Convert,  // the default: a SysV table for a GNU-only library
  Rehash,   // -r: refill the SysV table
  Rename,   // -f OLD -t NEW, then refill
  List,     // -l
  Check,    // --check: look every symbol up as a loader does
};

// The command line, parsed.
struct Options {
  Mode mode = Mode::Convert;
  bool keep_gnu = false;         // --keep-gnu-hash: keep the GNU table too
  const char *from = nullptr;    // -f: the symbol to rename
  const char *to = nullptr;      // -t: its new name
  const char *output = nullptr;  // -o: write the result there instead
  bool dry_run = false;          // -n: plan and verify in memory only
  // One of several files: a result that can wait is staged, and its lines
  // stay held, for the caller to install with the others (Output::stage).
  bool batch = false;
};

// Makes the output once the run knows it has something to write, so that a
// run that refuses or changes nothing creates no file.
using OutputFactory = std::function<Fault(std::unique_ptr<Output> &)>;

// Everything one run on one file works with, target E chosen once.
template <typename E>
struct Ctx {
  Ctx(const Options &o, Sink &s, Image i, OutputFactory f)
      : opts(o), sink(s), input(i), make_output(std::move(f)) {}

  const Options &opts;
  Sink &sink;
  Image input;
  OutputFactory make_output;
  View<E> in;                        // the input's checked view
  std::optional<ConvertPlan> plan;   // when the library is converted
  std::unique_ptr<Output> out;
  View<E> result;                    // the input's view moved into the result
  bool passed = true;                // --check: every table found every symbol
};

// One run on an image of class E, checked by check_elf_header (the listing:
// check_elf_ident).
template <typename E>
Fault run(Ctx<E> &ctx);

// One run on an image of any class: its header checked (the listing reads
// any ELF file, everything else needs a shared object), the target chosen,
// then run<E>.  `passed`: what --check found; `out`: the output the run
// made, if any, to be installed, staged or discarded by the caller.
Fault run_image(const Options &opts, Sink &sink, Image input,
                const OutputFactory &make_output, bool &passed,
                std::unique_ptr<Output> &out);

}  // namespace tovrin
