#pragma once

// The preservation context of a registered root, built with the facts the
// live connection would give: a registered root is not a plain folder.

#include <expected>
#include <string>

#include "preservation/root_context.h"

namespace velmora::windows::test {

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
