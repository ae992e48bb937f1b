#include "connection/sync_root_connection.h"

#include <atomic>
#include <variant>

#include "raw/cloud_filter_table.h"
#include "wide_text.h"

namespace velmora::windows {

namespace {

std::atomic<std::uint64_t> connection_sequence{0};

// The provider host names a connection by a cookie that cannot be mistaken
// for its small sequence number; the scrambling can be undone.
std::uint64_t cookie_of(std::uint64_t sequence) {
  constexpr std::uint64_t mask = 0x6a09e667f3bcc908ULL;
  return ((sequence << 29) | (sequence >> 35)) ^ mask;
}

ConnectionValue connection_value_of(std::uint64_t sequence, std::uint64_t cookie) {
  ConnectionValue value{};
  for (std::size_t i = 0; i < 8; ++i) {
    value[i] = static_cast<std::uint8_t>(sequence >> (8 * i));
    value[8 + i] = static_cast<std::uint8_t>(cookie >> (8 * i));
  }
  return value;
}

}  // namespace

std::expected<std::unique_ptr<SyncRootConnection>, std::uint8_t> SyncRootConnection::connect(
    ConnectionOptions options) {
  if (options.generation == 0) return std::unexpected(connect_code::stale_generation);
  const CloudFilterTable* table = cloud_filter_table();
  if (table == nullptr) return std::unexpected(connect_code::platform_unavailable);
  const auto root_text = utf8_from_utf16(options.root_path);
  if (!root_text) return std::unexpected(connect_code::root_path);
  auto components = root_path_components(*root_text);
  if (!components) return std::unexpected(connect_code::root_path);

  std::unique_ptr<SyncRootConnection> connection(new SyncRootConnection());
  connection->generation_ = options.generation;
  do {
    connection->sequence_number_ = connection_sequence.fetch_add(1) + 1;
  } while (connection->sequence_number_ == 0);
  connection->cookie_ = cookie_of(connection->sequence_number_);
  connection->lanes_ =
      std::make_shared<CallbackLanes>(CallbackRegistry::priority_capacity, CallbackRegistry::lower_capacity);
  connection->lanes_->preoperation = options.preoperation;
  if (!options.port) options.port = windows_callback_completion_port();
  if (!options.clock) options.clock = steady_monotonic_clock();
  connection->ingress_ =
      CallbackIngress::create(connection->lanes_, std::move(options.port), options.generation, std::move(options.clock));
  connection->registrations_ = std::make_shared<PreoperationRegistrations>();
  connection->context_ = std::make_unique<CallbackContext>();
  connection->context_->ingress = connection->ingress_;
  connection->context_->root_components = std::move(components);
  connection->context_->identity_cell = std::make_shared<ConnectionIdentityCell>();

  // The platform may call back as soon as the connection exists, before
  // CfConnectSyncRoot returns: the identity cell is complete before the call,
  // so a delete of this process raised in between already finds it. Nothing
  // in it needs the connection key.
  auto& cell = *connection->context_->identity_cell;
  cell.generation = options.generation;
  cell.registrations = connection->registrations_;
  cell.connection_value = connection_value_of(connection->sequence_number_, connection->cookie_);
  cell.set = true;

  const auto callbacks = platform_callback_table();
  const std::u16string path = options.root_path;
  win::CF_CONNECTION_KEY key{};
  const win::HRESULT result =
      table->CfConnectSyncRoot(path.c_str(), callbacks.data(), connection->context_.get(),
                               win::CF_CONNECT_FLAG_REQUIRE_PROCESS_INFO | win::CF_CONNECT_FLAG_REQUIRE_FULL_FILE_PATH,
                               &key);
  if (win::FAILED(result)) {
    cell.set = false;
    connection->registrations_->close();
    connection->ingress_->close();
    return std::unexpected(connect_code::connect_failed);
  }
  connection->connection_key_ = key.Internal;
  connection->connected_ = true;
  return connection;
}

std::uint8_t SyncRootConnection::disconnect() {
  if (!connected_) return ingress_code::done;
  const bool settled = drain_callbacks();
  // The platform connection ends even when a reply could not be sent within
  // the drain limit: ending it fails the platform's waiting readers, where
  // keeping it would leave them blocked until the platform gives up.
  if (!end_platform_connection()) return connect_code::connect_failed;
  return settled ? ingress_code::done : connect_code::busy;
}

bool SyncRootConnection::drain_callbacks() {
  registrations_->close();
  return ingress_->drain_for_release();
}

bool SyncRootConnection::end_platform_connection() {
  if (!connected_) return true;
  const CloudFilterTable* table = cloud_filter_table();
  win::CF_CONNECTION_KEY key{};
  key.Internal = connection_key_;
  if (table == nullptr || win::FAILED(table->CfDisconnectSyncRoot(key))) return false;
  connected_ = false;
  return true;
}

bool SyncRootConnection::is_request_pending(std::uint64_t cookie, std::uint64_t sequence) {
  if (cookie != cookie_) return false;
  const std::lock_guard registry(lanes_->registry_lock);
  return lanes_->registry.holds(sequence);
}

CodeDetail SyncRootConnection::admit_delete_undo(std::uint64_t cookie, const CallbackRequest& request) {
  constexpr CodeDetail refused{ingress_code::refused, 0};
  if (cookie != cookie_ || request.kind != CallbackKind::delete_item) return refused;
  const auto* target = std::get_if<DeleteData>(&request.target);
  const std::uint32_t flags = request.callback_flags;
  if (target == nullptr || (flags != win::CF_CALLBACK_DELETE_FLAG_IS_UNDELETE &&
                            flags != (win::CF_CALLBACK_DELETE_FLAG_IS_UNDELETE | win::CF_CALLBACK_DELETE_FLAG_IS_DIRECTORY)))
    return refused;
  if (((flags & win::CF_CALLBACK_DELETE_FLAG_IS_DIRECTORY) != 0) != target->is_directory) return refused;
  if (request.own_process || !request.file_id || *request.file_id == 0) return refused;
  return ingress_->accept_delete_mapped(request.sequence);
}

ConnectionValue SyncRootConnection::connection_value() const { return connection_value_of(sequence_number_, cookie_); }

SyncRootConnection::~SyncRootConnection() {
  if (connected_) disconnect();
}

}  // namespace velmora::windows
