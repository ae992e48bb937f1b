#pragma once

// Verified folders inside the sync root. A folder is handed out only after
// it was reached from the sync-root folder one component at a time, by
// handles opened relative to an already verified parent, each checked for
// volume, file id, kind, placeholder state, final path under the root and
// the sync-root identity the platform reports for it. The answer is a
// parent chain: the verified handles from the root down to the folder.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "placeholders/placeholder_handle_service.h"

namespace velmora::windows {

struct ResolutionFailure {
  static constexpr std::uint32_t InvalidPath = 3;
  static constexpr std::uint32_t Refused = 5;
  static constexpr std::uint32_t Mismatch = 9;
  static constexpr std::uint32_t Transient = 10;
  std::uint32_t kind = Refused;
  std::uint8_t detail = 0;
  friend bool operator==(const ResolutionFailure&, const ResolutionFailure&) = default;
};

// The detail of a Mismatch: what the checked folder got wrong.
enum class MismatchDetail : std::uint8_t {
  missing = 0,          // a component named on the way does not exist
  outside_root = 1,     // not the root, or not on its volume, path or identity
  not_placeholder = 2,  // a reparse point in a state other than placeholder
  wrong_folder = 3,     // not a folder, or not the folder the reference names
};

// The detail of a Refused or Transient failure: which step could not finish.
enum class FailedStep : std::uint8_t {
  open = 0,  // opening a component
  read = 1,  // reading or comparing facts of an open handle
};

// The detail of an InvalidPath failure: the path never split into names.
enum class InvalidPathDetail : std::uint8_t {
  unsplittable = 0,
};

// The failure value of chain and native item operations.
struct NativeOutcome {
  std::uint32_t form = 0;
  std::uint32_t value = 0;
  std::uint8_t code = 0;
  friend bool operator==(const NativeOutcome&, const NativeOutcome&) = default;
};

// One verified handle; its token is closed when the last holder lets go.
class ResolvedLink {
 public:
  ResolvedLink(std::shared_ptr<PlaceholderHandlePort> service, HandleToken token)
      : service_(std::move(service)), token_(token) {}
  ~ResolvedLink() { service_->close(token_); }
  ResolvedLink(const ResolvedLink&) = delete;
  ResolvedLink& operator=(const ResolvedLink&) = delete;
  HandleToken token() const { return token_; }

 private:
  std::shared_ptr<PlaceholderHandlePort> service_;
  HandleToken token_;
};

class ParentChain {
 public:
  ParentChain(std::shared_ptr<PlaceholderHandlePort> service, std::vector<std::shared_ptr<ResolvedLink>> links)
      : service_(std::move(service)), links_(std::move(links)) {}

  HandleToken folder() const;
  std::size_t depth() const { return links_.size(); }

  std::optional<std::u16string> folder_short_path() const;
  std::expected<bool, NativeOutcome> is_direct_child(OwnedFileHandle& item) const;
  InspectionOutcome inspect_child(std::string_view name) const;
  ChildInspection inspect_child_via_probe(std::string_view name) const;
  std::expected<PlaceholderCreateAnswer, CreationCallFailure> create_placeholders(
      const std::vector<PlaceholderItemRequest>& requests) const;
  std::expected<InspectionOutcome, ConversionFailure> bind_existing(const PlaceholderItemRequest& request) const;
  std::expected<std::int64_t, ConversionFailure> convert_replacement(const ConversionRequest& request) const;
  std::expected<std::int64_t, ConversionFailure> convert_restored_link(const LinkRequest& request) const;
  // Refused (5, 0) unless the snapshot still owns its key.
  std::expected<std::int64_t, ConversionFailure> convert_owned_snapshot(const StableContentSnapshot& snapshot) const;
  FileResult<void> rename_and_mark_in_sync(OwnedFileHandle& item, const std::u16string& new_name,
                                           const std::vector<std::uint8_t>& identity,
                                           std::optional<ModifiedStamp> stamp) const;
  FileResult<void> rename_into(OwnedFileHandle& item, const std::u16string& new_name) const;

