#include "connection/connection_slot.h"

#include "broken_invariant.h"
#include "path_text.h"
#include "shell_registration/provider_identity.h"
#include "wide_text.h"

namespace velmora::windows {

namespace {

bool is_absolute(std::u16string_view path) {
  if (path.starts_with(u"\\\\")) return path.size() > 2;
  return path.size() >= 3 && is_ascii_letter(path[0]) && path[1] == u':' && path[2] == u'\\';
}

std::vector<std::u16string> components_of(std::u16string_view path) {
  std::vector<std::u16string> pieces = split_at_backslashes(path);
  while (pieces.size() > 1 && pieces.back().empty()) pieces.pop_back();
  return pieces;
}

bool binding_holds(const ConnectRootBinding& binding) {
  return root_binding_holds(&binding.root, binding.ancestors, binding.path);
}

// A handle bound to the connection's own registrations, so it can settle
// the deletes this process registered.
CallbackIngressHandle handle_of(const ActiveConnection& active) {
  return CallbackIngressHandle(active.callbacks->ingress().shared_from_this(),
                               RegistryBinding{active.apply->registrations, active.apply->connection_value,
                                               active.generation});
}

}  // namespace

void OperationGate::open() {
  std::lock_guard lock(mutex_);
  accepting_ = true;
}

void OperationGate::close() {
  std::lock_guard lock(mutex_);
  accepting_ = false;
}

std::uint8_t OperationGate::enter() {
  std::lock_guard lock(mutex_);
  if (!accepting_) return gate_code::not_accepting;
  if (busy_) return gate_code::busy;
  busy_ = true;
  return gate_code::entered;
}

void OperationGate::leave() {
  {
    std::lock_guard lock(mutex_);
    busy_ = false;
  }
  idle_.notify_all();
}

void OperationGate::wait_until_idle() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [&] { return !busy_; });
}

bool OperationGate::accepting() const {
  std::lock_guard lock(mutex_);
  return accepting_;
}

std::shared_ptr<ConnectionSlot> ConnectionSlot::create(std::shared_ptr<SyncRootPort> port,
                                                       std::shared_ptr<ParentResolverFactory> resolvers) {
  std::shared_ptr<ConnectionSlot> slot(new ConnectionSlot());
  slot->port_ = port ? std::move(port) : new_windows_sync_root_port();
  slot->resolvers_ = resolvers ? std::move(resolvers) : windows_parent_resolver_factory();
  return slot;
}

std::uint64_t ConnectionSlot::take_attempt() {
  const std::uint64_t attempt = next_attempt_;
  next_attempt_ = next_attempt_ == UINT64_MAX ? 1 : next_attempt_ + 1;
  return attempt;
}

std::uint8_t ConnectionSlot::configure_root_path(std::u16string_view path) {
  if (!is_absolute(path)) return slot_code::build_failed;
  std::lock_guard lock(mutex_);
  if (state_ != SlotState::Idle || pending_ || active_) return slot_code::busy;
  if (!root_path_) {
    root_path_ = std::u16string(path);
    return slot_code::done;
  }
  return components_of(*root_path_) == components_of(path) ? slot_code::done : slot_code::busy;
}

std::pair<SlotState, std::uint64_t> ConnectionSlot::state_and_generation() const {
  std::lock_guard lock(mutex_);
  return {state_, generation_};
}

std::shared_ptr<ActiveConnection> ConnectionSlot::connection_for(std::uint64_t generation) const {
  std::lock_guard lock(mutex_);
  if (state_ != SlotState::Connected || generation_ != generation) return nullptr;
  return active_;
}

std::expected<std::shared_ptr<ApplyConnectionContext>, std::uint8_t> ConnectionSlot::acquire_for_generation(
    std::uint64_t generation) const {
  std::lock_guard lock(mutex_);
  if (!active_ || active_->generation != generation) return std::unexpected(slot_code::not_connected);
  return active_->apply;
}

std::optional<RootConnectionFacts> ConnectionSlot::snapshot_for_generation(std::uint64_t generation) const {
  std::lock_guard lock(mutex_);
  if (state_ != SlotState::Connected || generation_ != generation || pending_ || !active_ ||
      active_->generation != generation)
    return std::nullopt;
  return active_->facts;
}

std::optional<CallbackIngressHandle> ConnectionSlot::ingress_handle(std::uint64_t generation) const {
  std::lock_guard lock(mutex_);
  if (state_ != SlotState::Connected || generation_ != generation || !active_ || active_->generation != generation)
    return std::nullopt;
  return handle_of(*active_);
}

std::expected<ConnectionSlot::GateEntry, std::uint8_t> ConnectionSlot::enter_gate_a(std::uint64_t generation) const {
  std::shared_ptr<OperationGate> gate;
  std::shared_ptr<ParentResolver> resolver;
  {
    std::lock_guard lock(mutex_);
    if (pending_ && pending_->kind == ChangeKind::disconnecting)
      return std::unexpected(pending_->generation == generation ? gate_code::own_disconnect_pending
                                                                : gate_code::stale_generation);
    if (state_ == SlotState::Idle || pending_) return std::unexpected(gate_code::idle);
    if (state_ != SlotState::Connected || generation_ != generation || !active_ || active_->generation != generation)
      return std::unexpected(gate_code::stale_generation);
    gate = active_->gate_a;
    resolver = active_->resolver;
  }
  if (const std::uint8_t entered = gate->enter(); entered != gate_code::entered) return std::unexpected(entered);
  return GateEntry{GateGuard(std::move(gate)), std::move(resolver)};
}

