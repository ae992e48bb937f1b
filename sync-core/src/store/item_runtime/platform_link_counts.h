#pragma once

// Single numbers about platform item links and the runtime states they pair
// with, for the consistency reading of a root and for placeholder creation.
// Each is one fixed statement whose answer is column 0 of its first row;
// failures are the library's own, unchanged; nothing is written.

#include <cstdint>
#include <string_view>

#include "model/operation/identifier.h"
#include "store/db/sql.h"

namespace velmora::core {

// The root's links that break an invariant: a link without a state in its
// scope; a state without an identity generation (unless a namespace
// restoration holds the link's relocation lease, or a conflict recovery
// holds the item after its delete conflicted); a generation other than the
// state's (unless a checkpoint of the link's generation is still open while
// the state is one below); or a malformed token, generation, state, local
// identity or USN. The consistency reading expects 0.
sql::Result<std::int64_t> inconsistent_platform_link_count(sql::Connection& conn, const RootKey& root_key);

// The root's runtime states carrying an identity generation without a link.
sql::Result<std::int64_t> unlinked_identity_state_count(sql::Connection& conn, const RootKey& root_key);

// 1 when the item's placeholder creation settled: its link in the scope is
// present with a local identity and a validated USN; its state, at
// `revision` with the link's generation, is active, present, online only
// and clean; the root is registered on Windows with a 16-byte tag; and the
// create task expecting `revision` has its latest attempt succeeded.
sql::Result<std::int64_t> created_placeholder_settled(sql::Connection& conn, const RootKey& root_key,
                                                      std::string_view item_id, std::string_view scope_id,
                                                      std::int64_t revision,
                                                      std::string_view placeholder_operation_id);

}  // namespace velmora::core
