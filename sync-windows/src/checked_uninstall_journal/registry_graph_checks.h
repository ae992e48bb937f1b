#pragma once

// Pure checks over recorded registry key graphs (lists of key snapshots):
// whether a list is a well-formed graph, whether an observed graph matches
// the one recorded before anything was changed, and exact list equality.
// Well-formedness folds ASCII letter case, as the registry does; matching
// compares bytes.

#include <cstddef>
#include <vector>

#include "shell_ui/registry_tree.h"

namespace velmora::windows {

bool registry_graph_is_well_formed(const std::vector<RegistryKeySnapshot>& snapshots);
// The same keys with the same values; every observed child name is among
// the recorded ones (the recording may list more).
bool registry_graphs_match(const std::vector<RegistryKeySnapshot>& recorded,
                           const std::vector<RegistryKeySnapshot>& observed);
// The caller has checked that both lists hold `count` snapshots.
bool registry_snapshot_lists_equal(const std::vector<RegistryKeySnapshot>& left,
                                   const std::vector<RegistryKeySnapshot>& right, std::size_t count);

}  // namespace velmora::windows
