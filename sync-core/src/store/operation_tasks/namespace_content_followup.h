#pragma once

// After a local rename or move whose file was also edited has come back as
// an echo and its remote move succeeded, the changed content still has to be
// uploaded. This plans that upload, in its own immediate transaction, once
// every stored fact still describes exactly the state the reconciler asked
// about; replanning the same follow-up finds the task already recorded.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "model/digest.h"
#include "model/item_state/content_checksum.h"
#include "model/item_state/identity.h"
#include "model/operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

inline constexpr std::string_view namespace_content_followup_plan_id = "namespace-content-followup-v1";

struct NamespaceContentFollowupRequest {
  std::optional<std::string> source_operation_id;  // the echoed rename or move; none: nothing to plan
  std::string mutation_operation_id;               // the remote move its echo was handed off to
  std::string base_fingerprint;
  std::int64_t echo_revision = 0;
  std::int64_t base_revision = 0;
  std::int64_t base_content_version = 0;
  std::int64_t base_content_size = 0;
  LocalObjectId local_object_id;
  PlatformKey platform_key;
  Digest32 snapshot_provenance_digest{};
  std::int64_t platform_identity_generation = 0;
  std::int64_t local_change_sequence = 0;
  std::int64_t current_size = 0;
  // The checksums of the content snapshot taken at that sequence; the upload
  // carries them like every other content upload.
  Digest16 snapshot_md5{};
  std::optional<UploadChecksumContract> checksum_contract;
  std::optional<std::string> storage_checksum;
};

struct NamespaceContentFollowupPlanning {
  std::optional<OperationId> planned;  // none: nothing planned, try again on a later pass
  // Why nothing was planned when the store itself failed (a failing read,
  // insert or release): the answer stays "nothing planned", but a broken
  // store must not look like a follow-up that is merely not due.
  std::optional<StoreError> store_failure;
};

// The upload task carries an UploadContent payload with the follow-up's
// namespace facts, so the upload checks read it as a follow-up. Errors are
// only a failing BEGIN ({begin_transaction, sqlite}) or COMMIT ({commit,
// sqlite}); every other refusal rolls back and answers nothing planned.
std::expected<NamespaceContentFollowupPlanning, StoreError> plan_namespace_content_followup(
    StateStore& store, const RootKey& root_key, const NamespaceContentFollowupRequest& request);

// The planned operation id: lower-case hex of the tagged digest over the
// root, the two operations, the journal event, the object and its sequence.
std::string namespace_content_followup_operation_id(const RootKey& root_key, std::string_view source_operation_id,
                                                    std::string_view mutation_operation_id,
                                                    std::string_view journal_event_id,
                                                    const LocalObjectId& local_object_id,
                                                    std::uint64_t local_change_sequence);

}  // namespace velmora::core
