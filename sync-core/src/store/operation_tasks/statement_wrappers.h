#pragma once

// Single numbers the store asks for: next orders, latest generations, counts
// of rows of an exact shape, the attempt of a started effect. Each is one
// fixed statement whose answer is column 0 of its first row, read as a signed
// 64-bit integer, and writes nothing. A failure is the library's own, passed
// on unchanged (no row, a NULL answer, a wrong parameter count): the caller
// knows what it means for it. The forms answering `std::optional` turn "no
// row" into nothing; every other one reports it.
//
// Answered elsewhere: whether foreign keys are violated
// (`foreign_key_violations_exist`, the open-time checks), the transfer
// checkpoint count (`count_transfer_checkpoints`).

#include <cstdint>
#include <optional>
#include <string_view>

#include "model/item_state/identity.h"
#include "model/operation/identifier.h"
#include "store/db/sql.h"
#include "store/operation_tasks/dispatch_lookups.h"

namespace velmora::core {

// One past the root's highest durable journal order; 1 for an empty journal.
sql::Result<std::int64_t> next_journal_durable_order(sql::Connection& conn, const RootKey& root_key);

// The order the root's next local observation takes, as its root row keeps
// it; a root without a row is "no row".
sql::Result<std::int64_t> next_local_observation_order(sql::Connection& conn, const RootKey& root_key);

// One past the highest plan order of the root's tasks in `table`; 0 for none.
sql::Result<std::int64_t> next_plan_order(sql::Connection& conn, const RootKey& root_key, PlanTaskTable table);

// The root's newest plan generation; a root without a plan is "no row".
sql::Result<std::int64_t> latest_task_plan_generation(sql::Connection& conn, const RootKey& root_key);

// The generation of the collision plan pending for this scan; "no row" when
// the root is unknown, another scan is pending or no generation is.
sql::Result<std::int64_t> pending_collision_plan_generation(sql::Connection& conn, const RootKey& root_key,
                                                            std::string_view collision_scan_id);

// The root's active authority generation when its record carries exactly
// this binding; nothing otherwise. Read unsigned: a negative stored
// generation is out of range.
sql::Result<std::optional<std::uint64_t>> active_generation_for_binding(sql::Connection& conn,
                                                                        const RootKey& root_key,
                                                                        const AuthorityBinding& binding);

// The object's local change sequence; an unknown object is "no row".
sql::Result<std::int64_t> local_change_sequence_of(sql::Connection& conn, const RootKey& root_key,
                                                   const LocalObjectId& local_object_id);

// One past the highest identity generation recorded for the key; 1 when new.
sql::Result<std::int64_t> next_platform_identity_generation(sql::Connection& conn, const RootKey& root_key,
                                                            const PlatformKey& platform_key);

// The change sequence of the object a pre-operation proposal names; a
// missing proposal or object is "no row".
sql::Result<std::int64_t> proposal_object_change_sequence(sql::Connection& conn, const RootKey& root_key,
                                                          std::string_view proposal_id);

sql::Result<std::int64_t> journal_event_count_for_object(sql::Connection& conn, const RootKey& root_key,
                                                         const LocalObjectId& local_object_id);

// The smallest / largest journal sequence among the root's events listed in
// the JSON array of event ids. When none matches the answer is NULL, which
// fails the read.
sql::Result<std::int64_t> min_listed_event_sequence(sql::Connection& conn, const RootKey& root_key,
                                                    std::string_view event_ids_json);
sql::Result<std::int64_t> max_listed_event_sequence(sql::Connection& conn, const RootKey& root_key,
                                                    std::string_view event_ids_json);

// Journal events of either object (pass one id twice for one object) still
// "pending" or "coalesced" that no operation has planned.
sql::Result<std::int64_t> unplanned_pending_event_count(sql::Connection& conn, const RootKey& root_key,
                                                        const LocalObjectId& first_object,
                                                        const LocalObjectId& second_object);

// How many listed ids name an event of this object planned for the
// operation; an id listed twice counts twice, so the caller compares with the
// array's length.
sql::Result<std::int64_t> planned_listed_event_count(sql::Connection& conn, const RootKey& root_key,
                                                     std::string_view event_ids_json,
                                                     const LocalObjectId& local_object_id,
                                                     std::string_view operation_id);

// Local observation plans of the root that supersede this operation.
sql::Result<std::int64_t> superseding_plan_count(sql::Connection& conn, const RootKey& root_key,
                                                 std::string_view superseded_operation_id);

// The operation's highest attempt number; an operation without attempts
// answers NULL, which fails the read.
sql::Result<std::int64_t> latest_attempt_number(sql::Connection& conn, const RootKey& root_key,
                                                std::string_view operation_id);

// The authority generation on the operation's echo expectation (the first
// row when there are several); nothing without one.
sql::Result<std::optional<std::int64_t>> echo_authority_generation_of_operation(sql::Connection& conn,
                                                                                const RootKey& root_key,
                                                                                std::string_view operation_id);

// The candidate ordinal of the recovery registration whose effect started
// under this generation and work revision; none is "no row".
sql::Result<std::int64_t> started_registration_candidate_ordinal(sql::Connection& conn, const RootKey& root_key,
                                                                 std::int64_t authority_generation,
                                                                 std::int64_t work_revision);

// What a started, unfinished dehydration of one item is bound to.
struct DehydrateCheckpointKey {
  std::string_view operation_id;
  std::string_view idempotency_key;
  std::string_view item_id;
  std::int64_t revision = 0;
  LinkToken link_token{};
  std::int64_t identity_generation = 0;
  std::string_view expected_prior_presence;
};
// The attempt of the dehydrate checkpoint of exactly this key that started
// its effect and has no terminal disposition; nothing otherwise.
sql::Result<std::optional<std::int64_t>> started_dehydrate_checkpoint_attempt(sql::Connection& conn,
                                                                              const RootKey& root_key,
                                                                              const DehydrateCheckpointKey& key);

// The echo of a rename or move, seen at a newer revision than expected.
struct EchoedRenameKey {
  std::string_view operation_id;  // the echo's operation
  LocalObjectId local_object_id{};
  std::int64_t sequence = 0;
  std::int64_t authority_generation = 0;
  std::string_view expected_item_id;
};
// Its authoritative revision, provided the operation that carried the
// mutation (the hand-off's when the echo's operation handed off) ended its
// latest, leased attempt with a clean success; nothing otherwise.
sql::Result<std::optional<std::int64_t>> echoed_rename_revision(sql::Connection& conn, const RootKey& root_key,
                                                                const EchoedRenameKey& key);

// Runs a precondition statement the caller assembled (one row, one integer:
// 0 when every precondition holds, else the number of the first that fails)
// with its parameters; nothing when it yields no row.
sql::Result<std::optional<std::int64_t>> native_effect_precondition_code(sql::Connection& conn,
                                                                         std::string_view statement,
                                                                         sql::Params params);

}  // namespace velmora::core
