#pragma once

// The payload of a planned task, stored as JSON text in the `payload` column
// of the plan tables (NULL for None) and embedded in operation payloads and
// business child definitions. SQL reads fields out of it by path
// ("$.CreatePlaceholder.materialization_mode"), so key names and nesting are
// a storage contract.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "model/json/buffered_records.h"
#include "model/json/shape.h"
#include "model/remote_apply/placement_binding.h"
#include "model/remote_apply/vocabulary.h"

namespace velmora::core {

struct TaskPayloadNone {
  friend bool operator==(const TaskPayloadNone&, const TaskPayloadNone&) = default;
};

// Create the placeholder of a remote item, or bind an existing local item to it.
struct CreatePlaceholderTask {
  PlaceholderItemKind item_kind = PlaceholderItemKind::file;
  PlaceholderMaterializationMode materialization_mode = PlaceholderMaterializationMode::create_if_missing;
  PlaceholderPlacementBinding placement;
  std::uint64_t logical_size = 0;
  std::uint64_t modified_unix_ms = 0;
  std::uint64_t downloaded_bytes = 0;
  std::optional<std::string> parent_operation_id;

  friend bool operator==(const CreatePlaceholderTask&, const CreatePlaceholderTask&) = default;
};

constexpr auto json_shape(std::type_identity<CreatePlaceholderTask>) {
  using T = CreatePlaceholderTask;
  return json::exact_length(
      json::variant_record<T>("TaskPayload::CreatePlaceholder",                                   //
                              json::field<&T::item_kind>("item_kind"),                            //
                              json::field<&T::materialization_mode>("materialization_mode", json::defaulted),
                              json::field<&T::placement>("placement"),                            //
                              json::field<&T::logical_size>("logical_size"),                      //
                              json::field<&T::modified_unix_ms>("modified_unix_ms", json::defaulted),
                              json::field<&T::downloaded_bytes>("downloaded_bytes"),              //
                              json::field<&T::parent_operation_id>("parent_operation_id")));
}
extern template struct json::ShapeCodec<CreatePlaceholderTask>;

// Apply a remote change to an item that already has a placeholder.
struct RemoteApplyTask {
  RemoteApplyTaskEffect effect = RemoteApplyTaskEffect::update_online_only;
  std::uint64_t logical_size = 0;
  std::uint64_t modified_unix_ms = 0;
  std::optional<std::string> depends_on_operation_id;  // the task this one must follow

  friend bool operator==(const RemoteApplyTask&, const RemoteApplyTask&) = default;
};

constexpr auto json_shape(std::type_identity<RemoteApplyTask>) {
  using T = RemoteApplyTask;
  return json::exact_length(
      json::variant_record<T>("TaskPayload::RemoteApply",                                         //
                              json::field<&T::effect>("effect"),                                  //
                              json::field<&T::logical_size>("logical_size"),                      //
                              json::field<&T::modified_unix_ms>("modified_unix_ms", json::defaulted),
                              json::field<&T::depends_on_operation_id>("depends_on_operation_id")));
}
extern template struct json::ShapeCodec<RemoteApplyTask>;

// "None", {"CreatePlaceholder": {...}} or {"RemoteApply": {...}}.
struct TaskPayload : std::variant<TaskPayloadNone, CreatePlaceholderTask, RemoteApplyTask> {
  using variant::variant;

  bool is_none() const noexcept { return index() == 0; }
  const CreatePlaceholderTask* create_placeholder() const noexcept { return std::get_if<CreatePlaceholderTask>(this); }
  const RemoteApplyTask* remote_apply() const noexcept { return std::get_if<RemoteApplyTask>(this); }

  friend bool operator==(const TaskPayload&, const TaskPayload&) = default;
};

constexpr auto json_shape(std::type_identity<TaskPayload>) {
  return json::tagged<TaskPayload>("TaskPayload", json::unit("None"), json::struct_variant("CreatePlaceholder"),
                                   json::struct_variant("RemoteApply"));
}
extern template struct json::ShapeCodec<TaskPayload>;

// The text of the `payload` column: none for a None payload (stored as NULL).
std::optional<std::string> task_payload_column(const TaskPayload& payload);
// The text of the `guards` column: none for an empty list (stored as NULL).
std::optional<std::string> task_guards_column(const std::vector<RemoteApplyPrecondition>& guards);

// The column texts read back; NULL gives None and the empty list.
json::Result<TaskPayload> task_payload_from_column(const std::optional<std::string>& text);
json::Result<std::vector<RemoteApplyPrecondition>> task_guards_from_column(const std::optional<std::string>& text);

}  // namespace velmora::core
