#pragma once

// One planned task of a root's task plan (the rows of `tasks`,
// `bootstrap_tasks` and `final_plan_tasks`), the check that its parts agree,
// and the text forms of its columns. The operation journal later admits each
// planned task as an operation.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/operation/vocabulary.h"
#include "model/remote_apply/vocabulary.h"
#include "model/remote_apply/task_payload.h"

namespace velmora::core {

// The intent words of planned tasks. They are shorter than the operation
// intents for the four metadata kinds, and the plan tables store them as is.
enum class PlanTaskIntent : std::uint8_t {
  upsert,
  remove,
  resync,
  local,
  create_placeholder,
  refresh_resident_content,
  apply_remote_placement,
  apply_remote_tombstone,
  dehydrate_residency,
};
std::string_view word(PlanTaskIntent intent) noexcept;
std::optional<PlanTaskIntent> plan_task_intent_from_word(std::string_view text) noexcept;
// The operation intent a planned task becomes when the journal admits it.
OperationIntent operation_intent_for(PlanTaskIntent intent) noexcept;

struct PlanTaskRecord {
  std::string task_id;
  std::vector<std::string> causes;
  std::vector<std::string> affected;
  std::vector<std::string> preconditions;
  std::optional<std::uint64_t> expected_revision;
  PlanTaskIntent intent = PlanTaskIntent::upsert;
  std::string idempotency_key;
  TaskPayload payload;
  std::vector<RemoteApplyPrecondition> guards;

  friend bool operator==(const PlanTaskRecord&, const PlanTaskRecord&) = default;
};

// Why a planned task was refused. Every kind is an invalid planned task to
// the store; the kinds only say which part disagreed.
enum class PlanTaskRefusal : std::uint8_t {
  payload_intent_mismatch,    // the payload does not go with the intent (or carries a mode plans never use)
  missing_expected_revision,  // a remote-apply or placeholder task without the revision it applies
  guards_mismatch,            // guards or placement form other than the payload calls for
  unreadable_column,          // a stored column that does not read back
};
std::string_view word(PlanTaskRefusal refusal) noexcept;

// Checked when a planned task is inserted and again when it is read back.
std::expected<void, PlanTaskRefusal> validate_plan_task(const PlanTaskRecord& task);

// The column values of a planned task row (plan_order is the caller's): the
// lists as compact JSON arrays, a `None` payload and an empty guard list as
// SQL NULL.
struct PlanTaskColumns {
  std::string task_id;
  std::string causes;
  std::string affected;
  std::string preconditions;
  std::optional<std::uint64_t> expected_revision;
  std::string intent;
  std::string idempotency_key;
  std::optional<std::string> payload;
  std::optional<std::string> guards;

  friend bool operator==(const PlanTaskColumns&, const PlanTaskColumns&) = default;
};

// Validates first: an invalid task never gets as far as its columns.
std::expected<PlanTaskColumns, PlanTaskRefusal> encode_plan_task_columns(const PlanTaskRecord& task);
// Reads the columns back and validates the result.
std::expected<PlanTaskRecord, PlanTaskRefusal> decode_plan_task_columns(const PlanTaskColumns& columns);

}  // namespace velmora::core
