#include "callback_registry/preoperation_registrations.h"

#include <algorithm>
#include <atomic>

#include "broken_invariant.h"

namespace velmora::windows {

namespace {

std::atomic<std::uint64_t> registration_counter{1};

std::uint64_t next_registration_number() {
  for (;;) {
    const std::uint64_t value = registration_counter.fetch_add(1, std::memory_order_relaxed);
    if (value != 0) return value;
  }
}

bool same_facts(const FileServiceFacts& a, const FileServiceFacts& b, bool compare_identity) {
  return a.path == b.path && a.generation == b.generation && a.file_id == b.file_id && a.words == b.words &&
         a.connection == b.connection && (!compare_identity || a.identity == b.identity);
}

bool same_registration(const RemoteApplyRegistration& a, const RemoteApplyRegistration& b) {
  return a.item_identity == b.item_identity && a.target_name == b.target_name &&
         a.connection_value == b.connection_value && a.first_text == b.first_text &&
         a.second_text == b.second_text && a.words == b.words && a.expected_kind == b.expected_kind &&
         a.type == b.type;
}

}  // namespace

CallbackKind expected_callback_kind(RegistrationType type) noexcept {
  switch (type) {
    case RegistrationType::rename:
      return CallbackKind::rename;
    case RegistrationType::delete_item:
      return CallbackKind::delete_item;
    case RegistrationType::dehydrate:
      break;
  }
  return CallbackKind::dehydrate;
}

Outcome acknowledgement_for(RegistrationType type, CallbackKind expected_kind) {
  ensure(expected_kind == expected_callback_kind(type), "registrations accept only pre-operation callback kinds");
  switch (type) {
    case RegistrationType::rename:
      return {outcome::acknowledge_rename, 0};
    case RegistrationType::delete_item:
      return {outcome::acknowledge_delete, 0};
    case RegistrationType::dehydrate:
      break;
  }
  return {outcome::acknowledge_dehydrate, 0};
}

PreoperationRegistrations::PreoperationRegistrations(std::size_t capacity)
    : capacity_(std::min(capacity, max_capacity)) {}

std::expected<std::uint64_t, std::uint8_t> PreoperationRegistrations::register_file_service(RegistrationType type,
                                                                                          FileServiceFacts facts) {
  if (facts.path.empty() || facts.path.size() > 1024) return std::unexpected(registration_code::invalid);
  const std::lock_guard lock(mutex_);
  if (!has_room()) return std::unexpected(registration_code::refused);
  const std::uint64_t number = next_registration_number();
  file_service_.emplace(number, FileServiceEntry{type, std::move(facts)});
  return number;
}

std::expected<std::uint64_t, std::uint8_t> PreoperationRegistrations::register_remote_apply(
    RemoteApplyRegistration registration) {
  const auto fits = [](const std::string& t) { return !t.empty() && t.size() <= 1024; };
  if (!fits(registration.first_text) || !fits(registration.second_text))
    return std::unexpected(registration_code::invalid);
  const std::lock_guard lock(mutex_);
  if (!has_room()) return std::unexpected(registration_code::refused);
  const std::uint64_t number = next_registration_number();
  remote_apply_.emplace(number, RemoteApplyEntry{std::move(registration)});
  return number;
}

std::uint8_t PreoperationRegistrations::mark_matched_file_service(std::uint64_t number, RegistrationType type,
                                                                  const FileServiceFacts& facts) {
  const std::lock_guard lock(mutex_);
  const auto it = file_service_.find(number);
  if (it == file_service_.end()) return registration_code::unknown;
  FileServiceEntry& entry = it->second;
  if (entry.type != type || !same_facts(entry.facts, facts, entry.facts.identity.has_value()))
    return registration_code::invalid;
  entry.matched = true;
  return registration_code::done;
}

std::uint8_t PreoperationRegistrations::mark_matched_remote_apply(std::uint64_t number,
                                                                  const RemoteApplyRegistration& facts) {
  const std::lock_guard lock(mutex_);
  const auto it = remote_apply_.find(number);
  if (it == remote_apply_.end()) return registration_code::unknown;
  if (!same_registration(it->second.registration, facts)) return registration_code::invalid;
  it->second.matched = true;
  return registration_code::done;
}

std::vector<std::pair<std::uint64_t, RemoteApplyRegistration>> PreoperationRegistrations::remote_apply_for(
    const std::array<std::uint8_t, 32>& item_identity, RemoteApplyRegistrationType type) const {
  std::vector<std::pair<std::uint64_t, RemoteApplyRegistration>> found;
  const std::lock_guard lock(mutex_);
  for (const auto& [number, entry] : remote_apply_) {
    if (entry.registration.item_identity == item_identity && entry.registration.type == type)
      found.emplace_back(number, entry.registration);
  }
  return found;
}

bool PreoperationRegistrations::holds_remote_apply(std::uint64_t number) const {
  const std::lock_guard lock(mutex_);
  return remote_apply_.contains(number);
}

bool PreoperationRegistrations::take_remote_apply(std::uint64_t number) {
  const std::lock_guard lock(mutex_);
  return remote_apply_.erase(number) == 1;
}

bool PreoperationRegistrations::consume_own_delete(std::uint64_t generation, std::int64_t file_id,
                                                   const std::optional<core::PlaceholderIdentity>& identity,
                                                   const ConnectionValue& connection) {
  if (file_id == 0) return false;
  const std::lock_guard lock(mutex_);
  std::optional<std::uint64_t> found;
  for (const auto& [number, entry] : file_service_) {
    const FileServiceFacts& f = entry.facts;
    if (entry.type != RegistrationType::delete_item || f.generation != generation || f.file_id != file_id ||
        f.identity != identity || f.connection != connection)
      continue;
    if (found) return false;  // ambiguous: the application decides
    found = number;
  }
  if (!found) return false;
  ensure(file_service_.erase(*found) == 1, "exact registration was present while lock held");
  return true;
}

bool PreoperationRegistrations::take_exact_delete(const FileServiceFacts& facts) {
  if (facts.file_id == 0 || facts.path.empty()) return false;
  const std::lock_guard lock(mutex_);
  std::optional<std::uint64_t> found;
  for (const auto& [number, entry] : file_service_) {
    const FileServiceFacts& f = entry.facts;
    if (entry.type != RegistrationType::delete_item || f.path != facts.path || f.generation != facts.generation ||
        f.file_id != facts.file_id || f.identity != facts.identity || f.connection != facts.connection)
      continue;
    if (found) return false;  // two registrations fit: neither is the system's for sure
    found = number;
  }
  if (!found) return false;
  ensure(file_service_.erase(*found) == 1, "exact registration was present while lock held");
  return true;
}

void PreoperationRegistrations::close() {
  const std::lock_guard lock(mutex_);
  closed_ = true;
  file_service_.clear();
  remote_apply_.clear();
}

bool PreoperationRegistrations::closed() const {
  const std::lock_guard lock(mutex_);
  return closed_;
}

std::size_t PreoperationRegistrations::size() const {
  const std::lock_guard lock(mutex_);
  return file_service_.size() + remote_apply_.size();
}

}  // namespace velmora::windows
