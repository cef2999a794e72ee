// Builds registry trees from a stream of choices, for the round-trip tests (a
// seeded generator) and the fuzz target (the fuzzer's bytes).
#pragma once

#include <cstdint>
#include <functional>

#include "registry/memory_registry.h"

namespace vx::test {

// Returns a number below bound (bound > 0).
using Chooser = std::function<uint32_t(uint32_t bound)>;

// Fills top with values and subkeys down to max_depth levels below it. Names hold no backslash,
// no '=', no CR or LF and no unpaired surrogate (all of which the export cannot carry back), and
// a string never puts a lowercase hexadecimal digit right after a unit that is written escaped,
// where an escape of three or four digits would read the same.
void FillRandomTree(const Chooser& choose, MemoryRegistry::Key& top, int max_depth, int max_children);

}  // namespace vx::test
