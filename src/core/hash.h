// The SysV hash table: its layout and the refill shared by -r, the
// conversion and the rename.
#pragma once

#include "core/report.h"
#include "core/view.h"

namespace tovrin {

// The words of a SysV table at file offset `off`: nbucket, nchain, then the
// buckets and chains; empty when they do not all lie inside the image.
template <typename E>
std::span<HashWord<E>> sysv_words(Image img, uint64_t off) {
  const HashWord<E> *w = at<HashWord<E>>(img, off, 2);
  if (!w) return {};
  uint64_t nb = w[0], nc = w[1];
  // A 64-bit word's count may not fit the address space.
  if (nb > UINT32_MAX || nc > UINT32_MAX) return {};
  uint64_t n = 2 + nb + nc;
  HashWord<E> *all = at<HashWord<E>>(img, off, n);
  return all ? std::span<HashWord<E>>(all, size_t(n)) : std::span<HashWord<E>>();
}

// Refills the bucket and chain words of `table`, whose nbucket and nchain
// are set, from the view's .dynsym; check_sysv_table has proven the table
// (nchain covers every symbol).
template <typename E>
void rebuild_sysv_table(const View<E> &v, std::span<HashWord<E>> table);

// -r: refills the SysV table of the section headers' SHT_HASH section from
// .dynsym, through the view of the result.
template <typename E>
Fault rehash(View<E> &v, Sink &sink);

}  // namespace tovrin