std::expected<RestartedFetch, std::uint8_t> ConnectionSlot::restart_fetch(std::uint64_t generation,
                                                                          std::uint64_t sequence) const {
  // Beside the ingress's own restart answers.
  constexpr std::uint8_t no_current_connection = 4;
  std::shared_ptr<ActiveConnection> active;
  {
    std::lock_guard lock(mutex_);
    if (pending_ || state_ != SlotState::Connected || generation_ != generation || !active_ ||
        active_->generation != generation)
      return std::unexpected(no_current_connection);
    active = active_;
  }
  return active->callbacks->ingress().restart_fetch(sequence);
}

std::uint8_t ConnectionSlot::transfer_data(std::uint64_t generation, std::int64_t connection_key,
                                          std::int64_t transfer_key, std::int64_t request_key, std::int64_t offset,
                                          std::vector<std::uint8_t> data) const {
  constexpr std::uint8_t not_current = 5;
  std::shared_ptr<ActiveConnection> active;
  {
    std::lock_guard lock(mutex_);
    if (state_ != SlotState::Connected || generation_ != generation || !active_ || active_->generation != generation)
      return not_current;
    active = active_;
  }
  CallbackIngress& ingress = active->callbacks->ingress();
  const auto fetch = ingress.fetch_by_keys(connection_key, transfer_key, request_key);
  if (!fetch) return ingress_code::refused;
  return ingress.transfer_data(fetch->first, offset, fetch->second, std::move(data));
}

std::expected<void, std::uint8_t> ConnectionSlot::run_under_gate_a(
    std::uint64_t generation, const std::function<void(ParentResolver&)>& operation) const {
  auto entry = enter_gate_a(generation);
  if (!entry) return std::unexpected(entry.error());
  operation(*entry->resolver);
  return {};
}

std::optional<ProviderBundle> ConnectionSlot::bind_provider(std::uint64_t generation,
                                                            std::uint64_t connection_id) const {
  std::shared_ptr<ActiveConnection> active;
  {
    std::lock_guard lock(mutex_);
    if (state_ != SlotState::Connected || generation_ != generation || !active_ || active_->generation != generation)
      return std::nullopt;
    active = active_;
  }
  CallbackIngressHandle handle = handle_of(*active);
  if (!handle.ingress().accepting() || !active->activity->is_open() ||
      handle.downgrade().current_connection_id() != connection_id)
    return std::nullopt;
  return ProviderBundle{active->apply->registrations, active->activity, std::move(handle),
                        active->apply->connection_value, active->tag, generation, connection_id};
}

std::expected<void, std::uint8_t> ConnectionSlot::run_under_gate_b(
    std::uint64_t generation, const std::function<void(ParentResolver&)>& operation) const {
  std::shared_ptr<OperationGate> gate;
  std::shared_ptr<ParentResolver> resolver;
  {
    std::lock_guard lock(mutex_);
    if (state_ == SlotState::Idle && !pending_) return std::unexpected(gate_code::idle);
    if (pending_ || state_ != SlotState::Connected || generation_ != generation || !active_ ||
        active_->generation != generation)
      return std::unexpected(gate_code::stale_generation);
    gate = active_->gate_b;
    resolver = active_->resolver;
  }
  if (const std::uint8_t entered = gate->enter(); entered != gate_code::entered) return std::unexpected(entered);
  GateGuard guard(std::move(gate));
  operation(*resolver);
  return {};
}

std::expected<std::uint64_t, std::uint8_t> ConnectionSlot::connect(SyncRootConnectRequest request) {
  if (!enabled_) return std::unexpected(slot_code::not_enabled);
  if (!request.binding) return std::unexpected(slot_code::no_binding);
  if (request.root_path != request.root_path_again) return std::unexpected(slot_code::root_mismatch);
  if (!binding_holds(*request.binding)) return std::unexpected(slot_code::root_mismatch);
  if (!request.preoperation) return std::unexpected(slot_code::no_preoperation_flag);

  PendingChange change{ChangeKind::connecting, request.generation, 0};
  std::optional<std::u16string> configured;
  {
    std::lock_guard lock(mutex_);
    if (state_ != SlotState::Idle || pending_ || active_) return std::unexpected(slot_code::busy);
    change.attempt = take_attempt();
    pending_ = change;
    configured = root_path_;
  }
  auto built = build_connection(request, configured);
  std::unique_lock lock(mutex_);
  if (!built) {
    if (pending_ == change) pending_.reset();
    return std::unexpected(built.error());
  }
  if (pending_ != change) {
    lock.unlock();
    built->reset();  // ends its platform connection
    return std::unexpected(slot_code::not_connected);
  }
  (*built)->gate_a->open();
  (*built)->gate_b->open();
  pending_.reset();
  active_ = std::move(*built);
  state_ = SlotState::Connected;
  generation_ = request.generation;
  return request.generation;
}

