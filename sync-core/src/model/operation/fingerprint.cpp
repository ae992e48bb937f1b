#include "model/operation/fingerprint.h"

#include <algorithm>
#include <string>
#include <vector>

#include "model/json/codec.h"

namespace velmora::core {
namespace {

std::string list_text(const std::vector<std::string>& texts) { return json::write(texts); }

}  // namespace

std::uint8_t intent_fingerprint_code(OperationIntent intent) noexcept {
  switch (intent) {
    case OperationIntent::upsert_metadata: return 1;
    case OperationIntent::remove_metadata: return 2;
    case OperationIntent::resync_subtree: return 3;
    case OperationIntent::reconcile_local_observation: return 4;
    case OperationIntent::create_placeholder: return 5;
    case OperationIntent::hydrate_range: return 6;
    case OperationIntent::refresh_resident_content: return 7;
    case OperationIntent::apply_remote_placement: return 8;
    case OperationIntent::apply_remote_tombstone: return 9;
    case OperationIntent::preserve_conflict: return 10;
    case OperationIntent::upload_content: return 11;
    case OperationIntent::create_remote_folder: return 12;
    case OperationIntent::rename_remote_item: return 13;
    case OperationIntent::move_remote_item: return 14;
    case OperationIntent::delete_remote_item: return 15;
    case OperationIntent::reconcile_mutation: return 16;
    case OperationIntent::dehydrate_residency: return 17;
    case OperationIntent::resolve_local_conflict: return 18;
  }
  return 0;
}

Digest32 definition_fingerprint(const OperationDefinition& d) {
  Sha256Writer w;
  w.framed_be(d.operation_id());
  w.framed_be(list_text(d.source_event_ids()));
  w.framed_be(list_text(d.affected_identities()));
  if (d.expected_revision()) {
    w.u64_be(8).u64_be(*d.expected_revision());
  } else {
    w.u64_be(0);
  }
  w.framed_be(list_text(d.preconditions()));
  w.u64_be(1).u8(intent_fingerprint_code(d.intent()));
  const std::string_view binding = d.durability() == OperationDurability::durable ? "durable:" : "callback:";
  w.framed_be(std::string(binding) + write_operation_payload(d.payload()));
  w.framed_be(json::write(d.guards()));
  std::vector<std::string> dependencies = d.dependencies();
  std::stable_sort(dependencies.begin(), dependencies.end());
  w.framed_be(list_text(dependencies));
  w.u64_be(1).u8(static_cast<std::uint8_t>(static_cast<std::uint8_t>(d.priority()) + 1));
  w.u64_be(8).u64_be(d.generation());
  w.framed_be(d.idempotency_key());
  return w.finish();
}

}  // namespace velmora::core
