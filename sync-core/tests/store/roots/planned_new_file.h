#pragma once

// The request the upload pipeline makes for the fixture's new file (10
// bytes, MD5 of 0xc8 bytes, USN 700) at the sync root or in docs, so that a
// test can plan its first upload and look at what the plan left.

#include "model/item_state/platform_key_hex.h"
#include "model/operation/unlinked_create_request.h"
#include "model/operation/upload_digests.h"
#include "store/roots/unlinked_create_fixture.h"

namespace velmora::test {

inline core::UnlinkedCreateUploadRequest planned_new_file_request(bool in_docs) {
  core::UploadObservationFacts facts;
  facts.platform_key = *core::parse_platform_key_hex(file_key_hex);
  facts.platform_identity_generation = 1;
  facts.sequence = 1;
  facts.creation_evidence = 100;
  facts.modified_100ns = 50;
  facts.size = 10;
  facts.usn_position = core::UsnJournalPosition{{1, 2, 3, 4, 5, 6, 7, 9}, 700};
  facts.stable_parent_platform_key = *core::parse_platform_key_hex(in_docs ? folder_key_hex : root_dir_hex);
  facts.stable_parent_creation_100ns = in_docs ? 555 : 0;
  facts.stable_parent_kind = in_docs ? core::StableParentKind::platform_directory : core::StableParentKind::root_anchor;
  core::UnlinkedCreateUploadRequest r;
  r.provenance = core::upload_snapshot_provenance_digest(new_file_id(), facts).provenance();
  r.snapshot_size = 10;
  r.snapshot_md5.fill(0xc8);
  return r;
}

}  // namespace velmora::test
