#pragma once

// The frozen facts of a local conflict's source file, read back only while
// the file, its pending observation and the conflict's saved-copy upload all
// still stand as they were when the source was recorded.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "model/item_state/identity.h"
#include "model/operation/identifier.h"
#include "store/db/sql.h"

namespace velmora::core {

struct LocalConflictSourceFactsRow {
  std::uint64_t creation_evidence = 0;
  std::uint64_t modified_100ns = 0;
  std::uint64_t size = 0;
  sql::Bytes journal_id;
  std::uint64_t usn = 0;
  std::string placement;
};

struct LocalConflictSourceKey {
  LocalObjectId local_object_id;
  PlatformKey platform_key;
  std::int64_t identity_generation = 0;
  std::int64_t sequence = 0;
  std::int64_t authority_generation = 0;
  std::int64_t size = 0;
  std::span<const std::uint8_t> md5;  // a source without a stored MD5 matches any
};

// The source of the family's active tail generation (awaiting its source,
// sealed, blocked or with its copy durable, family unresolved), made under the
// root's active generation on the root directory's volume, whose object is
// present and dirty with exactly the source's facts and whose pending,
// unplanned observation shows the same, with its upload the untouched
// saved-copy upload. None when any of that does not hold.
sql::Result<std::optional<LocalConflictSourceFactsRow>> load_local_conflict_source_facts_row(
    sql::Connection& conn, const RootKey& root_key, const LocalConflictSourceKey& key);

}  // namespace velmora::core
