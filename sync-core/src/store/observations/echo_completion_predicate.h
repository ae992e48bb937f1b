#pragma once

// Predicates over the aliases `echo` (an echo expectation) and `object` (its
// local object) of a surrounding statement, each an EXISTS test that proves
// the echo's operation complete, for statements composed from fixed texts.

#include <cstdint>
#include <string_view>

namespace velmora::core {

// The dirty state the echo's object must be in.
enum class EchoCompletionForm : std::uint8_t { clean, dirty };

struct EchoCompletionPredicates {
  std::string_view acknowledged_namespace;  // an acknowledged rename or move with its settled journal event
  std::string_view bound_folder_creation;   // a folder creation bound by a resident placeholder bind
};

// STAND-IN (fails closed): neither completion proof is written yet; both
// predicates are false, so a statement resting on them proves nothing.
EchoCompletionPredicates echo_completion_predicate_sql(EchoCompletionForm form) noexcept;

}  // namespace velmora::core
