#pragma once

// Schema objects of local objects, the observation journal and pre-operation proposals.

#include <string_view>

namespace velmora::core::schema {

inline constexpr std::string_view local_objects = "";

inline constexpr std::string_view local_observation_journal = "";

inline constexpr std::string_view preoperation_proposals = "";

inline constexpr std::string_view local_objects_current_platform_idx = "";

inline constexpr std::string_view local_objects_current_link_idx = "";

inline constexpr std::string_view local_objects_dirty_keyset_idx = "";

inline constexpr std::string_view local_observation_journal_status_keyset_idx = "";

inline constexpr std::string_view preoperation_proposals_pending_recovery_keyset_idx = "";

inline constexpr std::string_view local_objects_identity_immutable = "";

inline constexpr std::string_view local_observation_journal_immutable = "";

inline constexpr std::string_view local_observation_journal_compact = "";

inline constexpr std::string_view preoperation_proposals_immutable = "";

}  // namespace velmora::core::schema
