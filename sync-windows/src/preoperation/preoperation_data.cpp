#include "preoperation/preoperation_data.h"

#include "path_text.h"
#include "preoperation/callback_paths.h"
#include "wide_text.h"

namespace velmora::windows {

namespace {

bool no_flags(PreoperationFlags f) { return !f.source_in_scope && !f.target_in_scope && !f.is_directory; }

PreoperationCallbackData delete_data(const std::optional<std::u16string_view>& target, PreoperationFlags flags) {
  if (target) return InvalidPreoperationData{};
  if (flags.source_in_scope && !flags.target_in_scope) return DeleteData{flags.is_directory};
  if (no_flags(flags)) return NoPreoperationData{};
  return InvalidPreoperationData{};
}

PreoperationCallbackData rename_data(const std::optional<std::u16string_view>& target, PreoperationFlags flags) {
  if (!target && no_flags(flags)) return NoPreoperationData{};
  // A rename out of the root, or into it from outside, carries no rename data.
  if (!flags.source_in_scope || !flags.target_in_scope || !target) return InvalidPreoperationData{};
  if (target->empty() || target->size() > 4096) return InvalidPreoperationData{};
  const auto text = utf8_from_utf16(*target);
  if (!text || text->empty() || text->size() > 16384) return InvalidPreoperationData{};
  if (is_path_separator(text->front()) || is_path_separator(text->back())) return InvalidPreoperationData{};
  if (text->find(':') != std::string::npos) return InvalidPreoperationData{};
  auto components = split_native_path_components(*text);
  if (!components) return InvalidPreoperationData{};
  RenameData data;
  for (const auto& c : *components) {
    if (!data.target.empty()) data.target.push_back('/');
    data.target += c;
  }
  data.components = std::move(*components);
  data.is_directory = flags.is_directory;
  return data;
}

}  // namespace

PreoperationCallbackData validate_preoperation_callback_data(PreoperationCallback callback,
                                                             std::optional<std::u16string_view> target,
                                                             PreoperationFlags flags) {
  switch (callback) {
    case PreoperationCallback::delete_item:
      return delete_data(target, flags);
    case PreoperationCallback::rename:
      return rename_data(target, flags);
    case PreoperationCallback::other:
      break;
  }
  if (!target && no_flags(flags)) return NoPreoperationData{};
  return InvalidPreoperationData{};
}

}  // namespace velmora::windows
