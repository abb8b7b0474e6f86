// A conversion that keeps the GNU hash table (--keep-gnu-hash): the library
// ends up as a linker's --hash-style=both makes it.  The new SysV table is
// placed as in any conversion; DT_GNU_HASH and its table stay where they
// are, DT_HASH is added to the dynamic array, and the new table gets a
// section header of its own, appended to the section header table.
//
// These are the steps that convert.cpp runs besides its own when the GNU
// table is kept, in this order.
#pragma once

#include "view.h"

namespace tovrin {

// On the unchanged image, once the tables are planned: the dynamic entry
// that becomes DT_HASH, or, without a spare one, the room the moved dynamic
// array takes in the new data (`dyn_size`, 0 when it does not move).
template <typename E>
Fault plan_keep_gnu(const View<E> &v, ConvertPlan &plan, uint64_t &dyn_size);

// Once the placement is known: where the moved dynamic array and the
// longer section header table go in the result.
template <typename E>
Fault finish_keep_gnu(const View<E> &v, ConvertPlan &plan);

// In the result, after the string table copy: the new section header, the
// moved dynamic array and the entry that becomes DT_HASH (its value is set
// with the table).  Fails only on a result the plan was not made for.
template <typename E>
Fault apply_keep_gnu(Image img, const ConvertPlan &plan);

}  // namespace tovrin
