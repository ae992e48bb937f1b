#pragma once

// What a placeholder task must find true before it acts: the materialization
// mode fixes both the form of the target placement and the exact guard list,
// for planned tasks and for the operations made from them alike.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "model/remote_apply/task_payload.h"
#include "model/remote_apply/vocabulary.h"

namespace velmora::core {

// The guards, in order, that a task of this mode carries; nothing for
// RestoreExistingExactLink, which is never planned as a placeholder task.
std::optional<std::vector<RemoteApplyPrecondition>> create_placeholder_guards(PlaceholderMaterializationMode mode,
                                                                              std::uint64_t expected_revision);

// The task's mode is not RestoreExistingExactLink, its placement has the
// mode's form (a plain placement, or an existing local binding for
// BindExistingResident) and the guards are exactly the mode's, compared
// element by element with the revision inside ExpectedRevision.
bool create_placeholder_task_fits(const CreatePlaceholderTask& task, std::uint64_t expected_revision,
                                  std::span<const RemoteApplyPrecondition> guards);

}  // namespace velmora::core
