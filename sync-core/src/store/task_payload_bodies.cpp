#include "store/task_payload_bodies.h"

#include "invariant.h"

namespace velmora::core {

OperationPayloadVariant OperationPayload::kind() const noexcept {
  switch (index()) {
    case 0: return OperationPayloadVariant::metadata;
    case 1: return OperationPayloadVariant::placeholder_materialization;
    case 2: return OperationPayloadVariant::transfer_progress;
    default: return std::get<RawOperationPayload>(*this).variant;
  }
}

}  // namespace velmora::core

namespace velmora::core::json {
namespace {

template <class Body>
Result<OperationPayload> typed(const Value& body) {
  auto r = from_value<Body>(body);
  if (!r) return std::unexpected(std::move(r.error()));
  return OperationPayload{std::move(*r)};
}

template <class Body>
void write_variant(Writer& w, OperationPayloadVariant variant, const Body& body) {
  w.begin_object();
  w.key(word(variant));
  json::write(w, body);
  w.end_object();
}

}  // namespace

Result<OperationPayload> Codec<OperationPayload>::read(const Value& v) {
  auto raw = from_value<RawOperationPayload>(v);
  if (!raw) return std::unexpected(std::move(raw.error()));
  switch (raw->variant) {
    case OperationPayloadVariant::metadata: {
      auto task = from_value<TaskPayload>(raw->body);
      if (!task) return std::unexpected(std::move(task.error()));
      return OperationPayload{MetadataPayload{std::move(*task)}};
    }
    case OperationPayloadVariant::placeholder_materialization:
      return typed<PlaceholderMaterializationPayload>(raw->body);
    case OperationPayloadVariant::transfer_progress: return typed<TransferProgressPayload>(raw->body);
    default: return OperationPayload{std::move(*raw)};
  }
}

void Codec<OperationPayload>::write(Writer& w, const OperationPayload& p) {
  invariant(!p.valueless_by_exception(), "an operation payload without a variant cannot be written");
  switch (p.index()) {
    case 0: write_variant(w, OperationPayloadVariant::metadata, std::get<MetadataPayload>(p).task); return;
    case 1:
      write_variant(w, OperationPayloadVariant::placeholder_materialization,
                    std::get<PlaceholderMaterializationPayload>(p));
      return;
    case 2: write_variant(w, OperationPayloadVariant::transfer_progress, std::get<TransferProgressPayload>(p)); return;
    default: json::write(w, std::get<RawOperationPayload>(p)); return;
  }
}

}  // namespace velmora::core::json
