#pragma once

// Binding a locally created file to the placeholder of the item its create
// made, without uploading it again: once the create is confirmed and echoed,
// the sealed copy is recorded as the file's stable snapshot and a
// create-placeholder task in bind-existing-resident mode is planned for it.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "model/digest.h"
#include "model/item_state/identity.h"
#include "model/operation/identifier.h"
#include "model/operation/local_planning_failure.h"
#include "store/attempts/bound_content_update.h"
#include "store/db/state_store.h"

namespace velmora::core {

// Lower-case hex of SHA-256 over the tag and one zero byte; the root key and
// the source plan's operation id, each with an 8-byte big-endian length; the
// 32 raw bytes of the object id; the sequence as 8 big-endian bytes; and the
// 16 raw bytes of the snapshot's MD5.
std::string post_create_bind_operation_id(std::string_view root_key, std::string_view source_plan_operation_id,
                                          const LocalObjectId& local_object_id, std::int64_t sequence,
                                          const Digest16& snapshot_md5);

// Runs its own immediate transaction (the caller must hold none). Proves
// that the sealed copy is still exactly the created file, that the create
// echoed with the copy's size and MD5, and that the item's link, runtime
// state and name reservation wait for the bind; then records the copy as a
// stable snapshot and plans the bind into the root's current task plan,
// counting it. Asked again for the same copy it verifies the planned task,
// restoring its plan row (and count) when that row went missing. Every
// failure rolls everything back: `invalid_input` for a failed proof,
// `operation_store` when the journal refuses, `store` for a statement that
// failed at BEGIN, inside or at COMMIT.
std::expected<OperationId, LocalPlanningFailure> plan_post_create_native_bind(StateStore& store,
                                                                              const RootKey& root_key,
                                                                              SealedUploadSource source);

}  // namespace velmora::core
