#pragma once

// Recovered-files folders: ordinary folders beside the sync root that hold
// local copies which cannot stay inside it. A hidden marker file carrying
// the store's token is what tells the system's own folder from one of the
// same name that the user made; a folder without this registration's marker
// is never adopted.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "model/digest.h"
#include "preservation/root_context.h"
#include "model/preservation_identity/preservation_copy.h"

namespace velmora::windows {

inline constexpr std::string_view recovery_marker_name = ".velmora-recovery-area-v1";
inline constexpr std::uint16_t max_recovery_ordinal = 1024;

struct RecoveryAreaRegistration {
  core::Digest32 marker_token{};
  RootBinding binding;
  std::uint16_t candidate_ordinal = 0;
  std::uint8_t marker_version = 0;
};

// The native part of a registration the store keeps.
RecoveryAreaRegistration recovery_area_registration(const core::RecoveryRegistrationFacts& facts);

std::string recovered_files_folder_name_for_prefix(std::string_view prefix, std::uint16_t ordinal);
std::string recovered_files_folder_name(std::string_view root_name, const RecoveryAreaRegistration& registration);
std::string marker_content(std::uint8_t marker_version, const core::Digest32& token);

std::expected<bool, std::uint8_t> marker_matches(win::HANDLE file, std::uint8_t marker_version,
                                                 const RecoveryAreaRegistration& registration);
std::expected<bool, std::uint8_t> probe_recovery_marker(win::HANDLE folder, const RecoveryAreaRegistration& registration);
std::uint8_t write_recovery_marker(win::HANDLE folder, const RecoveryAreaRegistration& registration);

// Creates the registration's folder and marker, or adopts the folder that
// already carries them; the facts the store records about it.
std::expected<core::RecoveryTargetRecord, std::uint8_t> establish_recovered_files_folder(
    const PreservationRoot& root, const core::RecoveryRegistrationFacts& facts);

}  // namespace velmora::windows
