#include "store/local_objects/scanned_file_match.h"

#include <cstdint>
#include <string>
#include <utility>

#include "store/db/row_columns.h"
#include "store/db/sql.h"

namespace velmora::core {

namespace {

// ?1 root, ?2 key, ?3 creation, ?4 modified, ?5 size, ?6 journal id, ?7 USN,
// ?8 stable parent key (hex), ?9 its creation time, ?10 its kind.
constexpr std::string_view dirty_file_match_sql =
    "SELECT object.platform_identity_generation,object.local_change_sequence FROM local_objects AS object"
    " JOIN local_observation_journal AS latest ON latest.root_key=object.root_key"
    " AND latest.local_object_id=object.local_object_id AND latest.sequence=object.local_change_sequence"
    " WHERE object.root_key=?1 AND object.platform_key=?2 AND object.kind='file' AND object.lifecycle='present'"
    " AND object.dirty_state IN ('dirty','awaiting_remote_echo') AND object.creation_evidence=?3"
    " AND object.current_modified_100ns=?4 AND object.current_size=?5"
    " AND object.journal_id IS ?6 AND object.observed_usn IS ?7"
    " AND json_extract(object.current_placement,'$.stable_parent.platform_key')=?8"
    " AND json_extract(object.current_placement,'$.stable_parent.creation_100ns')=?9"
    " AND json_extract(object.current_placement,'$.stable_parent.kind')=?10"
    " AND latest.observed_platform_key=object.platform_key"
    " AND latest.observed_generation=object.platform_identity_generation"
    " AND latest.observed_creation_evidence=object.creation_evidence"
    " AND latest.observed_modified_100ns=object.current_modified_100ns"
    " AND latest.observed_size=object.current_size AND latest.observed_journal_id IS object.journal_id"
    " AND latest.observed_usn IS object.observed_usn"
    " AND NOT EXISTS(SELECT 1 FROM local_observation_journal AS later WHERE later.root_key=object.root_key"
    " AND later.local_object_id=object.local_object_id AND later.sequence>object.local_change_sequence)";

struct MatchedIdentity {
  std::int64_t generation = 0;
  std::int64_t sequence = 0;
};

sql::Result<MatchedIdentity> read_matched_identity(const sql::Row& row) {
  MatchedIdentity m;
  return sql::RowColumns(row)(m.generation)(m.sequence).finish(std::move(m));
}

std::string_view stable_parent_word(StableParentKind kind) noexcept {
  return kind == StableParentKind::platform_directory ? "platform_directory" : "root_anchor";
}

bool facts_in_range(const ScannedFileFacts& f) noexcept {
  return sql::fits_integer(f.creation_evidence) && sql::fits_integer(f.modified_100ns) && sql::fits_integer(f.size) &&
         sql::fits_integer(f.stable_parent_creation_100ns) && (!f.journal || sql::fits_integer(f.journal->usn));
}

}  // namespace

std::expected<std::optional<UploadObservationFacts>, StoreError> match_dirty_file_observation(
    StateStore& store, const RootKey& root_key, const ScannedFileFacts& facts) {
  if (!facts_in_range(facts)) return std::unexpected(StoreError::invalid_input("scanned file facts out of range"));
  std::optional<sql::Bytes> journal_id;
  std::optional<std::int64_t> usn;
  if (facts.journal) {
    journal_id = sql::Bytes(facts.journal->journal_id.begin(), facts.journal->journal_id.end());
    usn = static_cast<std::int64_t>(facts.journal->usn);
  }
  auto row = sql::optional_row(store.connection().query_single_row(
      dirty_file_match_sql,
      {root_key.view(), sql::blob(facts.platform_key.bytes()), static_cast<std::int64_t>(facts.creation_evidence),
       static_cast<std::int64_t>(facts.modified_100ns), static_cast<std::int64_t>(facts.size), journal_id, usn,
       facts.stable_parent_platform_key.hex(), static_cast<std::int64_t>(facts.stable_parent_creation_100ns),
       stable_parent_word(facts.stable_parent_kind)},
      read_matched_identity, sql::Caching::uncached));
  if (!row) return std::unexpected(store_db_failure(StoreOperation::load, row.error()));
  if (!*row) return std::nullopt;
  if ((*row)->generation < 0 || (*row)->sequence < 0) {
    return std::unexpected(StoreError::invalid_input("matched generation or sequence below 0"));
  }
  if ((*row)->generation == 0 || (*row)->sequence == 0) return std::nullopt;
  UploadObservationFacts matched;
  matched.platform_key = facts.platform_key;
  matched.platform_identity_generation = static_cast<std::uint64_t>((*row)->generation);
  matched.sequence = static_cast<std::uint64_t>((*row)->sequence);
  matched.creation_evidence = facts.creation_evidence;
  matched.modified_100ns = facts.modified_100ns;
  matched.size = facts.size;
  matched.usn_position = facts.journal;
  matched.stable_parent_platform_key = facts.stable_parent_platform_key;
  matched.stable_parent_creation_100ns = facts.stable_parent_creation_100ns;
  matched.stable_parent_kind = facts.stable_parent_kind;
  return matched;
}

}  // namespace velmora::core
