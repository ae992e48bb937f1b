#pragma once

// The last check of a delete or rename callback's pre-operation data before
// the request is queued: does the data fit the callback, and what is the
// rename target in its portable form ("/" between components).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace velmora::windows {

// Which platform callback brought the data; only deletes and renames carry any.
enum class PreoperationCallback : std::uint8_t { delete_item, rename, other };

struct PreoperationFlags {
  bool source_in_scope = false;
  bool target_in_scope = false;
  bool is_directory = false;

  friend bool operator==(const PreoperationFlags&, const PreoperationFlags&) = default;
};

struct NoPreoperationData {
  friend bool operator==(const NoPreoperationData&, const NoPreoperationData&) = default;
};
struct DeleteData {
  bool is_directory = false;
  friend bool operator==(const DeleteData&, const DeleteData&) = default;
};
struct RenameData {
  std::string target;  // root-relative, "/" between components
  std::vector<std::string> components;
  bool is_directory = false;
  friend bool operator==(const RenameData&, const RenameData&) = default;
};
struct InvalidPreoperationData {
  friend bool operator==(const InvalidPreoperationData&, const InvalidPreoperationData&) = default;
};

using PreoperationCallbackData = std::variant<NoPreoperationData, DeleteData, RenameData, InvalidPreoperationData>;

// A rename's target is given root-relative; a delete never carries one.
PreoperationCallbackData validate_preoperation_callback_data(PreoperationCallback callback,
                                                             std::optional<std::u16string_view> target,
                                                             PreoperationFlags flags);

}  // namespace velmora::windows
