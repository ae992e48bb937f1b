#pragma once

// The local plan that created the new, still unlinked file 0xa1 at sequence 1
// under authority generation 1.

#include "model/operation/local_mutation_plan.h"
#include "support/byte_arrays.h"

namespace velmora::test {

inline core::EncodedPayload created_file_plan() {
  core::EncodedPayload p;
  p.draft_intent = core::LocalMutationKind::create_file;
  p.object_kind = core::ItemKind::file;
  p.local_object_id = core::LocalObjectId(filled<32>(0xa1));
  p.lane = core::UnlinkedLane{p.local_object_id};
  p.first_sequence = 1;
  p.terminal_sequence = 1;
  p.identity_generation = 1;
  p.source_authority_generation = 1;
  return p;
}

}  // namespace velmora::test
