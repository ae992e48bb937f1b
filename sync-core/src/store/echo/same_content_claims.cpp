#include "store/echo/same_content_claims.h"

#include <algorithm>
#include <cctype>
#include <string_view>

#include "model/invariant.h"
#include "store/observed_delete_store/sealed_ancestor_delete.h"
#include "model/operation/echo_placement_text.h"
#include "model/operation/upload_digests.h"
#include "store/db/sql.h"

namespace velmora::core {

namespace {

const std::string claim_within_sql =
    std::string(local_object_ancestry_cte) + " SELECT EXISTS(SELECT 1 FROM chain WHERE local_object_id=?3)";

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The observed state the proof describes, as the upload pipeline commits to
// it.
UploadSnapshotProvenance observed_provenance(const SameContentProof& proof) {
  return upload_snapshot_provenance_digest(proof.local_object_id, same_content_observed_facts(proof)).provenance();
}

bool request_is_observed_state(const SameContentProof& proof, const SameContentSnapshotRequest& request) {
  return request.provenance == observed_provenance(proof) &&
         request.authority_generation == proof.active_authority_generation && request.size == proof.current_size &&
         equal_ignoring_ascii_case(hex_lower(request.content_md5), proof.base_fingerprint);
}

std::expected<std::optional<PlaceholderIdentityBlob>, StoreError> parent_identity(const SameContentProof& proof) {
  if (proof.stable_parent_kind != StableParentKind::platform_directory) return std::nullopt;
  std::optional<LinkToken> token;
  if (proof.parent_link_token) token = LinkToken::from_bytes(*proof.parent_link_token);
  if (!token || proof.parent_link_identity_generation.value_or(0) == 0)
    return std::unexpected(invalid_stored_data_at_load("same-content parent link"));
  return write_placeholder_identity_blob(
      PlaceholderIdentity{proof.registration_tag, *token, *proof.parent_link_identity_generation});
}

std::expected<PlaceholderBindRequest, StoreError> bind_request_of(const SameContentProof& proof) {
  auto texts = read_echo_placement_texts(proof.current_placement);
  if (!texts) return std::unexpected(invalid_stored_data_at_load("same-content collision key"));
  PlaceholderBindRequest facts;
  facts.local_object_id = proof.local_object_id;
  facts.platform_key = proof.platform_key;
  facts.parent_platform_key = proof.stable_parent_platform_key;
  facts.component = proof.component;
  facts.collision_key = std::move(texts->collision_key);
  facts.logical_size = proof.current_size;
  facts.fingerprint = proof.base_fingerprint;
  facts.journal_usn = proof.observed_usn;
  facts.local_sequence = proof.local_change_sequence;
  facts.authority_generation = proof.active_authority_generation;
  facts.platform_identity_generation = proof.platform_identity_generation;
  facts.binding_identity_generation = proof.identity_generation;
  auto request = new_placeholder_bind_request(std::move(facts));
  if (!request) return std::unexpected(invalid_stored_data_at_load("same-content bind request"));
  return std::move(*request);
}

}  // namespace

std::shared_ptr<const SameContentClaimToken> SameContentClaimRegistry::try_claim(Key key) {
  std::lock_guard lock(mutex_);
  purge_dead();
  if (claims_.size() >= max_live_claims || claims_.contains(key)) return nullptr;
  auto token = std::make_shared<const SameContentClaimToken>();
  claims_.emplace(std::move(key), token);
  return token;
}

bool SameContentClaimRegistry::registered(const Key& key, const SameContentClaimToken* token) {
  std::lock_guard lock(mutex_);
  auto it = claims_.find(key);
  if (it == claims_.end()) return false;
  auto live = it->second.lock();
  return live && live.get() == token;
}

void SameContentClaimRegistry::purge_dead() {
  std::erase_if(claims_, [](const auto& entry) { return entry.second.expired(); });
}

std::expected<std::optional<SameContentHandle>, StoreError> prepare_same_content_handle(
    StateStore& store, const RootKey& root_key, const std::shared_ptr<SameContentClaimRegistry>& registry,
    const SameContentSnapshotRequest& request) {
  if (request.checksum_contract || request.storage_checksum) return std::nullopt;
  auto proof = load_same_content_proof(store, root_key, request.provenance.platform_key);
  if (!proof) return std::unexpected(std::move(proof.error()));
  if (!*proof) return std::nullopt;
  invariant((*proof)->platform_identity_generation != 0 && (*proof)->local_change_sequence != 0,
            "validated sequence and generation");
  if (!request_is_observed_state(**proof, request)) return std::nullopt;

  auto parent = parent_identity(**proof);
  if (!parent) return std::unexpected(std::move(parent.error()));
  auto bind = bind_request_of(**proof);
  if (!bind) return std::unexpected(std::move(bind.error()));

  SameContentHandle handle;
  handle.placeholder_identity = write_placeholder_identity_blob(
      PlaceholderIdentity{(*proof)->registration_tag, (*proof)->link_token, (*proof)->platform_identity_generation});
  handle.proof = std::move(**proof);
  handle.request = request;
  handle.bind_request = std::move(*bind);
  handle.root_key = root_key.text();
  handle.parent_placeholder_identity = *parent;
  handle.registry = registry;
  return std::optional<SameContentHandle>(std::move(handle));
}

std::expected<std::optional<SameContentHandle>, StoreError> claim_same_content_proof(
    StateStore& store, const RootKey& root_key, const std::shared_ptr<SameContentClaimRegistry>& registry,
    SameContentHandle handle) {
  if (handle.root_key != root_key.view() || handle.claim_token)
    return std::unexpected(invalid_stored_data_at_load("same-content handle of another root or already claimed"));
  if (handle.registry.lock() != registry)
    return std::unexpected(invalid_stored_data_at_load("same-content handle of another registry"));
  auto fresh = load_same_content_proof(store, root_key, handle.proof.platform_key);
  if (!fresh) return std::unexpected(std::move(fresh.error()));
  if (!*fresh || **fresh != handle.proof) return std::nullopt;
  auto token = registry->try_claim({handle.root_key, handle.proof.local_object_id});
  if (!token) return std::nullopt;
  handle.claim_token = std::move(token);
  return std::optional<SameContentHandle>(std::move(handle));
}

bool handle_is_registered_owner(const SameContentHandle& handle) {
  auto registry = handle.registry.lock();
  if (!registry || !handle.claim_token) return false;
  return registry->registered({handle.root_key, handle.proof.local_object_id}, handle.claim_token.get());
}

std::expected<bool, StoreError> same_content_claim_within(StateStore& store, const RootKey& root_key,
                                                          const LocalObjectId& local_object_id,
                                                          SameContentClaimRegistry& registry) {
  return registry.any_claim([&](const SameContentClaimRegistry::Key& key) -> std::expected<bool, StoreError> {
    if (key.first != root_key.view()) return false;
    auto within = store.connection().query_i64(claim_within_sql,
                                               {root_key.view(), key.second.bytes(), local_object_id.bytes()});
    if (!within) return std::unexpected(store_error_at(StoreOperation::load, within.error()));
    return *within != 0;
  });
}

}  // namespace velmora::core
