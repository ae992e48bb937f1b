#include "model/manifest/manifest_record.h"

#include <algorithm>
#include <array>
#include <utility>

#include "model/json/last_key_wins.h"
#include "model/json/parse.h"
#include "model/manifest/manifest_record_detail.h"

namespace velmora::core {
namespace {

using Kind = ManifestRecordErrorKind;

ManifestRecordError fail(Kind kind) { return ManifestRecordError::of(kind); }

// The scalar at `i` if it is one of Unicode's White_Space characters, as its
// length in bytes; 0 for anything else, ill-formed bytes included.
std::size_t white_space_length(std::string_view s, std::size_t i) noexcept {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const std::size_t left = s.size() - i;
  const unsigned char c = b(0);
  if ((c >= 0x09 && c <= 0x0D) || c == 0x20) return 1;
  if (c == 0xC2 && left >= 2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (left < 3) return 0;
  if (c == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;  // U+1680
  if (c == 0xE2 && b(1) == 0x80 && ((b(2) >= 0x80 && b(2) <= 0x8A) || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF))
    return 3;                                               // U+2000..U+200A, U+2028, U+2029, U+202F
  if (c == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
  return 0;
}

bool acceptable_scope_id(std::string_view scope_id) noexcept {
  return !is_blank_text(scope_id) && scope_id.size() <= max_scope_id_bytes;
}

// ---- what a line must hold before its kind is known ----

struct RecordTypeKey {
  std::string record_type;
};
constexpr auto json_shape(std::type_identity<RecordTypeKey>) {
  return json::record<RecordTypeKey>("RecordTypeKey", json::field<&RecordTypeKey::record_type>("record_type"));
}

struct RawScope {
  std::string scope_id;
  std::string virtual_path;
  std::string role;
};
constexpr auto json_shape(std::type_identity<RawScope>) {
  return json::record<RawScope>("RawScope", json::field<&RawScope::scope_id>("scope_id"),
                                json::field<&RawScope::virtual_path>("virtual_path"),
                                json::field<&RawScope::role>("role"))
      .object_only();
}

// The one key an item record of a manifest carries beside the item's own.
struct ScopeIdKey {
  std::string scope_id;
};
constexpr auto json_shape(std::type_identity<ScopeIdKey>) {
  return json::record<ScopeIdKey>("RawScopedItem", json::field<&ScopeIdKey::scope_id>("scope_id")).object_only();
}

constexpr std::array<std::string_view, 15> manifest_foreign_keys = {
    "scope_id", "virtual_path", "role",    "owner_id", "item_id", "parent_item_id", "name",    "item_type",
    "folder",   "revision",     "deleted", "size",     "bytes",   "content_hash",   "checksum"};
constexpr std::array<std::string_view, 15> scope_foreign_keys = {
    "version", "generation", "watermark", "item_id", "parent_item_id", "name",         "item_type",
    "folder",  "revision",   "deleted",   "size",    "bytes",          "content_hash", "checksum"};
constexpr std::array<std::string_view, 5> item_foreign_keys = {"version", "generation", "watermark", "virtual_path",
                                                               "role"};

bool has_foreign_key(const json::Value& object, std::span<const std::string_view> foreign) {
  return std::ranges::any_of(object.members(), [&](const json::Member& m) {
    return std::ranges::find(foreign, std::string_view(m.key)) != foreign.end();
  });
}

// The second name of a key becomes the first, so that a record carrying both
// is refused by the record reader as a repeated field.
json::Value with_key_aliases_merged(json::Value object) {
  for (json::Member& m : object.members_mut()) {
    if (m.key == "bytes") {
      m.key = "size";
    } else if (m.key == "checksum") {
      m.key = "content_hash";
    }
  }
  return object;
}

std::expected<ManifestItem, ManifestRecordError> read_item(const json::Value& object) {
  auto raw = json::from_value<RawManifestItem>(with_key_aliases_merged(object));
  if (!raw) return std::unexpected(ManifestRecordError::from_json(std::move(raw.error())));
  return validate_raw_manifest_item(std::move(*raw));
}

std::expected<ManifestRecord, ManifestRecordError> read_scope(const json::Value& object) {
  auto raw = json::from_value<RawScope>(object);
  if (!raw) return std::unexpected(ManifestRecordError::from_json(std::move(raw.error())));
  if (!acceptable_scope_id(raw->scope_id)) return std::unexpected(fail(Kind::invalid_scope_id));
  if (auto path = validate_scope_virtual_path(raw->virtual_path); !path) return std::unexpected(path.error());
  const auto role = scope_role_from_word(raw->role);
  if (!role) return std::unexpected(fail(Kind::invalid_role));
  return ManifestScope{std::move(raw->scope_id), std::move(raw->virtual_path), *role};
}

std::expected<ManifestRecord, ManifestRecordError> read_scoped_item(const json::Value& object) {
  // Both shapes are read before any value rule so that a shape error wins.
  auto scope = json::from_value<ScopeIdKey>(object);
  if (!scope) return std::unexpected(ManifestRecordError::from_json(std::move(scope.error())));
  auto raw = json::from_value<RawManifestItem>(with_key_aliases_merged(object));
  if (!raw) return std::unexpected(ManifestRecordError::from_json(std::move(raw.error())));
  if (!acceptable_scope_id(scope->scope_id)) return std::unexpected(fail(Kind::invalid_scope_id));
  auto item = validate_raw_manifest_item(std::move(*raw));
  if (!item) return std::unexpected(item.error());
  return ScopedManifestItem{std::move(scope->scope_id), std::move(*item)};
}

}  // namespace

std::string_view word(ManifestRecordErrorKind kind) noexcept {
  switch (kind) {
    case Kind::json: return "json";
    case Kind::invalid_item_id: return "invalid_item_id";
    case Kind::invalid_scope_id: return "invalid_scope_id";
    case Kind::invalid_role: return "invalid_role";
    case Kind::invalid_virtual_path: return "invalid_virtual_path";
    case Kind::unknown_record_type: return "unknown_record_type";
    case Kind::record_before_header: return "record_before_header";
    case Kind::duplicate_header: return "duplicate_header";
    case Kind::item_before_scope: return "item_before_scope";
    case Kind::item_scope_mismatch: return "item_scope_mismatch";
    case Kind::duplicate_scope: return "duplicate_scope";
    case Kind::too_many_scopes: return "too_many_scopes";
    case Kind::invalid_header: return "invalid_header";
    case Kind::unexpected_field: return "unexpected_field";
    case Kind::io: return "io";
  }
  return "json";
}

std::string_view word(ManifestReadFault fault) noexcept {
  return fault == ManifestReadFault::invalid_utf8 ? "invalid_utf8" : "line_too_long";
}

std::string_view word(ScopeRole role) noexcept {
  switch (role) {
    case ScopeRole::owner: return "owner";
    case ScopeRole::collaborator: return "collaborator";
    case ScopeRole::reader: return "reader";
  }
  return "owner";
}

std::optional<ScopeRole> scope_role_from_word(std::string_view w) noexcept {
  if (w == "owner") return ScopeRole::owner;
  if (w == "collaborator") return ScopeRole::collaborator;
  if (w == "reader") return ScopeRole::reader;
  return std::nullopt;
}

bool is_blank_text(std::string_view text) noexcept {
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t n = white_space_length(text, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

namespace manifest_detail {

std::expected<ParsedManifestLine, ManifestRecordError> parse_manifest_line(std::string_view line) {
  auto parsed = json::parse(line);
  if (!parsed) return std::unexpected(ManifestRecordError::from_json(std::move(parsed.error())));
  json::Value value = json::keep_last_key(std::move(*parsed));

  auto type = json::from_value<RecordTypeKey>(value);
  if (!type) return std::unexpected(ManifestRecordError::from_json(std::move(type.error())));
  std::span<const std::string_view> foreign;
  if (type->record_type == "manifest") {
    foreign = manifest_foreign_keys;
  } else if (type->record_type == "scope") {
    foreign = scope_foreign_keys;
  } else if (type->record_type == "item") {
    foreign = item_foreign_keys;
  } else {
    return std::unexpected(fail(Kind::unknown_record_type));
  }
  // The kind may have been read from an array's first element; only an
  // object is a record.
  if (!value.is_object()) {
    return std::unexpected(ManifestRecordError::from_json(json::invalid_type(value, "a manifest record object")));
  }
  if (has_foreign_key(value, foreign)) return std::unexpected(fail(Kind::unexpected_field));

  std::expected<ManifestRecord, ManifestRecordError> record = ManifestHeaderMark{};
  if (type->record_type == "scope") {
    record = read_scope(value);
  } else if (type->record_type == "item") {
    record = read_scoped_item(value);
  }
  if (!record) return std::unexpected(std::move(record.error()));
  return ParsedManifestLine{std::move(*record), std::move(value)};
}

}  // namespace manifest_detail

std::expected<ManifestRecord, ManifestRecordError> parse_manifest_record(std::string_view line) {
  auto parsed = manifest_detail::parse_manifest_line(line);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return std::move(parsed->record);
}

std::expected<ManifestItem, ManifestRecordError> parse_remote_manifest_item(const json::Value& value) {
  return read_item(json::keep_last_key(value));
}

std::expected<ManifestItem, ManifestRecordError> validate_raw_manifest_item(RawManifestItem raw) {
  if (is_blank_text(raw.item_id)) return std::unexpected(fail(Kind::invalid_item_id));
  RemoteItemKind kind = RemoteItemKind::file;
  if (raw.item_type) {
    kind = *raw.item_type;
  } else if (raw.folder == true) {
    kind = RemoteItemKind::folder;
  }
  // Folders have no content; some producers send "" for "no hash". A file's
  // empty hash is a real value and stays.
  if (kind == RemoteItemKind::folder && raw.content_hash && raw.content_hash->empty()) raw.content_hash.reset();
  return ManifestItem{raw.owner_id,
                      std::move(raw.item_id),
                      std::move(raw.parent_item_id),
                      std::move(raw.name),
                      kind,
                      raw.revision,
                      raw.modified,
                      raw.deleted,
                      raw.size,
                      std::move(raw.content_hash)};
}

std::expected<void, ManifestRecordError> validate_scope_virtual_path(std::string_view path) {
  const auto invalid = std::unexpected(fail(Kind::invalid_virtual_path));
  if (path.empty() || path.size() > max_virtual_path_bytes || path.front() != '/') return invalid;
  if (path.find('\\') != std::string_view::npos || path.find('\0') != std::string_view::npos) return invalid;
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string_view segment = path.substr(start, end - start);
    if (segment == "." || segment == "..") return invalid;
    start = end + 1;
  }
  return {};
}

std::string serialize_manifest_item(const ManifestItem& item) { return json::write(item); }

std::expected<ManifestScope, ManifestRecordError> new_manifest_scope(std::string scope_id, std::string virtual_path,
                                                                     ScopeRole role) {
  if (!acceptable_scope_id(scope_id)) return std::unexpected(fail(Kind::invalid_scope_id));
  if (auto path = validate_scope_virtual_path(virtual_path); !path) return std::unexpected(path.error());
  return ManifestScope{std::move(scope_id), std::move(virtual_path), role};
}

std::expected<ScopedManifestItem, ManifestRecordError> new_scoped_manifest_item(std::string scope_id,
                                                                                ManifestItem item) {
  if (!acceptable_scope_id(scope_id)) return std::unexpected(fail(Kind::invalid_scope_id));
  if (is_blank_text(item.item_id)) return std::unexpected(fail(Kind::invalid_item_id));
  return ScopedManifestItem{std::move(scope_id), std::move(item)};
}

}  // namespace velmora::core
