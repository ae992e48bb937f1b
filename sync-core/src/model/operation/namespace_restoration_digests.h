#pragma once

// The digests of a namespace restoration: its operation id when it is
// planned from a remote record, the digest of the facts it was planned from,
// and the proof that binds a prepared restoration to its attempt and lease.
// The three tags end in the two characters backslash and "0" (not a zero
// byte); stored ids and digests depend on those exact bytes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "model/digest.h"
#include "model/item_state/identity.h"
#include "model/operation/local_mutation_plan.h"

namespace velmora::core {

// SHA-256 over the tag and the root key, the source operation id and the
// payload's stored JSON text, each after its big-endian length.
Digest32 namespace_restoration_id(std::string_view root_key, std::string_view source_operation_id,
                                  std::string_view restoration_json);
// The operation id of a restoration planned from a remote record: the id
// digest in lower-case hexadecimal.
std::string namespace_restoration_operation_id(std::string_view root_key, std::string_view source_operation_id,
                                               const NamespaceRestorationV1& restoration);

// The facts a restoration was planned from: fifteen length-prefixed parts,
// integers as 8-byte big-endian parts, an absent preterminal digest an empty
// part. The payload's version, its selected undo snapshot and the facts
// digest it carries are not covered, so the digest can be taken of a payload
// whose own digest is not yet filled in.
Digest32 namespace_restoration_facts_digest(const NamespaceRestorationV1& facts);

// The four generations the caller prepared a restoration under, in this order.
struct RestorationCallerGenerations {
  std::uint64_t provider = 0;
  std::uint64_t session = 0;
  std::uint64_t plan = 0;
  std::uint64_t root_authority = 0;

  friend bool operator==(const RestorationCallerGenerations&, const RestorationCallerGenerations&) = default;
};

// The operation id after its length, then the attempt, the lease and the
// four generations as plain big-endian integers, then the facts digest.
Digest32 namespace_restoration_platform_proof_digest(std::string_view operation_id, std::uint64_t attempt_number,
                                                     std::uint64_t lease_generation,
                                                     const RestorationCallerGenerations& generations,
                                                     const Digest32& facts_digest);

}  // namespace velmora::core
