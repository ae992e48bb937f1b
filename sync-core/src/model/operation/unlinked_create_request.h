#pragma once

// What the upload pipeline asks when a stable snapshot of a new local file
// (one with no remote item yet) is ready to be uploaded: the facts the
// planner of its first upload needs, as the reconciler hands them on.

#include <cstdint>
#include <optional>
#include <string>

#include "model/digest.h"
#include "model/operation/payload_bodies.h"

namespace velmora::core {

struct UnlinkedCreateUploadRequest {
  std::optional<std::uint64_t> authority_generation;  // the authority the pipeline worked under
  // Sections other request forms carry (a follow-up of a namespace change,
  // a newer save of a linked file); a plain first upload has neither.
  std::optional<NamespaceContentFollowupV1> namespace_content_followup;
  std::optional<std::string> newer_save_predecessor;
  UploadSnapshotProvenance provenance;
  std::uint64_t snapshot_size = 0;
  Digest16 snapshot_md5{};

  bool is_plain_create() const noexcept { return !namespace_content_followup && !newer_save_predecessor; }
};

}  // namespace velmora::core
