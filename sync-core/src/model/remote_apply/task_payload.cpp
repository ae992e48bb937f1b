#include "model/remote_apply/task_payload.h"

namespace velmora::core {

std::optional<std::string> task_payload_column(const TaskPayload& payload) {
  if (payload.is_none()) return std::nullopt;
  return json::write(payload);
}

std::optional<std::string> task_guards_column(const std::vector<RemoteApplyPrecondition>& guards) {
  if (guards.empty()) return std::nullopt;
  return json::write(guards);
}

json::Result<TaskPayload> task_payload_from_column(const std::optional<std::string>& text) {
  if (!text) return TaskPayload{};
  return json::read<TaskPayload>(*text);
}

json::Result<std::vector<RemoteApplyPrecondition>> task_guards_from_column(const std::optional<std::string>& text) {
  if (!text) return std::vector<RemoteApplyPrecondition>{};
  return json::read<std::vector<RemoteApplyPrecondition>>(*text);
}

// The document codecs declared extern beside their shapes are compiled here, once.
template struct json::ShapeCodec<TaskPayload>;
template struct json::ShapeCodec<RemoteApplyTask>;
template struct json::ShapeCodec<CreatePlaceholderTask>;
template struct json::ShapeCodec<RemoteApplyPrecondition>;

}  // namespace velmora::core
