// -f OLD -t NEW: the rename of a dynamic function to a name of the same
// length, after which the SysV table is refilled (hash.h).
#pragma once

#include "core/view.h"

namespace tovrin {

// In the result's view: copies the new name over the old one; `renamed`
// when a function of that name was found (none is no fault).
template <typename E>
Fault rename_func(View<E> &v, Sink &sink, const char *old_func,
                  const char *new_func, bool &renamed);

}  // namespace tovrin
