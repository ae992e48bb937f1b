#pragma once

// The structured task-execution events that the engine and its clients hand
// to the diagnostics log, and the sink they are handed to. A record names its
// event, stage, operation, failure category, direction and checkpoint kind by
// small indexes into the log writer's fixed word lists (the enums below, whose
// values are those indexes) and carries optional numbers; an absent field is
// left out of the log line. Records carry no item identifiers and no tokens,
// so nothing in them needs hashing before it is written.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace velmora::core {

// ---- word lists (log keys in the comments) ----

// "event"
enum class TaskExecutionEvent : std::uint8_t {
  execution_started,
  execution_checkpointed,
  execution_waiting_retry,
  execution_blocked,
  execution_succeeded,
  execution_failed,
  execution_cancelled,
  remote_apply_authorize,
  remote_apply_download,
  remote_apply_verify,
  remote_apply_platform_effect,
  remote_apply_finalize,
  mutation_dispatch,
  mutation_capability_accepted,
  mutation_capability_sent,
  mutation_confirm,
  mutation_preflight,
};
inline constexpr std::array<std::string_view, 17> task_execution_event_words = {
    "task.execution_started",   "task.execution_checkpointed",  "task.execution_waiting_retry",
    "task.execution_blocked",   "task.execution_succeeded",     "task.execution_failed",
    "task.execution_cancelled", "remote_apply.authorize",       "remote_apply.download",
    "remote_apply.verify",      "remote_apply.platform_effect", "remote_apply.finalize",
    "mutation.dispatch",        "mutation.capability_accepted", "mutation.capability_sent",
    "mutation.confirm",         "mutation.preflight",
};

// "stage"
enum class TaskExecutionStage : std::uint8_t {
  task_execution,
  content_metadata,
  hydration_authorization,
  hydration_callback_demand,
  hydration_headers,
  hydration_physical_read,
  hydration_transfer,
  hydration_verification,
  authorize,
  download,
  verify,
  platform_effect,
  finalize,
  mutation_transport,
  mutation_confirm_preparation,
};
inline constexpr std::array<std::string_view, 15> task_execution_stage_words = {
    "task_execution",
    "content_metadata",
    "hydration_authorization",
    "hydration_callback_demand",
    "hydration_headers",
    "hydration_physical_read",
    "hydration_transfer",
    "hydration_verification",
    "authorize",
    "download",
    "verify",
    "platform_effect",
    "finalize",
    "mutation_transport",
    "mutation_confirm_preparation",
};

// "operation"
enum class TaskExecutionOperation : std::uint8_t {
  validate,
  execute,
  checkpoint,
  retry,
  cancel,
  complete,
  shutdown,
  authorize,
  download,
  verify,
  platform_effect,
  finalize,
};
inline constexpr std::array<std::string_view, 12> task_execution_operation_words = {
    "validate", "execute",   "checkpoint", "retry",  "cancel",          "complete",
    "shutdown", "authorize", "download",   "verify", "platform_effect", "finalize",
};

// "failure_category"
enum class TaskExecutionFailure : std::uint8_t {
  intent_disabled,
  interrupted,
  reconcile_mutation,
  dependency,
  execution_failed,
  callback_lost,
  capability_disabled,
  authorization_expired,
  download_traffic_blocked,
  transport,
  blocked,
  content_contract,
  platform_transfer,
};
inline constexpr std::array<std::string_view, 13> task_execution_failure_words = {
    "intent_disabled",
    "interrupted",
    "reconcile_mutation",
    "dependency",
    "execution_failed",
    "callback_lost",
    "capability_disabled",
    "authorization_expired",
    "download_traffic_blocked",
    "transport",
    "blocked",
    "content_contract",
    "platform_transfer",
};

// "direction"
enum class TaskDirection : std::uint8_t { upload, download, metadata };
inline constexpr std::array<std::string_view, 3> task_direction_words = {"upload", "download", "metadata"};

// "checkpoint_kind"
enum class TaskCheckpointKind : std::uint8_t { logical, range, other };
inline constexpr std::array<std::string_view, 3> task_checkpoint_kind_words = {"logical", "range", "other"};

constexpr std::string_view word(TaskExecutionEvent v) noexcept {
  return task_execution_event_words[static_cast<std::size_t>(v)];
}
constexpr std::string_view word(TaskExecutionStage v) noexcept {
  return task_execution_stage_words[static_cast<std::size_t>(v)];
}
constexpr std::string_view word(TaskExecutionOperation v) noexcept {
  return task_execution_operation_words[static_cast<std::size_t>(v)];
}
constexpr std::string_view word(TaskExecutionFailure v) noexcept {
  return task_execution_failure_words[static_cast<std::size_t>(v)];
}
constexpr std::string_view word(TaskDirection v) noexcept { return task_direction_words[static_cast<std::size_t>(v)]; }
constexpr std::string_view word(TaskCheckpointKind v) noexcept {
  return task_checkpoint_kind_words[static_cast<std::size_t>(v)];
}

// ---- the record ----

// One task-execution event. Every field is optional; the log keys are the
// field names.
struct TaskExecutionDiagnosticRecord {
  std::optional<TaskExecutionEvent> event;
  std::optional<TaskExecutionStage> stage;
  std::optional<TaskExecutionOperation> operation;
  std::optional<TaskExecutionFailure> failure_category;
  std::optional<TaskDirection> direction;
  std::optional<TaskCheckpointKind> checkpoint_kind;
  std::optional<std::uint64_t> attempt;
  std::optional<std::uint64_t> generation;
  std::optional<std::uint64_t> authorization_count;
  std::optional<std::uint64_t> read_count;
  std::optional<std::uint64_t> byte_count;
  std::optional<std::uint64_t> duration_ms;
  std::optional<std::uint16_t> http_status;

  friend bool operator==(const TaskExecutionDiagnosticRecord&, const TaskExecutionDiagnosticRecord&) = default;
};

// ---- the sink ----

enum class DrainSubmitOutcome : std::uint8_t {
  accepted,        // queued; the drain's own thread writes it later, in order
  dropped_full,    // the bounded queue was full; the drain counts the drop
  refused_closed,  // the drain no longer takes records
};

// Where transport-side code offers its task-execution records. Off the
// request path: `submit` never blocks and may be called from any thread.
// Callers do not act on the outcome; a lost diagnostic must never fail the
// work it describes.
class TransportDiagnosticDrain {
 public:
  virtual ~TransportDiagnosticDrain() = default;

  // `sync_run_id` is written with the record under "sync_run_id".
  virtual DrainSubmitOutcome submit(const TaskExecutionDiagnosticRecord& record,
                                    std::string_view sync_run_id) noexcept = 0;

 protected:
  TransportDiagnosticDrain() = default;
  TransportDiagnosticDrain(const TransportDiagnosticDrain&) = default;
  TransportDiagnosticDrain& operator=(const TransportDiagnosticDrain&) = default;
};

}  // namespace velmora::core
