#pragma once

// Whether a witnessed local file is already accounted for, so that the
// remote files of its name need no local-conflict registration. Reads only.

#include <expected>

#include "model/operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"
#include "store/forms/witnessed_candidate.h"

namespace velmora::core {

// Yes when the candidate's present, dirty file and the local-conflict state
// around it already cover it.
// STAND-IN (fails closed): not proven: no.
std::expected<bool, StoreError> candidate_dirty_file_covered(StateStore& store, const RootKey& root_key,
                                                             const WitnessedCandidate& candidate,
                                                             const WitnessContext& context);

// Yes when the candidate's dirty file is the current plain successor source
// of an unresolved office conflict family under the active authority.
// STAND-IN (fails closed): not proven: no.
std::expected<bool, StoreError> candidate_in_office_successor_family(StateStore& store, const RootKey& root_key,
                                                                     const WitnessedCandidate& candidate,
                                                                     const WitnessContext& context);

}  // namespace velmora::core
