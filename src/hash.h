// The SysV hash table: its layout and the refill shared by -r, the
// conversion and the rename.
#pragma once

#include "report.h"
#include "view.h"

namespace tovrin {

// The words of a SysV table at file offset `off`: nbucket, nchain, then the
// buckets and chains; empty when they do not all lie inside the image.
template <typename E>
std::span<U32<E>> sysv_words(Image img, uint64_t off) {
  const U32<E> *w = at<U32<E>>(img, off, 2);
  if (!w) return {};
  uint64_t n = 2 + uint64_t(w[0]) + uint64_t(w[1]);
  U32<E> *all = at<U32<E>>(img, off, n);
  return all ? std::span<U32<E>>(all, size_t(n)) : std::span<U32<E>>();
}

// Refills the bucket and chain words of `table`, whose nbucket and nchain
// are set, from the view's .dynsym; check_sysv_table has proven the table
// (nchain covers every symbol).
template <typename E>
void rebuild_sysv_table(const View<E> &v, std::span<U32<E>> table);

// -r: refills the SysV table of the section headers' SHT_HASH section from
// .dynsym, through the view of the result.
template <typename E>
Fault rehash(View<E> &v, Sink &sink);
// The same on one image, reporting to current_sink().
template <typename E>
Fault rehash(Image img);

// -f OLD -t NEW, in the result's view: copies the new name over the old
// one; `renamed` when a function of that name was found (none is no
// fault).  The caller then refills the SysV table.
template <typename E>
Fault rename_func(View<E> &v, Sink &sink, const char *old_func,
                  const char *new_func, bool &renamed);
// The same on one image, reporting to current_sink().
template <typename E>
Fault rename_func(Image img, const char *old_func, const char *new_func,
                  bool &renamed);

}  // namespace tovrin
