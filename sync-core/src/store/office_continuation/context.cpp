#include "store/office_continuation/context.h"

#include "model/invariant.h"

namespace velmora::core {

std::span<const OfficeContinuationEntry> OfficeContinuationContext::entries_before_last() const {
  invariant(!entries.empty(), "office continuation context without entries");
  return std::span<const OfficeContinuationEntry>(entries).first(entries.size() - 1);
}

namespace {

bool facts_match(const OfficeSourceFacts& observed, const OfficeSourceFacts& recorded) {
  return observed.marker == 1 && recorded.marker == 1 && observed.value_1 == recorded.value_1 &&
         observed.value_2 != 0 && observed.value_2 == recorded.value_2 &&
         observed.identity_1 == recorded.identity_1 && observed.value_3 == recorded.value_3 &&
         observed.value_4 == recorded.value_4 && observed.value_5 == recorded.value_5 &&
         observed.identity_2 == recorded.identity_2 && observed.value_6 == recorded.value_6 &&
         observed.byte_value == recorded.byte_value;
}

}  // namespace

std::optional<OfficeContinuationContext> confirm_observation(OfficeContinuationContext context,
                                                             const OfficeSourceFacts& observed,
                                                             std::string_view resolved_path,
                                                             const Digest32& observed_identity) {
  if (observed_identity != context.recorded_identity || resolved_path != context.recorded_path ||
      !facts_match(observed, context.recorded_facts)) {
    return std::nullopt;
  }
  return context;
}

}  // namespace velmora::core
