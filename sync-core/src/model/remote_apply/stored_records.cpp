#include "model/remote_apply/stored_records.h"

#include <algorithm>

namespace velmora::core {
namespace {

// The manifest item's kind as buffered content presents it; its plain JSON
// form (beside RemoteItemKind) refuses a {} body.
constexpr auto buffered_item_kind = json::buffered_unit_enum<RemoteItemKind>("RemoteItemKind", "file", "folder");

}  // namespace

StoredPreparedPlaceholderParent stored_prepared_parent(const PreparedDestinationParent& parent) {
  if (const auto* relative = std::get_if<ScopeRootRelativeParent>(&parent)) {
    return StoredScopeRootRelativeParent{relative->relative_path};
  }
  const auto& platform = std::get<PlatformIdentityParent>(parent);
  const auto& key = platform.platform_key.bytes();
  return StoredPlatformLocalIdentityParent{
      std::vector<std::uint8_t>(key.begin(), key.end()),
      std::vector<std::uint8_t>(platform.expected_identity.begin(), platform.expected_identity.end())};
}

std::optional<PreparedDestinationParent> prepared_parent_from_stored(const StoredPreparedPlaceholderParent& stored) {
  if (const auto* relative = std::get_if<StoredScopeRootRelativeParent>(&stored)) {
    return PreparedDestinationParent{ScopeRootRelativeParent{relative->relative_path}};
  }
  const auto& platform = std::get<StoredPlatformLocalIdentityParent>(stored);
  auto key = PlatformKey::from_bytes(platform.platform_local_identity);
  if (!key || platform.expected_file_identity.size() != placeholder_identity_blob_size) return std::nullopt;
  PlatformIdentityParent out{*key, {}};
  std::copy(platform.expected_file_identity.begin(), platform.expected_file_identity.end(),
            out.expected_identity.begin());
  return PreparedDestinationParent{out};
}

json::Result<OrderedMultipartMd5V1> read_upload_checksum_contract_body(const json::Value& body) {
  constexpr auto& shape = json::shape_of<OrderedMultipartMd5V1>;
  if (body.is_object()) return shape.read_members(body.members(), body.end());
  if (body.is_array()) return json::read_exact_elements(shape, body.items(), body.end());
  return std::unexpected(json::invalid_type(body, shape.expected()));
}

namespace buffered_value {

json::Result<std::string> text(const json::Value& v) { return json::from_value<std::string>(v); }

json::Result<std::optional<std::string>> optional_text(const json::Value& v) {
  return json::from_value<std::optional<std::string>>(v);
}

json::Result<std::optional<bool>> optional_boolean(const json::Value& v) {
  return json::from_value<std::optional<bool>>(v);
}

json::Result<RemoteItemKind> item_kind(const json::Value& v) { return buffered_item_kind.read(v); }

json::Result<std::optional<RemoteItemKind>> optional_item_kind(const json::Value& v) {
  if (v.is_null()) return std::optional<RemoteItemKind>{};
  auto kind = item_kind(v);
  if (!kind) return std::unexpected(std::move(kind.error()));
  return std::optional<RemoteItemKind>{*kind};
}

json::Result<RemoteApplyCheckpointPhase> stage(const json::Value& v) {
  return json::from_value<RemoteApplyCheckpointPhase>(v);
}

json::Result<std::vector<std::uint8_t>> byte_sequence(const json::Value& v) {
  return json::from_value<std::vector<std::uint8_t>>(v);
}

json::Result<Digest16> bytes16(const json::Value& v) { return json::from_value<Digest16>(v); }

json::Result<Digest32> bytes32(const json::Value& v) { return json::from_value<Digest32>(v); }

json::Result<std::uint8_t> byte_value(const json::Value& v) { return json::from_value<std::uint8_t>(v); }

json::Result<std::uint64_t> u64(const json::Value& v) { return json::from_value<std::uint64_t>(v); }

json::Result<std::uint32_t> u32(const json::Value& v) { return json::from_value<std::uint32_t>(v); }

}  // namespace buffered_value
// The document codecs declared extern beside their shapes are compiled here, once.
template struct json::ShapeCodec<StoredPreparedPlaceholderParent>;

}  // namespace velmora::core
