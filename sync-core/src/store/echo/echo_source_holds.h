#pragma once

// Whether an echo the platform acknowledged natively is the settled source
// of its local object's present content and placement. Callers pick with it,
// among candidate echoes, the one that accounts for the object as it is.
// Read only, inside the caller's transaction.

#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "model/operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

// How the object must stand. Every form but `Any` also needs the echo's
// namespace hand-off source settled.
namespace echo_source_mode {
struct Any {};  // present and dirty
struct Proposal {  // present and clean; this accepted rename proposal may be open
  std::string proposal_id;
  std::string event_id;
};
struct Replaced {};  // replaced and clean
struct Explicit {    // replaced or present, and dirty; this proposal may be open
  bool replaced = false;
  std::string proposal_id;
  std::string event_id;
};
}  // namespace echo_source_mode

using EchoSourceMode =
    std::variant<echo_source_mode::Any, echo_source_mode::Proposal, echo_source_mode::Replaced,
                 echo_source_mode::Explicit>;

// True when the echo is answered (or proven the system's own rename or move),
// natively acknowledged under the authority and registration it was made
// in, on the object's linked file at its current placement and at the
// item's applied revision, with the link, runtime state, tree item and the
// echo's plan all on the object's base; no other unechoed echo of the object
// is left (other than uploads superseded before storage, or undone
// namespace changes), no native acknowledgement of the item is waiting, no
// other proposal of the object is open and no bind of the item is. A failed
// read (a missing echo among them) is {load, sqlite}; the hand-off and
// acknowledgement checks pass their failures on; a failing superseded-upload
// listing is {load, invalid_stored_data}.
std::expected<bool, StoreError> echo_source_placement_holds(StateStore& store, const RootKey& root_key,
                                                            std::string_view operation_id,
                                                            const EchoSourceMode& mode);

}  // namespace velmora::core
