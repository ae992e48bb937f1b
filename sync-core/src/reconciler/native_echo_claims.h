#pragma once

// The reconciler's in-memory claim tables of native echo acknowledgements.
// They only fence stale or repeated work of the acknowledger: the durable
// truth is the acknowledgement row, and a restart empties the tables.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "store/observations/native_ack_proof.h"

namespace velmora::core {

// Full tables refuse new claims rather than evict older ones.
inline constexpr std::size_t native_echo_claim_table_limit = 128;

// (root key, operation id) as texts.
struct NativeEchoClaimKey {
  std::string root_key;
  std::string operation_id;

  friend auto operator<=>(const NativeEchoClaimKey&, const NativeEchoClaimKey&) = default;
  friend bool operator==(const NativeEchoClaimKey&, const NativeEchoClaimKey&) = default;
};

struct NativeEchoAckClaimEntry {
  std::uint64_t ticket = 0;
  bool ready = false;  // confirmed by the acknowledger, not only claimed
  NativeEchoAckCandidate candidate;
};

using NativeEchoAckClaimTable = std::map<NativeEchoClaimKey, NativeEchoAckClaimEntry>;
// The ticket of each native effect claim.
using NativeEffectClaimTable = std::map<NativeEchoClaimKey, std::uint64_t>;

}  // namespace velmora::core
