#include "store/item_runtime/transfer_facts.h"

#include <optional>
#include <utility>

#include "store/db/row_columns.h"
#include "store/db/sql.h"
#include "store/db/store_transaction.h"
#include "store/roots/item_placement.h"
#include "store/roots/transaction_rows.h"

namespace velmora::core {
namespace {

int hex_digit(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;  // upper case included: the store keeps hashes in lower case
}

// Exactly the expected digest, written as lower-case hexadecimal.
bool hash_matches(const std::string& stored, TransferDigestKind kind, const std::vector<std::uint8_t>& expected) {
  const std::size_t bytes = kind == TransferDigestKind::digest16 ? 16 : 32;
  if (expected.size() != bytes || stored.size() != 2 * bytes) return false;
  for (std::size_t i = 0; i < bytes; ++i) {
    const int hi = hex_digit(stored[2 * i]);
    const int lo = hex_digit(stored[2 * i + 1]);
    if (hi < 0 || lo < 0 || static_cast<std::uint8_t>(hi * 16 + lo) != expected[i]) return false;
  }
  return true;
}

bool eligible(const ItemLinkAuthorityFacts& r, const ItemTransferRequest& request) {
  return r.revision >= 0 && r.size && *r.size >= 0 && r.active_authority_generation >= 0 && r.content_hash &&
         r.kind == "file" && r.tombstone == 0 && r.remote_lifecycle == "active" && r.placeholder_presence == "present" &&
         r.local_mutation_state == "clean" && r.link_state == "present" && r.link_identity_generation >= 0 &&
         r.link_identity_generation == request.expected_identity_generation && *r.size == request.expected_size &&
         r.revision == request.expected_revision && hash_matches(*r.content_hash, request.digest_kind, request.digest);
}

}  // namespace

std::expected<ItemTransferFacts, StoreError> load_item_transfer_facts(StateStore& store, const RootKey& root_key,
                                                                      const ItemTransferRequest& request) {
  if (request.digest_kind == TransferDigestKind::none || request.request_kind != item_transfer_request_kind)
    return refuse_input("transfer request without a content hash, or of another kind");
  return in_transaction(store, sql::TransactionBehavior::immediate, [&]() -> std::expected<ItemTransferFacts, StoreError> {
    auto row = sql::optional_row(
        store.connection().query_single_row(item_link_authority_sql::facts, {root_key.view(), request.item_id},
                                            &read_item_link_authority_facts));
    if (!row) return std::unexpected(store_row_failure(StoreOperation::load, row.error(), "transfer item"));
    if (!*row) return refuse_input("transfer item not found");
    if (!eligible(**row, request)) return refuse_input("transfer item no longer matches the request");
    auto placement = resolve_item_placement(store, root_key.view(), (*row)->scope_id, request.item_id);
    if (!placement) return std::unexpected(std::move(placement.error()));
    return ItemTransferFacts{std::move(*placement),    request.item_id,       request.digest_kind,
                             request.digest,           *(*row)->size,         (*row)->revision,
                             request.request_value,    request.request_value, (*row)->active_authority_generation};
  });
}

}  // namespace velmora::core
