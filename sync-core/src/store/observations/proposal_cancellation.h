#pragma once

// Cancelling a pre-operation proposal the platform will not carry out, and
// proving the terminal facts recorded for a local scan.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "model/operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

enum class ProposalCancellationOutcome : std::uint8_t {
  completed = 0,       // the proposal had completed; nothing changed
  cancelled = 1,       // cancelled now, or before
  not_applicable = 2,  // stale authority, no such proposal of this callback, or its event moved on
};

// One BEGIN IMMEDIATE transaction: a pending proposal's journal event is
// suppressed, the proposal cancelled and an accepted directory delete seal of
// it cancelled. A proposal whose event is no longer pending is not applicable
// and nothing of the call stays written. A generation beyond the signed range
// is invalid input.
std::expected<ProposalCancellationOutcome, StoreError> cancel_preoperation_proposal(
    StateStore& store, const RootKey& root_key, std::uint64_t authority_generation, const std::string& proposal_id,
    const std::array<std::uint8_t, 32>& callback_correlation_hash);

enum class ScanPlatform : std::uint8_t { windows, macos };

struct ScanTerminalFacts {
  std::string scan_id;
  std::array<std::uint8_t, 32> terminal_digest{};
  std::int64_t terminal_generation = 0;
  ScanPlatform platform = ScanPlatform::windows;
};

// Succeeds only when the scan's stored terminal facts are exactly these, on
// `platform`, with at least one entry; absent facts or any difference is a
// failed write of invalid stored data.
std::expected<void, StoreError> verify_scan_terminal_facts(StateStore& store, const RootKey& root_key,
                                                           const std::optional<ScanTerminalFacts>& facts,
                                                           ScanPlatform platform);

}  // namespace velmora::core
