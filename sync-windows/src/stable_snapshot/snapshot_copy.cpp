#include "stable_snapshot/snapshot_copy.h"

#include <algorithm>
#include <optional>
#include <span>
#include <vector>

#include "scanner_identity/opened_source.h"
#include "stable_snapshot/oplock_owner.h"
#include "stable_snapshot/protected_source.h"
#include "stable_snapshot/snapshot_binding.h"
#include "store/db/store_compare.h"

namespace velmora::windows {

namespace {

using snapshot_byte::access_unavailable;
using snapshot_byte::cancelled;
using snapshot_byte::superseded;
// A pending read is waited for in slices this long, so a break or a cancel
// is noticed within one slice.
constexpr win::DWORD wait_slice_ms = 20;

void emit(SnapshotHook& hook, SnapshotStage stage, std::uint8_t category = snapshot_go_on) {
  std::optional<SnapshotFailureCategory> c;
  if (category != snapshot_go_on) c = static_cast<SnapshotFailureCategory>(category);
  hook.observe(SnapshotEvent{SnapshotStepEvent{stage, c, std::nullopt}});
}

// Whether an identity still is the one the snapshot was bound to, under the
// binding's root and path.
bool bound(const SnapshotSource& source, const FileIdentity& identity, const SnapshotCopyBinding& binding,
           std::string_view path) {
  if (source.source_root_key() != binding.root_key) return false;
  const auto facts = stable_snapshot_binding_facts(identity);
  return facts && core::identity_facts_equal(binding.facts, binding.relative_path, *facts, path);
}

// One run over an opened source. The guard is declared after the source so
// that it is released (request cancelled, thread joined) first.
class SnapshotRun {
 public:
  SnapshotRun(std::unique_ptr<SnapshotSource> source, const SnapshotCopyBinding& binding, std::string_view path,
              std::shared_ptr<SnapshotHook> hook, const SnapshotCancellation* cancel)
      : source_(std::move(source)), binding_(binding), path_(path), hook_(std::move(hook)), cancel_(cancel) {}

  // Reads the source through; `write` gets every chunk (nothing for a
  // digest-only run). 255 when every byte up to the recorded size was read.
  template <class Write>
  std::uint8_t run(Write&& write) {
    if (is_cancelled()) return fail(cancelled);
    if (!bound(*source_, source_->source_identity(), binding_, path_)) {
      emit(*hook_, SnapshotStage::open, superseded);
      return superseded;
    }
    source_->set_failure_observer(hook_);
    auto guard = spawn_oplock_owner(source_->source_handle(), hook_);
    if (!guard) return static_cast<std::uint8_t>(guard.error());
    guard_.emplace(std::move(*guard));
    limit_ = static_cast<std::uint64_t>(source_->source_identity().size);
    buffer_.assign(snapshot_read_capacity, 0);
    for (;;) {
      if (is_cancelled()) return fail(cancelled);
      if (const std::uint8_t proven = poll_and_prove(); proven != snapshot_go_on) return fail(proven);
      auto read = read_next();
      if (!read) return fail(read.error());
      if (*read == 0) break;
      if (const std::uint8_t kept = keep(*read, write); kept != snapshot_go_on) return fail(kept);
    }
    if (count_ != limit_) return fail(superseded);
    if (const std::uint8_t proven = poll_and_prove(); proven != snapshot_go_on) return fail(proven);
    sha256_result_ = sha256_.finish();
    md5_result_ = md5_.finish();
    buffer_ = {};
    emit(*hook_, SnapshotStage::hash);
    release();
    return snapshot_go_on;
  }

  std::uint64_t count() const { return count_; }
  const core::Digest32& sha256() const { return sha256_result_; }
  const core::Digest16& md5() const { return md5_result_; }
  SnapshotHook& hook() { return *hook_; }

 private:
  bool is_cancelled() const { return cancel_ != nullptr && cancel_->cancelled(); }

  std::uint8_t fail(std::uint8_t category) {
    buffer_ = {};
    emit(*hook_, SnapshotStage::revalidate, category);
    release();
    return category;
  }

  void release() {
    guard_.reset();
    source_.reset();
  }

  std::uint8_t poll() { return guard_->poll_break(); }

  std::uint8_t poll_and_prove() {
    if (const std::uint8_t polled = poll(); polled != snapshot_go_on) return polled;
    auto fresh = source_->revalidate_reporting();
    if (!fresh || !bound(*source_, *fresh, binding_, path_)) return superseded;
    return snapshot_go_on;
  }

