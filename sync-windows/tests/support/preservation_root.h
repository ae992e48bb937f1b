#pragma once

// The preservation context of a registered root, built with the facts the
// live connection would give: a registered root is not a plain folder.

#include <expected>
#include <string>

#include "preservation/recovery_area.h"
#include "preservation/root_context.h"

namespace velmora::windows::test {

// The registration the simulated root is made with (support/sync_root.h),
// and a recovered-files registration of that root.
inline const SyncRootIdentity registered_root_identity{1, 2, 3, 4};
inline const RootBinding registered_binding{registered_root_identity, 1};

inline core::RecoveryRegistrationFacts recovery_registration() {
  core::RecoveryRegistrationFacts facts;
  facts.marker_token.fill(0x5A);
  facts.root_tag = registered_root_identity;
  facts.provider_version = 1;
  facts.registration_generation = 1;
  facts.candidate_ordinal = 1;
  facts.marker_version = 1;
  return facts;
}

inline std::expected<PreservationRoot, std::uint8_t> registered_preservation_root(const std::string& path,
                                                                                  const RootBinding& binding) {
  auto opened = open_handle_for_identity(path);
  if (!opened) return std::unexpected(opened.error());
  const auto key = platform_key_of_handle(opened->get());
  const auto created = query_creation_time(opened->get());
  if (!key || !created) return std::unexpected(preservation_code::recovery_area_unavailable);
  return build_preservation_root(path, binding, ExpectedRootFacts{*key, binding.identity, *created});
}

}  // namespace velmora::windows::test
