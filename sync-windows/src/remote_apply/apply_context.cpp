#include "remote_apply/apply_context.h"

#include <algorithm>
#include <limits>
#include <vector>

#include "raw/api/files.h"

namespace velmora::windows {

namespace {

bool read_at(CachedContentFile& file, std::uint64_t offset, std::span<std::uint8_t> out) {
  std::lock_guard lock(file.read_mutex);
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
  win::LARGE_INTEGER distance{};
  distance.QuadPart = static_cast<std::int64_t>(offset);
  if (win::SetFilePointerEx(file.handle.get(), distance, nullptr, win::FILE_BEGIN) == win::FALSE) return false;
  std::size_t done = 0;
  while (done < out.size()) {
    win::DWORD got = 0;
    if (win::ReadFile(file.handle.get(), out.data() + done, static_cast<win::DWORD>(out.size() - done), &got,
                      nullptr) == win::FALSE ||
        got == 0)
      return false;
    done += got;
  }
  return true;
}

}  // namespace

std::shared_ptr<ApplyConnectionContext> new_apply_connection_context(std::u16string root,
                                                                     std::shared_ptr<ActivityGate> gate,
                                                                     std::shared_ptr<CallbackCompletionPort> port,
                                                                     std::uint64_t connection_generation,
                                                                     std::shared_ptr<CallbackIngress> ingress) {
  auto context = std::make_shared<ApplyConnectionContext>();
  context->root = std::move(root);
  context->gate = std::move(gate);
  context->port = std::move(port);
  context->content_cache = std::make_shared<ContentCacheHolder>();
  context->connection_generation = connection_generation;
  context->ingress = std::move(ingress);
  return context;
}

std::expected<ContentCacheLease, RemoteApplyFailure> install_cached_content(
    const std::shared_ptr<ContentCacheHolder>& holder, std::uint64_t connection_generation,
    const PlaceholderLinkIdentity& identity, std::uint64_t placeholder_generation, SealedCacheFile sealed,
    OwnedHandle read_handle) {
  // A refused install drops both: the handle closes, then the file goes.
  auto file = std::make_shared<CachedContentFile>(std::move(sealed), std::move(read_handle));
  std::uint64_t stamp = holder->next_stamp.load();
  do {
    if (stamp == std::numeric_limits<std::uint64_t>::max()) return std::unexpected(RemoteApplyFailure::unavailable);
  } while (!holder->next_stamp.compare_exchange_weak(stamp, stamp + 1));
  ++stamp;
  std::lock_guard lock(holder->mutex);
  if (holder->file) return std::unexpected(RemoteApplyFailure::unavailable);
  holder->file = std::move(file);
  holder->stamp = stamp;
  holder->connection_generation = connection_generation;
  holder->identity = identity;
  holder->placeholder_generation = placeholder_generation;
  return ContentCacheLease(holder, stamp);
}

void retire_cached_content(ContentCacheLease& lease) {
  if (!lease.holder() || lease.stamp() == 0) return;
  std::shared_ptr<CachedContentFile> released;
  {
    std::lock_guard lock(lease.holder()->mutex);
    if (lease.holder()->file && lease.holder()->stamp == lease.stamp()) released = std::move(lease.holder()->file);
  }
  // The last reference (perhaps a fetch still reading) closes and removes it.
}

ContentCacheLease::~ContentCacheLease() { retire_cached_content(*this); }

std::expected<void, RemoteApplyFailure> keep_cached_content(const ContentCacheLease& lease) {
  if (!lease.holder()) return std::unexpected(RemoteApplyFailure::unavailable);
  std::lock_guard lock(lease.holder()->mutex);
  if (!lease.holder()->file || lease.holder()->stamp != lease.stamp())
    return std::unexpected(RemoteApplyFailure::unavailable);
  lease.holder()->file->sealed.keep();
  return {};
}

std::optional<CachedContentMatch> find_cached_content(ContentCacheHolder& holder, std::uint64_t connection_generation,
                                                      const CallbackRequest& request) {
  const auto blob = core::parse_placeholder_identity_blob(request.file_identity);
  if (!blob || !request.required_range || request.required_range->offset < 0 ||
      request.required_range->end <= request.required_range->offset)
    return std::nullopt;
  std::lock_guard lock(holder.mutex);
  if (!holder.file) return std::nullopt;
  const auto end = static_cast<std::uint64_t>(request.required_range->end);
  const auto token = blob->link_token.bytes();
  if (holder.connection_generation != connection_generation ||
      !std::equal(token.begin(), token.end(), holder.identity.begin()) ||
      blob->identity_generation != holder.placeholder_generation || holder.file->sealed.content_length() < end)
    return std::nullopt;
  return CachedContentMatch{holder.file, *request.required_range, holder.file->sealed.content_length()};
}

bool can_serve_fetch_from_cache(ApplyConnectionContext& context, const CallbackRequest& request) {
  return request.kind == CallbackKind::fetch_data &&
         find_cached_content(*context.content_cache, context.connection_generation, request).has_value();
}

FetchServeAnswer serve_fetch_from_cache(ApplyConnectionContext& context, const CallbackRequest& request,
                                        std::uint64_t caller_generation, CallbackIngress& ingress) {
  if (request.kind != CallbackKind::fetch_data || caller_generation != context.connection_generation)
    return {FetchServeAnswer::not_served, 0};
  auto match = find_cached_content(*context.content_cache, context.connection_generation, request);
  if (!match) return {FetchServeAnswer::not_served, 0};
  const auto length = static_cast<std::int64_t>(match->content_length);
  std::uint64_t position = static_cast<std::uint64_t>(match->required.offset);
  const auto end = static_cast<std::uint64_t>(match->required.end);
  while (position < end) {
    const std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(end - position, cache_chunk_bytes));
    std::vector<std::uint8_t> buffer(chunk, 0);
    const std::uint64_t available = match->content_length > position ? match->content_length - position : 0;
    const std::size_t to_read = static_cast<std::size_t>(std::min<std::uint64_t>(chunk, available));
    if (to_read > 0) {
      if (position > std::numeric_limits<std::uint64_t>::max() - cache_header_bytes)
        return {FetchServeAnswer::status, ingress_code::refused};
      if (!read_at(*match->file, position + cache_header_bytes, std::span(buffer.data(), to_read)))
        return {FetchServeAnswer::status, ingress_code::refused};
    }
    // Never more than the cache holds: a shortfall is the fetch's to settle.
    if (to_read < chunk) return {FetchServeAnswer::status, ingress_code::empty_range};
    const std::uint8_t sent =
        ingress.transfer_data_detailed(request.sequence, static_cast<std::int64_t>(position), length, std::move(buffer));
    if (sent != ingress_code::done) return {FetchServeAnswer::status, sent};
    position += to_read;
  }
  // The whole range is on its way: the fetch is answered with nothing more to send.
  const Outcome queued = ingress.submit_outcome({outcome::refusal, 0}, request.sequence);
  if (queued.kind == outcome::refusal) return {FetchServeAnswer::served, 0};
  return {FetchServeAnswer::status, queued.kind == ingress_code::not_accepting ? queued.detail : ingress_code::refused};
}