  // The byte count of the next read, 0 at the end of the file.
  std::expected<std::uint32_t, std::uint8_t> read_next() {
    auto slot = ReadSlot::open(source_->source_handle(), count_);
    if (!slot) return std::unexpected(access_unavailable);
    if (const std::uint8_t polled = poll(); polled != snapshot_go_on) return std::unexpected(polled);
    const win::BOOL started = win::ReadFile(source_->source_handle(), buffer_.data(), snapshot_read_capacity, nullptr,
                                            slot->overlapped());
    if (!started) {
      const win::DWORD error = win::GetLastError();
      if (error == win::ERROR_HANDLE_EOF) return 0u;
      if (error != win::ERROR_IO_PENDING) return std::unexpected(access_unavailable);
    }
    slot->set_pending(true);
    for (;;) {
      if (const std::uint8_t polled = poll(); polled != snapshot_go_on) return std::unexpected(polled);
      if (is_cancelled()) return std::unexpected(cancelled);
      const win::DWORD waited = win::WaitForSingleObject(slot->event(), wait_slice_ms);
      if (waited == win::WAIT_OBJECT_0) break;
      if (waited != win::WAIT_TIMEOUT) return std::unexpected(access_unavailable);
    }
    win::DWORD bytes = 0;
    const win::BOOL done = win::GetOverlappedResult(source_->source_handle(), slot->overlapped(), &bytes, win::FALSE);
    slot->set_pending(false);
    if (!done) {
      if (win::GetLastError() == win::ERROR_HANDLE_EOF) return 0u;
      return std::unexpected(access_unavailable);
    }
    return bytes;
  }

  template <class Write>
  std::uint8_t keep(std::uint32_t bytes, Write& write) {
    if (const std::uint8_t polled = poll(); polled != snapshot_go_on) return polled;
    std::uint64_t next = 0;
    if (bytes > buffer_.size() || __builtin_add_overflow(count_, bytes, &next) || next > limit_) return superseded;
    count_ = next;
    const std::span<const std::uint8_t> chunk(buffer_.data(), bytes);
    if (const std::uint8_t written = write(chunk); written != snapshot_go_on) return written;
    if (is_cancelled()) return cancelled;
    if (const std::uint8_t polled = poll(); polled != snapshot_go_on) return polled;
    sha256_.update(chunk);
    md5_.update(chunk);
    return snapshot_go_on;
  }

