#pragma once

// Reads of the root-switch registry row and the proofs it must pass against
// the authority tables. They run on the caller's connection without a
// transaction of their own; writers that need one open it around the call.
// Database failures come back as {write, sqlite, code}.

#include <expected>
#include <optional>

#include "store/root_switch_store/registry_document.h"
#include "store/root_switch_store/root_switch_error.h"
#include "store/db/sql.h"
#include "store/db/store_error.h"

namespace velmora::core {

// The one reader of the registry. Nothing when neither singleton row exists.
// A control row without a registry row is `required_registry_missing`; a
// registry row without the control row, a row that disagrees with its
// document or a document that does not read or breaks a rule is
// `registry_invalid` (`registry_capacity` for the size limits); a retired
// entry or a normal disconnect whose authority is not retired in the
// authority tables is `retirement_unproven`.
std::expected<std::optional<RootSwitchRegistry>, RootSwitchStoreError> read_root_switch_registry(
    sql::Connection& conn, sql::Caching caching = sql::Caching::cached);

// Whether the entry is current, carries a normal disconnect, and the root's
// authority is retired at exactly the disconnected generation with the
// entry's account, environment, directory, tag and provider version. False
// without a query when the entry cannot qualify.
std::expected<bool, RootSwitchStoreError> normal_disconnect_authority_retired(
    sql::Connection& conn, const RetainedRootBinding& entry, sql::Caching caching = sql::Caching::cached);

// The open-time proof of the registry: a store whose registry is damaged or
// unproven is not handed out. A database failure is returned as it is; every
// named kind becomes {load, incompatible_schema} without a reason, which the
// open fills in.
std::expected<void, StoreError> validate_root_switch_registry(sql::Connection& conn);

}  // namespace velmora::core
