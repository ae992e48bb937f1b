#pragma once

// Settling a file whose stable snapshot has exactly its base content, in
// place of uploading it: the handle carries the proof and what the Windows
// layer needs to bind the placeholder, and a claim makes it the only
// settlement of its local object in progress. The proof is read again and
// compared at claim time, and ownership is asked again before every effect.

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "model/digest.h"
#include "model/item_state/identity.h"
#include "store/local_conflict_store/placeholder_bind_request.h"
#include "model/operation/identifier.h"
#include "model/operation/payload_bodies.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"
#include "store/echo/same_content_proof.h"

namespace velmora::core {

// A marker without content; the claiming handle holds the only strong
// reference, so the claim ends when that handle is dropped.
struct SameContentClaimToken {};

// One per reconciler, shared with the handles it issues. The map keeps weak
// references only and at most 16 live claims; dead entries are purged
// lazily, by the next claim or containment question.
class SameContentClaimRegistry {
 public:
  static constexpr std::size_t max_live_claims = 16;

  // (root key, local object id), ordered by the text's bytes, then the id.
  using Key = std::pair<std::string, LocalObjectId>;

  // A new token registered under `key`, after purging dead entries; none
  // when 16 live claims remain or one of them is for `key`.
  std::shared_ptr<const SameContentClaimToken> try_claim(Key key);

  // Whether the entry under `key` refers to `token`. Purges nothing.
  bool registered(const Key& key, const SameContentClaimToken* token);

  // Asks `ask(key)` for each live entry in key order, after purging, with
  // the lock held throughout; the first yes or failure ends the visit.
  template <class Ask>
  std::expected<bool, StoreError> any_claim(Ask&& ask) {
    std::lock_guard lock(mutex_);
    purge_dead();
    for (const auto& entry : claims_) {
      auto answer = ask(entry.first);
      if (!answer || *answer) return answer;
    }
    return false;
  }

 private:
  void purge_dead();

  // std::mutex is not poisoned by a holder that failed: a lock released by
  // unwinding leaves the map as it was, and later users go on with it.
  std::mutex mutex_;
  std::map<Key, std::weak_ptr<const SameContentClaimToken>> claims_;
};

// The upload pipeline's stable snapshot of the file. A settlement is only
// for a plain single-digest snapshot, so either optional part refuses it.
struct SameContentSnapshotRequest {
  UploadSnapshotProvenance provenance;
  std::optional<std::uint64_t> authority_generation;
  std::uint64_t size = 0;
  Digest16 content_md5{};
  std::optional<UploadChecksumContract> checksum_contract;
  std::optional<std::string> storage_checksum;

  friend bool operator==(const SameContentSnapshotRequest&, const SameContentSnapshotRequest&) = default;
};

// Move-only: a copy would be a second strong holder of the claim.
struct SameContentHandle {
  SameContentProof proof;
  SameContentSnapshotRequest request;
  PlaceholderBindRequest bind_request;
  std::string root_key;
  // The identity expected on the parent folder's placeholder, when the
  // stable parent is a platform directory.
  std::optional<PlaceholderIdentityBlob> parent_placeholder_identity;
  std::weak_ptr<SameContentClaimRegistry> registry;
  std::shared_ptr<const SameContentClaimToken> claim_token;  // none until claimed
  PlaceholderIdentityBlob placeholder_identity{};

  SameContentHandle() = default;
  SameContentHandle(SameContentHandle&&) noexcept = default;
  SameContentHandle& operator=(SameContentHandle&&) noexcept = default;
  SameContentHandle(const SameContentHandle&) = delete;
  SameContentHandle& operator=(const SameContentHandle&) = delete;
};

// The handle for `request`, unclaimed; nothing when the request has an
// optional part, no proof holds, or the request is not exactly the observed
// state of the proof (provenance, authority generation, size, and a digest
// equal to the base fingerprint). Failures of the proof query pass through;
// a parent link that cannot name the parent placeholder, a placement without
// a collision key or a refused bind request is {load, invalid_stored_data}.
std::expected<std::optional<SameContentHandle>, StoreError> prepare_same_content_handle(
    StateStore& store, const RootKey& root_key, const std::shared_ptr<SameContentClaimRegistry>& registry,
    const SameContentSnapshotRequest& request);

// Registers the handle as the settlement of its local object: the proof is
// read again and must be unchanged, the registry must hold fewer than 16
// live claims and none for the object. Nothing otherwise (the handle is
// dropped). A handle of another root, already claimed or issued by another
// registry is {load, invalid_stored_data}.
std::expected<std::optional<SameContentHandle>, StoreError> claim_same_content_proof(
    StateStore& store, const RootKey& root_key, const std::shared_ptr<SameContentClaimRegistry>& registry,
    SameContentHandle handle);

// Whether the handle still holds the registered claim of its object.
bool handle_is_registered_owner(const SameContentHandle& handle);

// Whether a live claim of `root_key` lies at `local_object_id` or below it
// (its object's local ancestry, at most 128 levels, reaches the object). A
// failed read is {load, sqlite}.
std::expected<bool, StoreError> same_content_claim_within(StateStore& store, const RootKey& root_key,
                                                          const LocalObjectId& local_object_id,
                                                          SameContentClaimRegistry& registry);

}  // namespace velmora::core
