#pragma once

// The one reader of a `remote_apply_checkpoints` row: its identifying
// columns and phase, read and checked into a checkpoint record. Every
// operation that lists or looks up checkpoints selects these columns and
// reads them here.

#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "model/operation/identifier.h"
#include "model/remote_apply/lease_facts.h"
#include "store/db/sql.h"
#include "store/db/sql_text.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

// The columns the reader reads, in its order, over the table alias
// "checkpoint".
inline constexpr sql::ConstText remote_apply_checkpoint_columns =
    "checkpoint.operation_id,checkpoint.idempotency_key,checkpoint.attempt_number,checkpoint.item_id,"
    "checkpoint.revision,checkpoint.link_token,checkpoint.identity_generation,checkpoint.effect,"
    "checkpoint.expected_prior_presence,checkpoint.phase";

// Every checkpoint a statement selecting `remote_apply_checkpoint_columns`
// lists, in its order. A row that does not make a record (a number out of
// range, a link token of the wrong length, an unknown effect, presence or
// phase word, identifiers the record refuses) is invalid stored data; a
// failed read (a column of another class among them) is a {load, sqlite}
// failure. Writes nothing.
std::expected<std::vector<RemoteApplyCheckpointRecord>, StoreError> read_remote_apply_checkpoints(
    StateStore& store, std::string_view select_sql, sql::Params params);

// The ten values that name a checkpoint row by every identifying column, in
// the order statements number them: ?1 root, ?2 operation, ?3 idempotency
// key, ?4 attempt, ?5 item, ?6 revision, ?7 link token, ?8 identity
// generation, ?9 effect, ?10 expected prior presence. They view `checkpoint`,
// which must outlive them.
std::vector<sql::Param> remote_apply_checkpoint_key(const RootKey& root_key,
                                                    const RemoteApplyCheckpointRecord& checkpoint);

// The checkpoint of one operation, or nothing when it has none.
std::expected<std::optional<RemoteApplyCheckpointRecord>, StoreError> load_remote_apply_checkpoint(
    StateStore& store, const RootKey& root_key, const OperationId& operation_id);

}  // namespace velmora::core
