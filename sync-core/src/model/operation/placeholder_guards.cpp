#include "model/operation/placeholder_guards.h"

#include <algorithm>

namespace velmora::core {

std::optional<std::vector<RemoteApplyPrecondition>> create_placeholder_guards(PlaceholderMaterializationMode mode,
                                                                              std::uint64_t expected_revision) {
  using namespace precondition;
  const RemoteApplyPrecondition revision{ExpectedRevision{expected_revision}};
  switch (mode) {
    case PlaceholderMaterializationMode::create_if_missing:
      return std::vector<RemoteApplyPrecondition>{ItemActive{}, revision, ParentPlacementResolvable{},
                                                  NoDurableLink{}, TargetVacant{}};
    case PlaceholderMaterializationMode::inspect_only:
      return std::vector<RemoteApplyPrecondition>{ItemActive{}, revision, ParentPlacementResolvable{},
                                                  NoDurableLink{}, CanonicalTargetInspection{}};
    case PlaceholderMaterializationMode::bind_existing_resident:
      // The bound object is already there, so there is no vacancy or link to rule out.
      return std::vector<RemoteApplyPrecondition>{ItemActive{}, revision, ParentPlacementResolvable{},
                                                  CanonicalTargetInspection{}};
    case PlaceholderMaterializationMode::restore_existing_exact_link:
      return std::nullopt;
  }
  return std::nullopt;
}

bool create_placeholder_task_fits(const CreatePlaceholderTask& task, std::uint64_t expected_revision,
                                  std::span<const RemoteApplyPrecondition> guards) {
  const auto expected = create_placeholder_guards(task.materialization_mode, expected_revision);
  if (!expected) return false;
  const bool wants_binding = task.materialization_mode == PlaceholderMaterializationMode::bind_existing_resident;
  if (task.placement.is_plain() == wants_binding) return false;
  return std::equal(expected->begin(), expected->end(), guards.begin(), guards.end());
}

}  // namespace velmora::core
