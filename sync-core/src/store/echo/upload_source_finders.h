#pragma once

// What a sealed local file state belongs to, when the echo records say it
// follows the system's own rename or move: the content upload must then
// carry a namespace follow-up naming that rename, so that the service sees
// one change after the other. Read only, inside the caller's transaction.

#include <expected>
#include <optional>
#include <string>

#include "model/operation/identifier.h"
#include "model/operation/local_planning_failure.h"
#include "model/operation/upload_digests.h"
#include "store/db/state_store.h"

namespace velmora::core {

struct UploadSourceResolution {
  UploadSourceProvenance provenance;  // the facts and the stored provenance over them
  std::optional<NamespaceContentFollowupV1> followup;
  std::optional<std::string> source_plan_operation_id;
};

// The follow-up of an echoed, succeeded rename or move of the file whose
// dirty object and current journal entry are exactly `facts`, on the item at
// the echoed revision, edited after the rename (or asked for by its plan),
// on a complete base. Two matching renames are ambiguous: not found. A
// number out of the stored range, a follow-up without an echoed revision or
// base content version, or stored texts out of bounds are invalid_input; a
// failed statement is `store`.
std::expected<std::optional<UploadSourceResolution>, LocalPlanningFailure> find_namespace_content_followup(
    StateStore& store, const RootKey& root_key, const UploadObservationFacts& facts);

// The follow-up above, kept only once the rename or move it names is settled
// (its hand-off, native acknowledgement and superseded uploads); otherwise
// not found. Failures as above, and the settlement check's passed on.
std::expected<std::optional<UploadSourceResolution>, LocalPlanningFailure> find_settled_namespace_content_followup(
    StateStore& store, const RootKey& root_key, const UploadObservationFacts& facts);

// The plan of the system's own echoed rename or move of a file it created,
// when the file (exactly `facts`, journal position included) waits for that
// echo to become its item's placeholder: the item's link only planned, its
// placeholder missing, nothing pending on it. The plan must be the object's
// namespace-after-create plan ending at the facts' sequence, with its chain
// back to the create proven. Found with the plan as the source plan and no
// follow-up; two candidates are not found. Failures as above; an unreadable
// plan document is invalid_input.
std::expected<std::optional<UploadSourceResolution>, LocalPlanningFailure> find_post_create_namespace_bind_source(
    StateStore& store, const RootKey& root_key, const UploadObservationFacts& facts);

}  // namespace velmora::core
