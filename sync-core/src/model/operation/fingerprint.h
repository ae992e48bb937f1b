#pragma once

// The operation fingerprint: what makes a re-planned definition "the same
// operation" as a stored task. It covers every part of a definition that
// changes what the operation does, and leaves out where it was planned (the
// plan id) and what follows from other parts (the executor family).

#include <cstdint>

#include "model/digest.h"
#include "model/operation/definition.h"
#include "model/operation/vocabulary.h"

namespace velmora::core {

// The intent's own code in the fingerprint. These codes are not the
// enumeration order and must never be renumbered: stored tasks are compared
// with their re-plans through them.
std::uint8_t intent_fingerprint_code(OperationIntent intent) noexcept;

// SHA-256, without a tag, over twelve parts, each an 8-byte big-endian length
// and its bytes. The lists enter as the journal's compact JSON texts; the
// dependency list sorted by bytes, so its order does not matter, while the
// order of source events does. An absent expected revision is an empty part,
// which keeps it apart from a revision of 0.
Digest32 definition_fingerprint(const OperationDefinition& definition);

}  // namespace velmora::core
