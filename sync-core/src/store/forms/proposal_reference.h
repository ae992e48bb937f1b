#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace velmora::core {

enum class ProposalKind : std::uint8_t { rename, move, remove };

// The stored `proposal_kind` word ("rename", "move", "delete").
constexpr std::string_view proposal_kind_word(ProposalKind kind) noexcept {
  switch (kind) {
    case ProposalKind::rename:
      return "rename";
    case ProposalKind::move:
      return "move";
    case ProposalKind::remove:
      return "delete";
  }
  return "delete";
}

// A pre-operation proposal as the reconciler tracks it. The rowid with the
// proposal id fences off a row deleted and recorded again under the same id.
struct ProposalReference {
  std::string proposal_id;
  std::int64_t rowid = 0;
  std::int64_t sequence = 0;
  ProposalKind kind = ProposalKind::rename;
  bool directory = false;
  std::array<std::uint8_t, 32> correlation_hash{};
  std::int64_t identity_generation = 0;
  std::int64_t authority_generation = 0;
};

}  // namespace velmora::core
