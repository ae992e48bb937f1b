#pragma once

// The proof that a file-content upload has landed: the service answered,
// its receipt is reconciled, the echo names the content of the snapshot that
// was uploaded, the journal entry behind it is settled and the attempts and
// transfer checkpoints agree with how the service stored it. One statement;
// a row only when every fact holds. Reads only.

#include <expected>
#include <optional>
#include <string_view>

#include "model/operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"
#include "store/echo/echo_receipt_facts.h"

namespace velmora::core {

namespace echo_proof_sql {
// ?1 root, ?2 upload, ?3 no acknowledgement row is acceptable, ?4 an
// acknowledgement still waiting without native effects is acceptable, ?5
// the plan behind the upload need not be proven. The two texts differ only
// in the snapshot states they accept.
extern const std::string_view settled_file_update_echo;
extern const std::string_view settled_file_update_echo_superseded;
}  // namespace echo_proof_sql

// What may stand in for the native acknowledgement of the echo. Without an
// acknowledgement, the upload must still have been planned from the update
// plan it waits on, unless `plan_proof_waived` (an upload that has no plan
// of its own).
struct SettledEchoWaivers {
  bool missing_ack = false;
  bool waiting_ack = false;
  bool plan_proof_waived = false;
};

// The echo's facts with its receipt's content version, none (not proven),
// or {load, sqlite}. `superseded_snapshot_counts` accepts a snapshot that a
// newer one superseded since (a replay of a plan already stored).
std::expected<std::optional<EchoReceiptFacts>, StoreError> find_settled_file_update_echo(
    StateStore& store, const RootKey& root_key, const OperationId& operation_id, SettledEchoWaivers waivers,
    bool superseded_snapshot_counts);

}  // namespace velmora::core
