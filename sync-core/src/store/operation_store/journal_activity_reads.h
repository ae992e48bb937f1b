#pragma once

// Reads the activity views share with the journal: the item behind a
// platform link when the file behind it is still exactly the one described,
// and the non-empty values of a range of columns of one row. Both run inside
// the caller's transaction and write nothing.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "model/item_state/identity.h"
#include "model/operation/identifier.h"
#include "model/operation/local_mutation_plan.h"
#include "store/db/sql.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

// The file as the caller sees it on disk.
struct VerifiedLinkQuery {
  LinkToken link_token;
  std::uint64_t identity_generation = 0;
  PlatformKey platform_key;            // the file's
  std::uint64_t creation_evidence = 0;
  std::uint64_t highest_usn = 0;       // no link validation or observation past it counts
  PlatformKey parent_platform_key;     // the folder the file sits in (or the root directory)
  std::int64_t parent_creation_100ns = 0;
  std::string component;               // the file's name
  UsnJournalId usn_journal_id{};
};

// The item ids of the present, validated links with this token whose local
// file, tree item, runtime state and parent all still agree with the query.
// A link one identity generation ahead of the file counts only while the
// refresh that moves it there is running or waiting to retry. Numbers beyond
// a signed 64-bit value are "invalid_operation"; a failed read is "sqlite"
// at "read".
std::expected<std::vector<std::string>, StoreError> find_verified_link_item(StateStore& store,
                                                                           const RootKey& root_key,
                                                                           const VerifiedLinkQuery& query);

// The non-NULL values of columns [begin, end) of the row, in column order;
// the first column that cannot be read is the answer.
std::expected<std::vector<sql::AnyValue>, StoreError> collect_row_columns(const sql::Row& row, int begin, int end);

}  // namespace velmora::core
