#pragma once

// What a stable snapshot needs of an item held open under the sync root:
// its handle, the identity proven when it was opened, and the strict
// re-check of the root, the item and its parent that every read repeats.
// The opener of items under the root provides it; a snapshot never opens
// by path itself.

#include <expected>
#include <memory>
#include <string_view>

#include "model/item_state/identity.h"
#include "raw/api/base.h"
#include "raw/file_identity.h"
#include "stable_snapshot/snapshot_hook.h"

namespace velmora::windows {

// The step of the re-check that failed (root, item or parent) with the
// identity failure behind it.
struct SourceRecheckFailure {
  IdentityFailure failure = IdentityFailure::mismatch;
  SnapshotFailureReason reason = SnapshotFailureReason::candidate_inspection;
};

class SnapshotSource {
 public:
  virtual ~SnapshotSource() = default;
  // Opened for reading data with overlapped I/O.
  virtual win::HANDLE source_handle() const = 0;
  virtual const FileIdentity& source_identity() const = 0;
  virtual const core::PlatformKey& source_root_key() const = 0;
  // Root-relative, as it was opened.
  virtual std::string_view source_relative_path() const = 0;
  // The strict re-check; the fresh identity has its stable parent re-proven.
  // A failure is also told to the attached observer as (revalidate,
  // superseded, the failed step).
  virtual std::expected<FileIdentity, SourceRecheckFailure> revalidate_reporting() = 0;
  // Replaces the observer of later re-check failures.
  virtual void set_failure_observer(std::shared_ptr<SnapshotHook> observer) = 0;
};

}  // namespace velmora::windows
