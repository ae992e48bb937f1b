#pragma once

// Records the store collects from every row of a query: the echo
// expectations of a local object, and the journal entries named by a list of
// event ids. Each list read runs one fixed statement inside the caller's
// transaction and returns the rows in the statement's order, or the first
// failure with nothing kept. Words stay text; the caller parses them.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/item_state/identity.h"
#include "model/operation/identifier.h"
#include "store/db/sql.h"

namespace velmora::core {

struct EchoOperationKind {
  std::string operation_id;
  std::string expected_mutation_kind;

  friend bool operator==(const EchoOperationKind&, const EchoOperationKind&) = default;
};
sql::Result<EchoOperationKind> map_echo_operation_kind(const sql::Row& row);
// At most this many, by sequence: one past the 32 an object may hold, so the
// caller sees an overflow.
inline constexpr std::size_t echo_operation_kind_limit = 33;
sql::Result<std::vector<EchoOperationKind>> list_echo_operation_kinds(sql::Connection& conn, const RootKey& root_key,
                                                                      const LocalObjectId& local_object_id);

struct JournalEventState {
  sql::Bytes local_object_id;
  std::int64_t sequence = 0;
  std::string status;
  std::optional<std::string> planned_operation_id;

  friend bool operator==(const JournalEventState&, const JournalEventState&) = default;
};
sql::Result<JournalEventState> map_journal_event_state(const sql::Row& row);
// The root's entries whose event id the JSON array lists (each once, unknown
// ids skipped), by sequence. A text that is not a JSON array fails with
// SQLite's error.
sql::Result<std::vector<JournalEventState>> list_journal_event_states(sql::Connection& conn, const RootKey& root_key,
                                                                      std::string_view event_ids_json);

}  // namespace velmora::core
