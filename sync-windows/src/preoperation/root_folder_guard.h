#pragma once

// A sync run's hold on its root folder for the run's whole life: the folder
// and every folder above it stay open, the folder is bound to the Cloud
// Files sync-root identity it is registered under (registered here when it
// is a new, empty folder), and the run can ask at any time whether the
// folder it holds is still that registered root. The guard refuses rather
// than repairs.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "checked_uninstall_journal/authority_binding_key.h"
#include "preoperation/root_folder_binding.h"
#include "store/root_switch_store/registry_document.h"

namespace velmora::windows {

enum class RootObservationKind : std::uint8_t { root_proof = 1 };

struct RootObservationRequest {
  std::uint8_t kind = static_cast<std::uint8_t>(RootObservationKind::root_proof);
  std::vector<std::uint8_t> correlation;  // passed through unchanged
  SyncRootIdentity expected_identity{};
  bool forbid_registration = false;
};

enum class RootObservationStatus : std::uint8_t {
  root_proven = 0,       // a directory reporting the expected sync-root identity
  root_unavailable = 1,  // no proof could be made
  root_mismatch = 2,     // read, but not a directory or another identity
};

struct RootObservation {
  std::vector<std::uint8_t> correlation;
  RootObservationStatus status = RootObservationStatus::root_unavailable;
  std::optional<core::PlatformKey> key;  // for proven and mismatch
};

struct RootFolderFacts {
  std::string path;
  std::vector<core::PlatformKey> ancestor_keys;
  core::PlatformKey root_key;
};

class SyncRootFolderGuard {
 public:
  static SyncRootFolderGuard new_unbound(std::string path);
  static std::expected<SyncRootFolderGuard, RootBindingFailure> from_prepared(PreparedRootBinding prepared);
  // Only a current record of provider version 1 whose bindings, root-key
  // digest, path and identities fit; otherwise no guard.
  static std::optional<SyncRootFolderGuard> for_switch_target(std::string path, std::string_view root_key,
                                                              core::RetainedRootBinding record,
                                                              const AuthorityBindings& current);
  static std::expected<SyncRootFolderGuard, RootBindingFailure> for_switch_successor(
      std::string path, std::string_view root_key, const RootFolderCertificate& expected);

  // Bound, or refused with the guard left as it was.
  bool bind(const SyncRootIdentity& identity);
  // Always leaves the guard without a root; a proven root lives on in the
  // observation snapshot until the next observation.
  RootObservation observe_root(const RootObservationRequest& request);
  std::optional<RootFolderFacts> current_facts() const;

  bool has_root() const { return root_.has_value(); }
  bool has_observed() const { return observed_.has_value(); }
  // For tests and the guard port: a guard whose port is not the platform's.
  void use_port(std::shared_ptr<SyncRootPort> port) { port_ = std::move(port); }

 private:
  struct Observed {
    BoundFolder root;
    std::vector<BoundAncestor> ancestors;
  };
  SyncRootFolderGuard() = default;
  bool holds_strictly() const;
  std::optional<std::vector<BoundAncestor>> bind_ancestors() const;
  bool register_or_confirm(const RootObservationRequest& request);

  std::string path_;
  std::vector<BoundAncestor> ancestors_;
  std::optional<BoundFolder> root_;
  std::optional<core::RetainedRootBinding> recorded_;
  std::optional<Observed> observed_;
  bool require_empty_ = false;
  std::shared_ptr<SyncRootPort> port_;
};

// How the sync run reaches its guard: four operations in this order, each
// under the guard's mutex for the whole call.
class RootFolderGuardPort {
 public:
  explicit RootFolderGuardPort(SyncRootFolderGuard guard) : guard_(std::move(guard)) {}
  bool available() const { return true; }
  std::optional<RootFolderFacts> current_facts() const;
  bool bind(const SyncRootIdentity& identity);
  RootObservation observe_root(const RootObservationRequest& request);

 private:
  mutable std::mutex mu_;
  SyncRootFolderGuard guard_;
};

}  // namespace velmora::windows
