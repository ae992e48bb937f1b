#pragma once

// A file held open under the sync root for a stable snapshot: the real
// opened source, with a hook at the start of every re-check where a test can
// change the file at an exact step of a run.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "model/digest.h"
#include "scanner_identity/opened_source.h"
#include "stable_snapshot/snapshot_binding.h"
#include "stable_snapshot/snapshot_copy.h"
#include "stable_snapshot/snapshot_source.h"

namespace velmora::windows::test {

class HeldSource final : public SnapshotSource {
 public:
  // `root` and `name` as "C:\Sync" and "file.bin".
  static std::unique_ptr<HeldSource> open(const std::string& root, const std::string& name) {
    auto anchor = open_root_anchor(root);
    if (!anchor) return nullptr;
    auto source = open_source_for_read(*anchor, name);
    if (!source) return nullptr;
    return std::unique_ptr<HeldSource>(new HeldSource(std::move(*source)));
  }

  win::HANDLE source_handle() const override { return source_.source_handle(); }
  const FileIdentity& source_identity() const override { return source_.source_identity(); }
  const core::PlatformKey& source_root_key() const override { return source_.source_root_key(); }
  std::string_view source_relative_path() const override { return source_.source_relative_path(); }
  void set_failure_observer(std::shared_ptr<SnapshotHook> observer) override {
    source_.set_failure_observer(std::move(observer));
  }

  std::expected<FileIdentity, SourceRecheckFailure> revalidate_reporting() override {
    ++rechecks_;
    if (on_recheck) on_recheck(rechecks_);
    return source_.revalidate_reporting();
  }

  int rechecks() const { return rechecks_; }
  // Called at the start of every re-check with its number, from 1.
  std::function<void(int)> on_recheck;

 private:
  explicit HeldSource(OpenedSource source) : source_(std::move(source)) {}

  OpenedSource source_;
  int rechecks_ = 0;
};

// The binding the store would have recorded for a snapshot of `bytes` taken
// of the file at `relative` under `root` as it is now.
inline SnapshotCopyBinding snapshot_binding_of(const SnapshotSource& source, std::string_view bytes) {
  SnapshotCopyBinding binding;
  binding.content_known = true;
  binding.relative_path = std::string(source.source_relative_path());
  binding.root_key = source.source_root_key();
  binding.facts = stable_snapshot_binding_facts(source.source_identity()).value_or(core::SnapshotBindingFacts{});
  binding.expected_size = bytes.size();
  binding.expected_sha256 = core::sha256(bytes);
  binding.expected_md5 = core::md5(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  return binding;
}

inline std::optional<SnapshotCopyBinding> snapshot_binding_of(const std::string& root, const std::string& relative,
                                                              std::string_view bytes) {
  auto source = HeldSource::open(root, relative);
  if (!source) return std::nullopt;
  return snapshot_binding_of(*source, bytes);
}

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
