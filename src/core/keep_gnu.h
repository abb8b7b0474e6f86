// A conversion that keeps the GNU hash table (--keep-gnu-hash): the library
// ends up as a linker's --hash-style=both makes it.  The new SysV table is
// placed as in any conversion; DT_GNU_HASH and its table stay where they
// are, DT_HASH is added to the dynamic array, and the new table gets a
// section header of its own, appended to the section header table.
//
// These are the steps that convert.cpp runs besides its own when the GNU
// table is kept, in this order.
#pragma once

#include "core/plan.h"
#include "core/view.h"

namespace tovrin {

// A dynamic loader relocates itself first of all, and finds its own
// dynamic array at its link-time address (_DYNAMIC, or GOT[0]), not through
// PT_DYNAMIC; so does a static PIE.  Such a file needs no other object (no
// DT_NEEDED) and either starts by itself (an entry point and no PT_INTERP)
// or defines the _dl_* symbols through which glibc's and musl's loaders
// serve libc.
template <typename E>
bool finds_own_dynamic(const View<E> &v);

// On the unchanged input, once the tables are planned (a new table): the
// retired name, the new header, the dynamic entry that becomes DT_HASH, or,
// without a spare one, the dynamic array that moves.
template <typename E>
Fault plan_keep_gnu(const View<E> &v, const TablePlan &t, KeepGnuPlan &keep);

// Once the new data is placed (`size`: the result's length so far): where
// the moved dynamic array and the longer section header table go.
template <typename E>
Fault place_keep_gnu(const View<E> &v, ConvertPlan &plan, uint64_t size);

// In the result, after the string table copy: the new section header, the
// moved dynamic array and the entry that becomes DT_HASH (its value is set
// with the table).  The view follows the tables it names.
template <typename E>
void apply_keep_gnu(View<E> &r, Sink &sink, const ConvertPlan &plan);

}  // namespace tovrin