std::expected<std::shared_ptr<NotificationExpectation>, RemoteApplyFailure> expect_notification(
    ApplyConnectionContext& context, const PlaceholderLinkIdentity& identity, std::uint64_t target_generation,
    std::optional<std::string> target) {
  std::lock_guard lock(context.expectation_mutex);
  if (!context.expectation_slot.expired()) return std::unexpected(RemoteApplyFailure::unavailable);
  auto expectation = std::make_shared<NotificationExpectation>();
  expectation->identity = identity;
  expectation->target = std::move(target);
  expectation->target_generation = target_generation;
  context.expectation_slot = expectation;
  return expectation;
}

void set_expectation_outcome(NotificationExpectation& expectation, bool accepted) {
  std::lock_guard lock(expectation.mutex);
  expectation.outcome = accepted ? NotificationExpectation::accepted : NotificationExpectation::refused;
}

ExpectedAnswer accept_expected_dehydrate(std::optional<PendingDehydrateAcknowledgement>& pending,
                                         const CallbackRequest& request, CallbackIngress& ingress) {
  const auto taken = std::exchange(pending, std::nullopt);
  if (!taken || request.kind != CallbackKind::dehydrate || taken->connection_generation != ingress.generation())
    return {};
  const auto blob = core::parse_placeholder_identity_blob(request.file_identity);
  if (!blob) return {true, 3};
  const auto token = blob->link_token.bytes();
  if (!std::equal(token.begin(), token.end(), taken->identity.begin()) ||
      blob->identity_generation != taken->placeholder_generation)
    return {};
  const Outcome sent = ingress.submit_outcome({outcome::acknowledge_dehydrate, 0}, request.sequence);
  if (sent.kind == outcome::acknowledge_dehydrate) return {true, ingress_code::done};
  return {true, sent.kind == ingress_code::not_accepting ? sent.detail : ingress_code::refused};
}

}  // namespace velmora::windows
