#pragma once

// What the local object store knows about the echoes of a replaced file's
// incarnations. These are stand-ins until the local object store's echo
// source reads exist: each answers the way that proves nothing (no echo, no
// upload, no superseded bind), so no replacement is taken for settled on
// their word. They read nothing.

#include <expected>
#include <optional>
#include <string>

#include "model/item_state/identity.h"
#include "model/operation/identifier.h"
#include "model/operation/payload_bodies.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

// The echo operation of the object's last (planned, content) event and the
// plan operation that echo depends on. Stand-in: none.
struct EchoDependency {
  std::string echo_operation_id;
  std::string plan_operation_id;
};
std::expected<std::optional<EchoDependency>, StoreError> echo_dependency_for_last_event(
    StateStore& store, const RootKey& root_key, const LocalObjectId& local_object_id);

// The namespace follow-up upload whose snapshot of the object's current
// identity was superseded. Stand-in: none.
struct SupersededFollowupUpload {
  std::string operation_id;
  UploadContentPayloadV1 upload;
};
std::expected<std::optional<SupersededFollowupUpload>, StoreError> superseded_namespace_followup_upload(
    StateStore& store, const RootKey& root_key, const LocalObjectId& local_object_id);

// The present object with the key has a superseded bind obligation at its
// base revision whose replacement chain resolves. Stand-in: no.
std::expected<bool, StoreError> superseded_bind_for_platform_key(StateStore& store, const RootKey& root_key,
                                                                 const PlatformKey& platform_key);

// The replaced object's echo whose receipt, acknowledgement, snapshot and
// journal entry all line up. Stand-in: none.
std::expected<std::optional<std::string>, StoreError> old_object_echo_ready_for_replacement(
    StateStore& store, const RootKey& root_key, const LocalObjectId& local_object_id);

}  // namespace velmora::core
