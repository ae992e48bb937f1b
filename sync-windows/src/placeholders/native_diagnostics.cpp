#include "placeholders/native_diagnostics.h"

#include <array>

#include "model/item_state/placement.h"
#include "path_text.h"
#include "raw/api/base.h"
#include "raw/api/files.h"
#include "wide_text.h"

namespace velmora::windows {

namespace {

thread_local NativeDiagnostic thread_record;

bool capturing() { return thread_record.state == NativeDiagnostic::capturing; }

}  // namespace

void arm_native_diagnostic() {
  thread_record = NativeDiagnostic{};
  thread_record.stage = "dispatch";
  thread_record.detail = "unavailable";
  thread_record.state = NativeDiagnostic::capturing;
}

NativeDiagnostic take_native_diagnostic() {
  NativeDiagnostic copy = thread_record;
  thread_record.state = NativeDiagnostic::not_capturing;
  return copy;
}

void clear_native_diagnostic() { thread_record = NativeDiagnostic{}; }

NativeDiagnostic& native_diagnostic() { return thread_record; }

void note_stage(std::string stage) {
  if (capturing()) thread_record.stage = std::move(stage);
}

void note_reparse_class(std::uint32_t reparse_tag) {
  if (!capturing()) return;
  if (reparse_tag == 0)
    thread_record.reparse_class = "absent";
  else if ((reparse_tag & ~win::IO_REPARSE_TAG_CLOUD_MASK) == win::IO_REPARSE_TAG_CLOUD)
    thread_record.reparse_class = "cloud";
  else
    thread_record.reparse_class = "other";
}

void note_in_sync_and_usn(std::uint32_t in_sync_state, std::int64_t number) {
  if (!capturing()) return;
  thread_record.in_sync = in_sync_state == 0 ? "not_in_sync" : in_sync_state == 2 ? "invalid" : "in_sync";
  thread_record.usn_class = number == 0 ? "zero" : number > 0 ? "positive" : "invalid";
}

std::string_view source_by_id_stage(std::uint8_t open_class) {
  static constexpr std::array<std::string_view, 4> words = {"source_by_id_not_found", "source_by_id_temporary",
                                                            "source_by_id_sharing", "source_by_id_contract"};
  return open_class < words.size() ? words[open_class] : words[3];
}

std::expected<PlatformLinkRecord, std::uint8_t> new_platform_link_record(std::vector<std::uint8_t> key,
                                                                         std::int64_t usn) {
  if (key.empty() || key.size() > 4096 || usn == 0) return std::unexpected(link_record_refused);
  return PlatformLinkRecord{std::move(key), std::nullopt, usn};
}

void attach_parent_link(PlatformLinkRecord& record, ParentLink link) { record.parent = std::move(link); }

std::optional<std::u16string> short_path(std::u16string_view final_path) {
  if (final_path.size() > 267) return std::nullopt;
  const auto text = utf8_from_utf16(final_path);
  if (!text) return std::nullopt;
  std::string path = *text;
  if (path.starts_with("\\\\?\\UNC\\"))
    path = "\\\\" + path.substr(8);
  else if (path.starts_with("\\\\?\\"))
    path = path.substr(4);

  std::string_view rest;
  if (path.size() >= 3 && is_ascii_letter(path[0]) && path[1] == ':' && path[2] == '\\') {
    rest = std::string_view(path).substr(3);
  } else if (path.starts_with("\\\\")) {
    const auto parts = split_at_backslashes(std::string_view(path).substr(2));
    if (parts.size() < 2) return std::nullopt;
    const std::string& server = parts[0];
    if (server.empty() || parts[1].empty() || server == "." || server == "..") return std::nullopt;
    const std::size_t prefix = 2 + server.size() + 1 + parts[1].size();
    if (path.size() == prefix) return std::nullopt;
    rest = std::string_view(path).substr(prefix + 1);
  } else {
    return std::nullopt;
  }
  const auto components = split_at_backslashes(rest);
  // The check answers true for a name that may not be used.
  for (const auto& c : components)
    if (core::validate_name_component(core::PlacementPlatform::windows, c)) return std::nullopt;
  if (!core::placement_from_component_list(core::PlacementPlatform::windows, components)) return std::nullopt;
  auto wide = utf16_from_utf8(path);
  if (!wide || wide->size() > 259) return std::nullopt;
  wide->push_back(u'\0');
  return wide;
}

void notify_item_updated(std::u16string path) {
  if (path.empty() || path.back() != u'\0') path.push_back(u'\0');
  win::SHChangeNotify(win::SHCNE_UPDATEITEM, win::SHCNF_PATHW, path.c_str(), nullptr);
}

void notify_folder_updated(std::u16string path) {
  if (path.empty() || path.back() != u'\0') path.push_back(u'\0');
  win::SHChangeNotify(win::SHCNE_UPDATEDIR, win::SHCNF_PATHW, path.c_str(), nullptr);
}

}  // namespace velmora::windows
