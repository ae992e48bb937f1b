#pragma once

// Proof that a content upload which followed a local rename or move is
// settled consistently: made from exactly one settled journal event, its
// attempt succeeded under a lease, its source proven against the rename it
// follows, and every older update echo of the same object and item bound to
// its replacement. Read only, inside the caller's transaction.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "model/digest.h"
#include "model/operation/identifier.h"
#include "model/operation/payload_bodies.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

struct NamespaceFollowupUploadProof {
  UploadContentPayloadV1 upload;
  std::string source_event_id;
  std::optional<std::string> plan_operation_id;  // the plan of the settled event, if any
  // SHA-256 over each older echo's operation id, in id order, after its
  // little-endian 8-byte length; of the empty input when there is none.
  Digest32 older_echo_digest{};
  std::uint64_t older_echo_count = 0;

  friend bool operator==(const NamespaceFollowupUploadProof&, const NamespaceFollowupUploadProof&) = default;
};

// None when the upload is no settled namespace follow-up or a proof does not
// hold; errors only for failed reads and the checks' own failures.
std::expected<std::optional<NamespaceFollowupUploadProof>, StoreError> build_namespace_followup_upload_proof(
    StateStore& store, const RootKey& root_key, const OperationId& upload_operation_id, bool object_replaced);

// The follow-up's proof holds and the rename or move it follows was itself
// accepted and completed by the platform, with no other proposal of the
// object still open.
std::expected<bool, StoreError> namespace_followup_origin_proven(StateStore& store, const RootKey& root_key,
                                                                 const OperationId& upload_operation_id);

}  // namespace velmora::core