 private:
  std::shared_ptr<PlaceholderHandlePort> service_;
  std::vector<std::shared_ptr<ResolvedLink>> links_;
};

// A folder by its key and placeholder identity, or by its path below the
// root ('/'-separated, empty for the root itself).
struct FolderByKey {
  core::PlatformKey key;
  std::vector<std::uint8_t> identity;
};
using ParentReference = std::variant<FolderByKey, std::string>;

// A resolution that gave no chain: refusal 1 (absent), 2 (retry later), or
// any other failure passed through (refusal 0).
struct ParentRefusal {
  std::uint8_t refusal = 0;
  ResolutionFailure failure;
};

class ParentResolver {
 public:
  // The resolver of one connection; nothing when the root fails its checks.
  static std::shared_ptr<ParentResolver> create(std::shared_ptr<PlaceholderHandlePort> service,
                                                std::u16string_view root_path, const SyncRootIdentity& tag,
                                                std::uint64_t generation);

  bool is_available() const { return true; }
  std::expected<ParentChain, ParentRefusal> resolve_parent(const ParentReference& reference) const;
  std::expected<void, FileHandleError> unsupported_operation() const {
    return std::unexpected(FileHandleError::unexpected());
  }

  // For the item operations built on the resolver.
  std::expected<void, ResolutionFailure> root_check() const;
  ParentChain root_chain() const;
  PlaceholderHandlePort& service() const { return *service_; }
  const std::shared_ptr<PlaceholderHandlePort>& shared_service() const { return service_; }
  const SyncRootIdentity& expected_identity() const { return identity_; }
  const std::vector<std::string>& root_components() const { return root_components_; }
  HandleToken root_token() const { return root_->token(); }
  std::uint64_t root_volume_serial() const { return root_serial_; }
  const std::array<std::uint8_t, 16>& root_file_id() const { return root_file_id_; }
  std::uint64_t generation() const { return generation_; }

  // The link check of a handle: its attributes and path components.
  struct LinkFacts {
    AttributeFacts attributes;
    std::vector<std::string> components;
  };
  std::expected<LinkFacts, ResolutionFailure> link_check(HandleToken token, std::uint8_t expected_kind,
                                                         std::uint64_t volume_serial,
                                                         const std::array<std::uint8_t, 16>& file_id) const;

 private:
  ParentResolver() = default;
  std::expected<ParentChain, ResolutionFailure> resolve(const ParentReference& reference) const;
  std::expected<ParentChain, ResolutionFailure> walk(const std::vector<std::string>& components,
                                                     const std::optional<FolderByKey>& last) const;

  SyncRootIdentity identity_{};
  std::shared_ptr<PlaceholderHandlePort> service_;
  std::vector<std::string> root_components_;
  std::shared_ptr<ResolvedLink> root_;
  std::uint64_t root_serial_ = 0;
  std::array<std::uint8_t, 16> root_file_id_{};
  std::uint64_t generation_ = 0;
};

// The connection's factory: a fresh port, table and service per resolver.
std::shared_ptr<ParentResolver> new_placeholder_parent_resolver(std::u16string_view root_path,
                                                                const SyncRootIdentity& tag, std::uint64_t generation);

class ParentResolverFactory {
 public:
  virtual ~ParentResolverFactory() = default;
  virtual std::shared_ptr<ParentResolver> new_placeholder_parent_resolver(std::u16string_view root_path,
                                                                          const SyncRootIdentity& tag,
                                                                          std::uint64_t generation) = 0;
};
std::shared_ptr<ParentResolverFactory> windows_parent_resolver_factory();

// A failed open of class 0 to 3 as a resolution failure.
ResolutionFailure failure_of_open_class(std::uint8_t open_class);
// A failed read: refused with a platform error, else transient.
ResolutionFailure failure_of_read(bool platform_error);

}  // namespace velmora::windows
