// The SysV hash table: its layout and the refill shared by -r, the
// conversion and the rename.
#pragma once

#include "check.h"

namespace tovrin {

// Refills the bucket and chain words of the table at `hash_base`, whose
// nbucket and nchain are set, from `.dynsym` and its string table.  The
// caller has proven the table, the symbols and their names sound
// (check_dynsym, check_sysv_table).
template <typename E>
void tovrin_rebuild_hashtable_sysv(Image img, U32 *hash_base);

}  // namespace tovrin
