#pragma once

// A saved linked file and the untouched plan that updates its content: the
// linked file "item-1" ("a.txt" under the scope root, base revision 7,
// content version 3) was saved again, and its journal entry "ev-1" (sequence
// 2, now 6 bytes) is planned by the plan. With the sealed copy of that save,
// the upload pipeline commits the plan's upload.

#include <cstdint>

#include "model/item_state/identity.h"
#include "model/operation/local_mutation_plan.h"
#include "model/operation/upload_digests.h"
#include "store/echo/plan_dispatch_fixture.h"
#include "store/local_objects/local_object_fixture.h"
#include "store/attempts/bound_content_update.h"

namespace velmora::test {

inline PlanScenario content_update_scenario() {
  PlanScenario s;
  s.plan.draft_intent = core::LocalMutationKind::update_content;
  s.plan.lane = core::LinkedLane{"item-1"};
  s.plan.base = core::LocalMutationBaseV1{7, 3, "fp"};
  s.rows = dispatch_root_rows() + linked_item_rows("file", "a.txt") +
           "UPDATE item_runtime_states SET base_revision=7,base_content_version=3,base_content_fingerprint='fp';"
           "INSERT INTO local_objects VALUES ('root-a'," + x(object_id_hex) + "," + x(file_key_hex) +
           ",2,100,X'0102030405060709',480,'file','present','dirty','item-1','scope-1','" + before_name +
           "',6,0,2,7,5,'fp',3,'ev-1',0,1);";
  s.journal = journal_row("ev-1", 2, "content_modified", quoted_text(before_name), quoted_text(before_name));
  s.seal();
  return s;
}

// The pipeline's sealed copy of the save: 6 bytes with MD5 0xcd... at USN
// 480.
inline core::SealedUploadSource sealed_update_copy() {
  core::SealedUploadSource s;
  core::LocalObjectId::Bytes id{};
  id.fill(0x0a);
  s.local_object_id = core::LocalObjectId(id);
  s.platform_key = key_of(core::PlatformKeyKind::file, 0x4b);
  s.platform_identity_generation = 2;
  s.sequence = 2;
  s.snapshot_size = 6;
  s.snapshot_md5.fill(0xcd);
  core::UploadObservationFacts facts;
  facts.platform_key = s.platform_key;
  facts.platform_identity_generation = 2;
  facts.sequence = 2;
  facts.creation_evidence = 100;
  facts.modified_100ns = 0;
  facts.size = 6;
  facts.usn_position = core::UsnJournalPosition{{1, 2, 3, 4, 5, 6, 7, 9}, 480};
  facts.stable_parent_platform_key = key_of(core::PlatformKeyKind::folder, 0x5a);
  facts.stable_parent_creation_100ns = 0;
  facts.stable_parent_kind = core::StableParentKind::root_anchor;
  s.observation_commitment =
      core::upload_snapshot_provenance_digest(s.local_object_id, facts).provenance().observation_commitment;
  return s;
}

}  // namespace velmora::test