  std::unique_ptr<SnapshotSource> source_;
  const SnapshotCopyBinding& binding_;
  std::string_view path_;
  std::shared_ptr<SnapshotHook> hook_;
  const SnapshotCancellation* cancel_;
  std::optional<OplockGuard> guard_;
  std::vector<std::uint8_t> buffer_;
  core::Sha256 sha256_;
  core::Md5 md5_;
  core::Digest32 sha256_result_{};
  core::Digest16 md5_result_{};
  std::uint64_t count_ = 0;
  std::uint64_t limit_ = 0;
};

std::uint8_t copy_into(std::unique_ptr<SnapshotSource> source, const SnapshotCopyBinding& binding,
                       win::HANDLE destination, std::uint8_t& destination_failed, const SnapshotCancellation* cancel,
                       std::shared_ptr<SnapshotHook> hook) {
  if (!hook) hook = new_noop_hook();
  if (!binding.content_known) {
    emit(*hook, SnapshotStage::open, superseded);
    return superseded;
  }
  const std::string path(source->source_relative_path());
  SnapshotRun run(std::move(source), binding, path, hook, cancel);
  const std::uint8_t result = run.run([&](std::span<const std::uint8_t> chunk) -> std::uint8_t {
    win::DWORD written = 0;
    const auto length = static_cast<win::DWORD>(chunk.size());
    if (!win::WriteFile(destination, chunk.data(), length, &written, nullptr) || written != length) {
      destination_failed = access_unavailable;
      return access_unavailable;
    }
    return snapshot_go_on;
  });
  if (result != snapshot_go_on) return result;
  if (run.count() == binding.expected_size && run.sha256() == binding.expected_sha256 &&
      run.md5() == binding.expected_md5) {
    return snapshot_go_on;
  }
  emit(*hook, SnapshotStage::hash, superseded);
  return superseded;
}

std::uint8_t copy_from_root(const RootAnchor& root, const SnapshotCopyBinding& binding, win::HANDLE destination,
                            std::uint8_t& destination_failed, const SnapshotCancellation* cancel,
                            std::shared_ptr<SnapshotHook> hook) {
  if (!hook) hook = new_noop_hook();
  if (!binding.content_known) {
    emit(*hook, SnapshotStage::open, superseded);
    return superseded;
  }
  if (cancel != nullptr && cancel->cancelled()) {
    emit(*hook, SnapshotStage::cancel, cancelled);
    return cancelled;
  }
  auto opened = open_source_for_read(root, binding.relative_path);
  if (!opened) {
    const IdentityFailure failure = opened.error();
    const std::uint8_t category =
        failure == IdentityFailure::access_denied || failure == IdentityFailure::unsupported ? access_unavailable
                                                                                             : superseded;
    emit(*hook, SnapshotStage::open, category);
    return category;
  }
  return copy_into(std::make_unique<OpenedSource>(std::move(*opened)), binding, destination, destination_failed,
                   cancel, std::move(hook));
}

bool on_volume_of(const core::PlatformKey& key, const core::PlatformKey& other) {
  return std::equal(key.view().begin() + 8, key.view().begin() + 16, other.view().begin() + 8);
}

void put_big_endian(std::span<std::uint8_t> out, std::uint64_t value) {
  for (std::size_t i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(value >> (56 - 8 * i));
}

}  // namespace

std::optional<core::DestinationObservation> bind_file_and_parent_keys(
    const SnapshotCopyBinding& binding, const core::PlatformKey& entry, std::int64_t entry_created,
    const core::PlatformKey& parent, std::int64_t parent_created, std::uint64_t size, const core::Digest32& sha256,
    const core::Digest16& md5) {
  const core::PlatformKey& source = binding.facts.key;
  if (core::check_platform_key(entry.view()) != core::PlatformKeyKind::file ||
      core::check_platform_key(parent.view()) != core::PlatformKeyKind::folder || entry_created == 0 ||
      parent_created == 0 || entry == source || !on_volume_of(entry, source) || !on_volume_of(parent, source) ||
      size != binding.expected_size || sha256 != binding.expected_sha256 || md5 != binding.expected_md5)
    return std::nullopt;
  core::DestinationObservation bound;
  auto out = std::span<std::uint8_t>(bound.bytes);
  std::copy(entry.view().begin(), entry.view().end(), out.begin());
  std::copy(parent.view().begin(), parent.view().end(), out.begin() + 32);
  std::copy(sha256.begin(), sha256.end(), out.begin() + 64);
  std::copy(md5.begin(), md5.end(), out.begin() + 96);
  put_big_endian(out.subspan(112, 8), static_cast<std::uint64_t>(entry_created));
  put_big_endian(out.subspan(120, 8), static_cast<std::uint64_t>(parent_created));
  put_big_endian(out.subspan(128, 8), size);
  return bound;
}

std::uint8_t copy_stable_snapshot(const RootAnchor& root, const SnapshotCopyBinding& binding, win::HANDLE destination,
                                  std::uint8_t& destination_failed, std::shared_ptr<SnapshotHook> hook) {
  return copy_from_root(root, binding, destination, destination_failed, nullptr, std::move(hook));
}

std::uint8_t copy_stable_snapshot_cancellable(const RootAnchor& root, const SnapshotCopyBinding& binding,
                                              win::HANDLE destination, std::uint8_t& destination_failed,
                                              const SnapshotCancellation& cancel, std::shared_ptr<SnapshotHook> hook) {
  return copy_from_root(root, binding, destination, destination_failed, &cancel, std::move(hook));
}

std::uint8_t copy_stable_snapshot(std::unique_ptr<SnapshotSource> source, const SnapshotCopyBinding& binding,
                                  win::HANDLE destination, std::uint8_t& destination_failed,
                                  std::shared_ptr<SnapshotHook> hook) {
  return copy_into(std::move(source), binding, destination, destination_failed, nullptr, std::move(hook));
}

std::uint8_t copy_stable_snapshot_cancellable(std::unique_ptr<SnapshotSource> source,
                                              const SnapshotCopyBinding& binding, win::HANDLE destination,
                                              std::uint8_t& destination_failed, const SnapshotCancellation& cancel,
                                              std::shared_ptr<SnapshotHook> hook) {
  return copy_into(std::move(source), binding, destination, destination_failed, &cancel, std::move(hook));
}

std::expected<ContentSnapshot, SnapshotFailureCategory> digest_stable_snapshot(
    std::unique_ptr<SnapshotSource> source, const SnapshotCopyBinding& binding, std::string_view relative_path,
    const SnapshotCancellation& cancel, std::shared_ptr<SnapshotHook> hook) {
  if (!hook) hook = new_noop_hook();
  if (cancel.cancelled()) {
    emit(*hook, SnapshotStage::cancel, cancelled);
    return std::unexpected(SnapshotFailureCategory::cancelled);
  }
  SnapshotRun run(std::move(source), binding, relative_path, hook, &cancel);
  const std::uint8_t result = run.run([](std::span<const std::uint8_t>) { return snapshot_go_on; });
  if (result != snapshot_go_on) return std::unexpected(static_cast<SnapshotFailureCategory>(result));
  if (run.count() != binding.expected_size) return std::unexpected(SnapshotFailureCategory::superseded);
  return ContentSnapshot{run.count(), run.sha256(), run.md5()};
}

}  // namespace velmora::windows
