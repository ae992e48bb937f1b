#pragma once

// Whether a sealed copy handed over by the upload pipeline shows content that
// was already captured for an upload whose source a newer save superseded.
// Such an observation is accounted for: planning another upload for it would
// send the same bytes twice. Read only.

#include <expected>

#include "model/operation/identifier.h"
#include "model/operation/local_planning_failure.h"
#include "store/attempts/bound_content_update.h"
#include "store/db/state_store.h"

namespace velmora::core {

// Yes when the object's superseded upload (the one its lineage names, or else
// the upload of the copy's sequence whose source the store shows superseded)
// captured exactly this copy: for an unlinked create the upload's own
// document must name the same request, provenance, size and MD5; otherwise a
// superseded snapshot of that sequence with the copy's identity, size and MD5
// must belong to the upload under the copy's authority generation (a copy
// without one never matches). A negative number in the copy, or an upload
// document that does not read, is invalid_input; a failed statement is store;
// the lineage checks' own failures are store as well.
std::expected<bool, LocalPlanningFailure> observed_content_already_superseded(StateStore& store,
                                                                             const RootKey& root_key,
                                                                             const SealedUploadSource& source);

}  // namespace velmora::core
