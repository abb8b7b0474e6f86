// GNU-to-SysV conversion: gives a library that has a GNU hash table a System
// V one (.hash, DT_HASH).
//
// plan_conversion plans the whole edit on the unchanged input and refuses
// what it cannot do; the driver lays the result out as the plan's layout
// says (the gap opened), and apply_conversion then writes the tables and
// headers through the result's view, and cannot fail.
#pragma once

#include "core/plan.h"
#include "core/view.h"

namespace tovrin {

class Sink;

// `keep_gnu`: a GNU-only library keeps its GNU table beside the new one.
template <typename E>
Fault plan_conversion(const View<E> &in, bool keep_gnu, ConvertPlan &plan);

// Writes the planned edit into the result, which holds the input laid out
// as plan.layout says; `result` is the input's view moved there
// (moved_view), and is kept current: afterwards it describes the result.
template <typename E>
void apply_conversion(View<E> &result, Sink &sink, const ConvertPlan &plan);

}  // namespace tovrin
