#pragma once

// Whether a content upload's file-update echo has settled: the service
// answered, the receipt is reconciled, the content the echo names is the
// snapshot that was captured and uploaded, the journal entry behind it is
// settled and the upload's attempts and transfer checkpoints agree with how
// the service stored it. The facts it gives are what the follow-up checks
// compare the present local object, link and runtime state against. Reads
// only.

#include <expected>
#include <optional>

#include "model/operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"
#include "store/echo/echo_receipt_facts.h"

namespace velmora::core {

struct SettledEchoOptions {
  // Handed to the replacement bind check (its endpoint check).
  bool force_endpoint_check = false;
  // No native acknowledgement row at all is acceptable.
  bool accept_missing_ack = false;
  // An acknowledgement still pending (never tried) or blocked (after tries),
  // without native effects in doubt, is acceptable.
  bool accept_pending_ack = false;
};

// The settled facts, none, or a failure. A satisfied replacement bind
// obligation of the upload gives its echo's facts directly; an obligation
// that is not satisfied gives none. A failing proof statement or option read
// is {load, sqlite}; an unreadable follow-up marker is {load,
// invalid_stored_data}; the called checks pass their failures on.
std::expected<std::optional<EchoReceiptFacts>, StoreError> load_settled_file_update_echo(
    StateStore& store, const RootKey& root_key, const OperationId& operation_id, SettledEchoOptions options);

}  // namespace velmora::core
