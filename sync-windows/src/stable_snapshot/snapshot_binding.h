#pragma once

// The identity facts a snapshot is bound to, and the rules for content that
// is wholly local: a placeholder is read only when every byte of it is on
// disk and accounted for, so a snapshot never recalls data or reads holes.

#include <cstdint>
#include <optional>
#include <string>

#include "model/item_state/identity.h"
#include "model/item_state/snapshot_binding_facts.h"
#include "raw/file_identity.h"

namespace velmora::windows {

// The facts as read, whether or not the content is wholly local.
core::SnapshotBindingFacts binding_facts_of(const FileIdentity& identity);

// Nothing when the identity does not describe wholly local content.
std::optional<core::SnapshotBindingFacts> stable_snapshot_binding_facts(const FileIdentity& identity);

// The identity an upload's writer is bound to, handed in by the upload
// pipeline.
struct UploadSourceExpectation {
  core::SnapshotBindingFacts facts;
  std::uint64_t generation = 0;           // non-zero
  std::uint64_t identity_generation = 0;  // non-zero
  bool content_check = false;
  bool allow_in_sync = false;
  std::optional<std::string> identity_text;
  std::optional<std::string> upload_identity_text;
  // Carried back with every failure.
  std::string upload_id;
};

bool expectation_matches(const UploadSourceExpectation& expectation, const FileIdentity& identity);

}  // namespace velmora::windows
