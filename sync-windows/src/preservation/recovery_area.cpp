#include "preservation/recovery_area.h"

#include <array>

#include "raw/api/files.h"
#include "raw/api/native.h"

namespace velmora::windows {

namespace {

using namespace preservation_code;

constexpr win::ACCESS_MASK marker_access =
    win::SYNCHRONIZE | win::FILE_READ_DATA | win::FILE_WRITE_DATA | win::FILE_READ_ATTRIBUTES;
constexpr win::ULONG marker_share = win::FILE_SHARE_READ | win::FILE_SHARE_WRITE;

bool registration_usable(const RecoveryAreaRegistration& registration, const PreservationRoot& root) {
  return (registration.marker_version == 1 || registration.marker_version == 2) &&
         registration.candidate_ordinal >= 1 && registration.binding == root.binding;
}

// A folder that may hold the copies: on the root's volume and plain.
std::uint8_t check_candidate(const PreservationRoot& root, win::HANDLE folder) {
  const auto id = query_volume_and_file_id(folder);
  if (!id || id->volume_serial != root.root.id.volume_serial) return recovery_area_unavailable;
  const auto plain = is_plain_folder(folder);
  if (!plain || !*plain) return recovery_area_unavailable;
  return success;
}

// The parent folder, once it and the root are proven to be the context's.
std::expected<OwnedHandle, std::uint8_t> open_proven_parent(const PreservationRoot& root) {
  auto opened_root = open_handle_for_identity(root.root_path);
  if (!opened_root) return std::unexpected(opened_root.error());
  auto opened_parent = open_handle_for_identity(root.parent_path);
  if (!opened_parent) return std::unexpected(opened_parent.error());
  if (const auto code = verify_sync_root_handle(root, opened_root->get()); code != success)
    return std::unexpected(code);
  if (const auto code = verify_recovery_parent_handle(root, opened_parent->get()); code != success)
    return std::unexpected(code);
  if (!query_volume_and_file_id(opened_root->get())) return std::unexpected(recovery_area_unavailable);
  if (root.binding.registration_value != 0) {
    const auto identity = query_sync_root_identity(opened_root->get());
    if (!identity) return std::unexpected(recovery_area_unavailable);
    if (*identity != root.binding.identity) return std::unexpected(stale_action);
  }
  return opened_parent;
}

// Adopts the folder of that name when it carries this registration's
// marker, or makes it and its marker.
std::uint8_t adopt_or_create(const PreservationRoot& root, win::HANDLE parent, const std::string& name,
                             const RecoveryAreaRegistration& registration) {
  auto found = open_or_create_folder(parent, name, false);
  if (!found) return found.error();
  if (*found) {
    if (const auto code = check_candidate(root, (*found)->get()); code != success) return code;
    const auto marked = probe_recovery_marker((*found)->get(), registration);
    if (!marked) return marked.error();
    if (!*marked) return destination_collision;
    return flush_handle((*found)->get());
  }
  auto created = open_or_create_folder(parent, name, true);
  if (!created) return created.error();
  if (!*created) return destination_collision;  // another creator won
  if (const auto code = check_candidate(root, (*created)->get()); code != success) return code;
  if (const auto code = write_recovery_marker((*created)->get(), registration); code != success) return code;
  return flush_handle((*created)->get());
}

std::expected<core::RecoveryTargetRecord, std::uint8_t> final_facts(const PreservationRoot& root, win::HANDLE parent,
                                                                     const std::string& name,
                                                                     const RecoveryAreaRegistration& registration,
                                                                     const core::RecoveryRegistrationFacts& facts) {
  auto folder = open_or_create_folder(parent, name, false);
  if (!folder) return std::unexpected(folder.error());
  if (!*folder) return std::unexpected(recovery_area_unavailable);
  const auto plain = is_plain_folder((*folder)->get());
  if (!plain || !*plain) return std::unexpected(recovery_area_unavailable);
  const auto marked = probe_recovery_marker((*folder)->get(), registration);
  if (!marked) return std::unexpected(marked.error());
  if (!*marked) return std::unexpected(recovery_area_unavailable);
  if (const auto code = flush_handle((*folder)->get()); code != success) return std::unexpected(code);
  const auto key = platform_key_of_handle((*folder)->get());
  if (!key) return std::unexpected(key.error());
  std::string path = root.parent_path;
  if (path.back() != '\\') path.push_back('\\');
  path += name;
  auto record = core::recovery_target_record_with_ordinal(std::vector<std::uint8_t>(path.begin(), path.end()), facts,
                                                          std::vector<std::uint8_t>(key->bytes().begin(),
                                                                                    key->bytes().end()),
                                                          registration.candidate_ordinal);
  if (!record) return std::unexpected(platform_operation_failed);
  return std::move(*record);
}

}  // namespace

RecoveryAreaRegistration recovery_area_registration(const core::RecoveryRegistrationFacts& facts) {
  return RecoveryAreaRegistration{facts.marker_token, RootBinding{facts.root_tag, facts.provider_version},
                                  facts.candidate_ordinal, facts.marker_version};
}

std::string recovered_files_folder_name_for_prefix(std::string_view prefix, std::uint16_t ordinal) {
  std::string name(prefix);
  name += " Recovered Files";
  if (ordinal != 1) name += " (" + std::to_string(ordinal) + ")";
  return name;
}

std::string recovered_files_folder_name(std::string_view root_name, const RecoveryAreaRegistration& registration) {
  return recovered_files_folder_name_for_prefix(registration.marker_version == 2 ? "Velmora" : root_name,
                                                registration.candidate_ordinal);
}

std::string marker_content(std::uint8_t marker_version, const core::Digest32& token) {
  return std::to_string(marker_version) + "\n" + core::hex_lower(token) + "\n";
}

std::expected<bool, std::uint8_t> marker_matches(win::HANDLE file, std::uint8_t marker_version,
                                                 const RecoveryAreaRegistration& registration) {
  const auto attributes = query_attributes(file);
  if (!attributes) return std::unexpected(attributes.error());
  constexpr std::uint32_t not_a_marker =
      win::FILE_ATTRIBUTE_DIRECTORY | win::FILE_ATTRIBUTE_REPARSE_POINT | win::FILE_ATTRIBUTE_SYSTEM;
  if ((*attributes & not_a_marker) != 0) return false;
  std::array<char, 128> buffer{};
  win::DWORD read = 0;
  if (win::ReadFile(file, buffer.data(), static_cast<win::DWORD>(buffer.size()), &read, nullptr) == win::FALSE)
    return std::unexpected(recovery_area_unavailable);
  return std::string_view(buffer.data(), read) == marker_content(marker_version, registration.marker_token);
}

std::expected<bool, std::uint8_t> probe_recovery_marker(win::HANDLE folder,
                                                        const RecoveryAreaRegistration& registration) {
  auto marker = nt_create_relative(folder, recovery_marker_name, win::FILE_OPEN, relative_file_options, marker_access,
                                   marker_share, 0);
  if (!marker) {
    if (marker.error() == win::STATUS_OBJECT_NAME_NOT_FOUND) return false;
    return std::unexpected(access_or_space_unavailable);
  }
  return marker_matches(marker->get(), registration.marker_version, registration);
}

std::uint8_t write_recovery_marker(win::HANDLE folder, const RecoveryAreaRegistration& registration) {
  auto marker = nt_create_relative(folder, recovery_marker_name, win::FILE_CREATE, relative_file_options, marker_access,
                                   marker_share, win::FILE_ATTRIBUTE_HIDDEN);
  if (!marker)
    return marker.error() == win::STATUS_OBJECT_NAME_COLLISION ? destination_collision : access_or_space_unavailable;
  const std::string content = marker_content(registration.marker_version, registration.marker_token);
  win::DWORD written = 0;
  if (win::WriteFile(marker->get(), content.data(), static_cast<win::DWORD>(content.size()), &written, nullptr) ==
          win::FALSE ||
      written != content.size())
    return access_or_space_unavailable;
  return flush_handle(marker->get());
}

std::expected<core::RecoveryTargetRecord, std::uint8_t> establish_recovered_files_folder(
    const PreservationRoot& root, const core::RecoveryRegistrationFacts& facts) {
  const RecoveryAreaRegistration registration = recovery_area_registration(facts);
  if (!registration_usable(registration, root)) return std::unexpected(recovery_area_unavailable);
  auto parent = open_proven_parent(root);
  if (!parent) return std::unexpected(parent.error());
  if (registration.candidate_ordinal > max_recovery_ordinal) return std::unexpected(destination_collision);
  const std::string name = recovered_files_folder_name(root.root_name, registration);
  if (const auto code = adopt_or_create(root, parent->get(), name, registration); code != success)
    return std::unexpected(code);
  return final_facts(root, parent->get(), name, registration, facts);
}

}  // namespace velmora::windows
