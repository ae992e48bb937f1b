#pragma once

// The one reader of a `mutation_receipts` row, with its state read into its
// enum. It runs inside the caller's transaction; the caller maps a failure to
// its own step.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "store/db/sql.h"
#include "store/operation_store/journal_attempt_outcome.h"

namespace velmora::core {

struct StoredReceipt {
  std::string client_mutation_id;
  std::string request_fingerprint;
  // None for a word outside the two: every caller asks only whether it is one
  // given state.
  std::optional<MutationReceiptKind> state;
  std::optional<std::int64_t> authoritative_echo_revision;
  std::optional<std::string> semantic_result;
  std::optional<std::int64_t> content_version;
};

// None when the operation has no receipt.
sql::Result<std::optional<StoredReceipt>> read_mutation_receipt(sql::Connection& conn, std::string_view root_key,
                                                                std::string_view operation_id);

}  // namespace velmora::core
