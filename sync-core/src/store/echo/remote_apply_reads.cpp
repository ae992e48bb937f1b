#include "store/echo/remote_apply_reads.h"

#include <string>
#include <utility>
#include <variant>

#include "store/local_conflict_retirement/business_child_placeholder_scan.h"

namespace velmora::core {

std::expected<RemoteApplyEffect, StoreError> parse_remote_apply_effect(std::string_view text) {
  if (auto effect = remote_apply_effect_from_word(text)) return *effect;
  return broken_stored_data("unknown remote-apply effect '" + std::string(text) + "'");
}

std::expected<bool, StoreError> has_pending_business_child_placeholder(StateStore& store, const RootKey& root_key) {
  // The claim asks as a caller that takes part in retirement runs.
  auto pending = scan_business_child_placeholders(store, root_key, RetirementContext{});
  if (pending) return *pending;
  if (auto* malformed = std::get_if<MalformedPlannedTask>(&pending.error())) {
    return broken_stored_data("plan task " + malformed->task_id + ": " + std::string(word(malformed->error)));
  }
  return std::unexpected(std::move(std::get<StoreError>(pending.error())));
}

}  // namespace velmora::core