std::expected<std::shared_ptr<ActiveConnection>, std::uint8_t> ConnectionSlot::build_connection(
    SyncRootConnectRequest& request, const std::optional<std::u16string>& configured_root) {
  const auto root_text = utf8_from_utf16(request.root_path);
  if (!root_text) return std::unexpected(slot_code::build_failed);
  if (!port_->query_platform_info()) return std::unexpected(slot_code::platform_unavailable);
  if (!port_->volume_is_ntfs(*root_text)) return std::unexpected(slot_code::not_ntfs);
  const ProviderIdentity identity = provider_identity();
  const auto ours = [&]() -> std::optional<std::uint8_t> {
    const auto state = port_->query_sync_root_info_at_path(*root_text, identity, request.tag);
    if (state == SyncRootRegistrationState::Ours) return std::nullopt;
    return state == SyncRootRegistrationState::Undetermined ? slot_code::undetermined : slot_code::root_mismatch;
  };
  if (const auto refused = ours()) return std::unexpected(*refused);
  if (!binding_holds(*request.binding)) return std::unexpected(slot_code::root_mismatch);
  // The shell registration stays even when a later step fails.
  if (!port_->register_shell_sync_root(*root_text, identity, request.tag))
    return std::unexpected(slot_code::shell_registration_failed);
  if (!binding_holds(*request.binding)) return std::unexpected(slot_code::root_mismatch);
  if (const auto refused = ours()) return std::unexpected(*refused);

  auto record = std::make_shared<ActiveConnection>();
  record->resolver = resolvers_->new_placeholder_parent_resolver(request.root_path, request.tag, request.generation);
  if (!record->resolver) return std::unexpected(slot_code::build_failed);
  record->activity = ActivityGate::create();

  // The facts every installed connection carries, read from the root's own handle.
  if (!binding_holds(*request.binding) || !request.binding->root.sync_root_identity)
    return std::unexpected(slot_code::root_mismatch);
  const auto facts = capture_root_connection_facts(request.binding->root, request.binding->root.handle.get(),
                                                   *request.binding->root.sync_root_identity);
  if (!facts) return std::unexpected(slot_code::root_mismatch);
  record->facts = *facts;

  ConnectionOptions options;
  options.root_path = request.root_path;
  options.generation = request.generation;
  options.preoperation = *request.preoperation;
  options.clock = request.clock;
  options.port = request.port;
  auto callbacks = SyncRootConnection::connect(std::move(options));
  if (!callbacks) return std::unexpected(slot_code::build_failed);
  record->callbacks = std::move(*callbacks);
  record->apply = new_apply_connection_context(configured_root.value_or(request.root_path), record->activity, nullptr,
                                               request.generation, record->callbacks->ingress().shared_from_this());
  record->apply->registrations = record->callbacks->shared_registrations();
  record->apply->connection_value = record->callbacks->connection_value();
  record->apply->parent_resolver = record->resolver;
  record->tag = request.tag;
  record->generation = request.generation;
  record->root_path = request.root_path;
  return record;
}

void ConnectionSlot::restore_connection(const PendingChange& change, SlotState tag,
                                        std::shared_ptr<ActiveConnection> record) {
  std::shared_ptr<ActiveConnection> replaced;
  std::lock_guard lock(mutex_);
  if (pending_ != change) return;  // `record` is released by the caller's unwinding
  pending_.reset();
  state_ = tag;
  generation_ = change.generation;
  replaced = std::exchange(active_, std::move(record));
}

std::expected<std::uint64_t, std::uint8_t> ConnectionSlot::disconnect(std::uint64_t generation) {
  PendingChange change{ChangeKind::disconnecting, generation, 0};
  std::shared_ptr<ActiveConnection> record;
  {
    std::lock_guard lock(mutex_);
    if (state_ != SlotState::Connected || generation_ != generation || pending_)
      return std::unexpected(slot_code::not_connected);
    change.attempt = take_attempt();
    if (!active_) broken_invariant("active state owns complete unit");
    active_->gate_a->close();
    active_->gate_b->close();
    pending_ = change;
    record = std::move(active_);
  }
  record->gate_a->wait_until_idle();
  record->gate_b->wait_until_idle();

  // Nothing may be running on the connection's behalf while it ends.
  if (!record->activity->close_if_idle() || !record->callbacks->drain_callbacks()) {
    restore_connection(change, SlotState::Connected, std::move(record));
    return std::unexpected(slot_code::not_drained);
  }
  if (!record->callbacks->end_platform_connection()) {
    restore_connection(change, SlotState::DisconnectRefused, std::move(record));
    return std::unexpected(slot_code::disconnect_refused);
  }
  std::lock_guard lock(mutex_);
  if (pending_ != change) return std::unexpected(slot_code::not_connected);
  pending_.reset();
  state_ = SlotState::Idle;
  return generation;
}

}  // namespace velmora::windows
