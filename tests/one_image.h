// The operations on one image, as the tests call them: each reports to one
// sink for the whole test program, which prints as the tool does.
#pragma once

#include "cli/console.h"
#include "core/hash.h"
#include "core/rename.h"
#include "core/run.h"
#include "open_gap.h"

namespace tovrin {

inline Sink &current_sink() {
  static ConsoleSink sink;
  return sink;
}

inline bool is_64bit_elf(Image img) {
  return img.size > EI_CLASS && img.data[EI_CLASS] == ELFCLASS64;
}

template <typename E>
Fault rehash(Image img) {
  View<E> v;
  if (Fault f = view_tables<E>(img, v)) return f;
  return rehash<E>(v, current_sink());
}

template <typename E>
Fault rename_func(Image img, const char *old_func, const char *new_func, bool &renamed) {
  View<E> v;
  if (Fault f = view_tables<E>(img, v)) return f;
  return rename_func<E>(v, current_sink(), old_func, new_func, renamed);
}

template <typename E>
Fault run(const Options &opts, Image input, const OutputFactory &make_output) {
  Ctx<E> ctx{opts, current_sink(), input, make_output};
  return run<E>(ctx);
}

}  // namespace tovrin
