#pragma once

// Before a replaced or renamed local object may act as the source of a
// namespace operation, every echo in its history must be the system's own,
// accounted-for work. The certificate lists what accounts for it: callers
// take its three lists as the complete set of operations, journal events and
// echo sequences that may exist for the object, and reject it when anything
// else does. Read-only, inside the caller's transaction.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "model/item_state/identity.h"
#include "model/operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

struct NamespaceSourceCertificate {
  // Per echo, in sequence order: its own operation, then what accounts for
  // it. Nothing is sorted or de-duplicated.
  std::vector<std::string> operation_ids;
  std::vector<std::string> event_ids;
  std::vector<std::int64_t> sequences;  // one per echo

  friend bool operator==(const NamespaceSourceCertificate&, const NamespaceSourceCertificate&) = default;
};

// The certificate, or none (not certified: an ordinary answer). At most 32
// echoes can be certified. Callers ask first with `allow_superseded_upload`
// false and may widen the question to a superseded follow-up upload and a
// retried tail upload when that gives none.
//
// Failures: a failed or missing required read is {load, sqlite}; a source
// event list that is not a JSON array of texts, or a failure of the
// superseded follow-up lookup or the pre-storage retry classification, is
// {load, invalid_stored_data}; the other checks' failures pass unchanged.
std::expected<std::optional<NamespaceSourceCertificate>, StoreError> certify_namespace_source(
    StateStore& store, const RootKey& root_key, const LocalObjectId& local_object_id, bool allow_superseded_upload);

}  // namespace velmora::core
