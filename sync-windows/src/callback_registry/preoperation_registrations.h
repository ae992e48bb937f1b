#pragma once

// The system's own expectations for a connection: before the system itself
// deletes, renames or dehydrates an item inside the sync root it registers
// the operation here, so that the platform's callback for it is acknowledged
// at once instead of being put before the application.

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "callback_registry/callback_registry.h"
#include "model/item_state/identity.h"
#include "placeholders/request_validation.h"

namespace velmora::windows {

enum class RegistrationType : std::uint8_t { rename = 0, delete_item = 1, dehydrate = 2 };
CallbackKind expected_callback_kind(RegistrationType type) noexcept;

using ConnectionValue = std::array<std::uint8_t, 16>;  // the connection's sequence number and cookie

// The facts a file-service registration is matched by.
struct FileServiceFacts {
  std::string path;  // 1 to 1024 bytes
  std::uint64_t generation = 0;
  std::int64_t file_id = 0;
  std::array<std::uint64_t, 3> words{};
  std::optional<core::PlaceholderIdentity> identity;
  ConnectionValue connection{};
};

namespace registration_code {
inline constexpr std::uint8_t done = 255;
inline constexpr std::uint8_t invalid = 3;
inline constexpr std::uint8_t unknown = 11;
inline constexpr std::uint8_t refused = 14;
}  // namespace registration_code

class PreoperationRegistrations {
 public:
  static constexpr std::size_t max_capacity = 128;

  explicit PreoperationRegistrations(std::size_t capacity = max_capacity);

  // The registration's number, or code 3 (invalid) or 14 (closed or full).
  std::expected<std::uint64_t, std::uint8_t> register_file_service(RegistrationType type, FileServiceFacts facts);
  std::expected<std::uint64_t, std::uint8_t> register_remote_apply(RemoteApplyRegistration registration);

  // 255 when every field matches (the registration is then marked matched),
  // 3 when one differs, 11 when there is no such registration.
  std::uint8_t mark_matched_file_service(std::uint64_t number, RegistrationType type,
                                         const FileServiceFacts& facts);
  std::uint8_t mark_matched_remote_apply(std::uint64_t number, const RemoteApplyRegistration& facts);

  // The remote-apply registrations of one item and type, by number.
  std::vector<std::pair<std::uint64_t, RemoteApplyRegistration>> remote_apply_for(
      const std::array<std::uint8_t, 32>& item_identity, RemoteApplyRegistrationType type) const;
  bool holds_remote_apply(std::uint64_t number) const;
  // Removes the registration; false when it was already gone (it serves once).
  bool take_remote_apply(std::uint64_t number);

  // Takes the one delete registration of this process that matches; none or
  // several matching take nothing.
  bool consume_own_delete(std::uint64_t generation, std::int64_t file_id,
                          const std::optional<core::PlaceholderIdentity>& identity, const ConnectionValue& connection);

  // Takes the one delete registration whose path, generation, file id,
  // identity and connection value all equal the facts' (the words are the
  // registering service's own); none or several matching take nothing.
  bool take_exact_delete(const FileServiceFacts& facts);

  void close();
  bool closed() const;
  std::size_t size() const;

 private:
  struct FileServiceEntry {
    RegistrationType type;
    FileServiceFacts facts;
    bool matched = false;
  };
  struct RemoteApplyEntry {
    RemoteApplyRegistration registration;
    bool matched = false;
  };

  bool has_room() const { return !closed_ && file_service_.size() + remote_apply_.size() < capacity_; }

  mutable std::mutex mutex_;
  bool closed_ = false;
  std::size_t capacity_;
  std::map<std::uint64_t, FileServiceEntry> file_service_;
  std::map<std::uint64_t, RemoteApplyEntry> remote_apply_;
};

// The outcome that acknowledges the callback a registration expected.
Outcome acknowledgement_for(RegistrationType type, CallbackKind expected_kind);

}  // namespace velmora::windows
