#pragma once

// A file directly in a folder that stands for the sync root, held open for a
// stable snapshot. Its re-check compares what a write, a truncation or a
// replacement changes (key, times, size, change-journal position,
// placeholder facts), which is what the snapshot code reacts to.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "scanner_identity/file_identity.h"
#include "stable_snapshot/snapshot_binding.h"
#include "stable_snapshot/snapshot_source.h"

namespace velmora::windows::test {

class HeldSource final : public SnapshotSource {
 public:
  // `root` and `name` as "C:\Sync" and "file.bin".
  static std::unique_ptr<HeldSource> open(const std::string& root, const std::string& name) {
    auto anchor = open_root_anchor(root);
    if (!anchor) return nullptr;
    auto handle = open_path_for_identity(root + "\\" + name, OpenOptions{.read_data = true, .no_recall = true});
    if (!handle) return nullptr;
    auto source = std::unique_ptr<HeldSource>(new HeldSource(std::move(*anchor), std::move(*handle), name));
    auto identity = source->read_identity();
    if (!identity) return nullptr;
    source->identity_ = *identity;
    return source;
  }

  win::HANDLE handle() const override { return handle_.get(); }
  const FileIdentity& identity() const override { return identity_; }
  const core::PlatformKey& root_key() const override { return root_.key; }
  std::string_view relative_path() const override { return name_; }
  void set_failure_observer(std::shared_ptr<SnapshotHook> observer) override { observer_ = std::move(observer); }

  std::expected<FileIdentity, SourceRecheckFailure> revalidate_reporting() override {
    ++rechecks_;
    if (on_recheck) on_recheck(rechecks_);
    auto fresh = read_identity();
    std::optional<SnapshotFailureReason> reason;
    if (!fresh) reason = SnapshotFailureReason::candidate_inspection;
    else if (fresh->key != identity_.key) reason = SnapshotFailureReason::candidate_identity;
    else if (fresh->created != identity_.created) reason = SnapshotFailureReason::candidate_creation;
    else if (fresh->modified != identity_.modified) reason = SnapshotFailureReason::candidate_modified;
    else if (fresh->size != identity_.size) reason = SnapshotFailureReason::candidate_size;
    else if (fresh->usn != identity_.usn) reason = SnapshotFailureReason::candidate_usn;
    else if (fresh->placeholder != identity_.placeholder) reason = SnapshotFailureReason::candidate_class;
    if (!reason) return *fresh;
    if (observer_) {
      observer_->observe(SnapshotEvent{SnapshotStepEvent{SnapshotStage::revalidate, SnapshotFailureCategory::superseded,
                                                         reason}});
    }
    return std::unexpected(SourceRecheckFailure{IdentityFailure::mismatch, *reason});
  }

  int rechecks() const { return rechecks_; }
  // Called at the start of every re-check with its number, from 1.
  std::function<void(int)> on_recheck;

 private:
  HeldSource(RootAnchor root, OwnedHandle handle, std::string name)
      : root_(std::move(root)), handle_(std::move(handle)), name_(std::move(name)) {}

  std::expected<FileIdentity, IdentityFailure> read_identity() const {
    auto identity = query_file_identity_default(handle_.get(), true, true, root_.handle.get());
    if (!identity) return identity;
    identity->stable_parent_key = root_.key;
    identity->stable_parent_created = root_.created;
    identity->stable_parent_is_directory = false;
    return identity;
  }

  RootAnchor root_;
  OwnedHandle handle_;
  std::string name_;
  FileIdentity identity_;
  std::shared_ptr<SnapshotHook> observer_;
  int rechecks_ = 0;
};

// The expectation an upload planned for exactly this identity.
inline UploadSourceExpectation expectation_for(const FileIdentity& identity, std::string upload_id = "upload-1") {
  UploadSourceExpectation expectation;
  expectation.facts = *stable_snapshot_binding_facts(identity);
  expectation.generation = 1;
  expectation.identity_generation = 1;
  expectation.content_check = true;
  expectation.upload_id = std::move(upload_id);
  return expectation;
}

}  // namespace velmora::windows::test
