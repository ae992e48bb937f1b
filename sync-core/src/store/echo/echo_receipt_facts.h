#pragma once

// The facts of an upload's mutation echo with its receipt, once the upload
// is known to have landed: its echo settled, or (when the caller widens the
// question) its replacement bind obligation satisfied.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "model/operation/identifier.h"
#include "store/db/sql.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"
#include "store/roots/echo_expectation_reads.h"

namespace velmora::core {

struct EchoReceiptFacts {
  sql::Bytes local_object_id;
  std::string expected_item_id;
  std::int64_t sequence = 0;
  std::int64_t authoritative_echo_revision = 0;
  std::int64_t content_version = 0;

  friend bool operator==(const EchoReceiptFacts&, const EchoReceiptFacts&) = default;
};

// ?1 root, ?2 operation. Both tables are keyed by root and operation, so at
// most one row joins.
inline constexpr std::string_view echo_receipt_row_sql = echo_read_sql::load_echo_with_receipt;

sql::Result<EchoReceiptFacts> read_echo_receipt_row(const sql::Row& row);

// The facts of a settled file-update echo (all of its options off); when
// there are none and `accept_satisfied_bind` is on, a satisfied bind
// obligation gives the echo's facts, and a missing receipt gives none; a row that does not read (a NULL revision) or a failing statement is
// {migration, sqlite}. The bind check's own failures pass unchanged.
std::expected<std::optional<EchoReceiptFacts>, StoreError> load_echo_receipt_facts(StateStore& store,
                                                                                   const RootKey& root_key,
                                                                                   const OperationId& operation_id,
                                                                                   bool accept_satisfied_bind);

}  // namespace velmora::core
