#pragma once

// Whether a newly captured stable snapshot of a changed file can be taken
// over by the file's pending content upload, which never reached storage,
// instead of planning a second upload. Reads only.

#include <expected>
#include <optional>
#include <string>

#include "model/operation/identifier.h"
#include "store/operation_store/journal_upload_claims.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

// The operation id of the one 'file_update' upload of the snapshot's object
// and sequence, under the snapshot's (and the root's active) authority
// generation, whose echo is wholly pending, whose every attempt stopped
// before storage (a first attempt cancelled as superseded, or retries after
// a source or transport failure, at most four) and whose object, journal
// entry, source plan, tree item and runtime state still stand exactly on
// the base the upload started from. A superseded snapshot also needs the
// upload to be its object's current content upload. None when anything
// differs, or without an authority generation. A number that no stored
// integer holds is an invalid input naming it, before any read; a failing
// read is {load, sqlite}; the lineage lookups pass theirs on.
std::expected<std::optional<std::string>, StoreError> find_adoptable_content_update(
    StateStore& store, const RootKey& root_key, const StableSnapshotFacts& snapshot);

}  // namespace velmora::core
