#pragma once

// The records of the remote manifest stream: one JSON object per line, its
// kind named by "record_type" ("manifest", "scope" or "item"). Reading one
// line is pure and keeps no state; the order rules of a whole stream are in
// model/manifest/manifest_stream.h.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "model/json/shape.h"
#include "model/manifest/manifest_item.h"

namespace velmora::core {

// ---- failures ----

enum class ManifestRecordErrorKind : std::uint8_t {
  json,                  // not one JSON value, or not the record's shape
  invalid_item_id,       // "item_id" blank after trimming
  invalid_scope_id,      // "scope_id" blank after trimming or over 512 bytes
  invalid_role,          // not "owner", "collaborator" or "reader"
  invalid_virtual_path,  // breaks the virtual path rule
  unknown_record_type,
  record_before_header,
  duplicate_header,
  item_before_scope,
  item_scope_mismatch,
  duplicate_scope,
  too_many_scopes,
  invalid_header,
  unexpected_field,  // a key of another record kind
  io,                // the stream itself could not be read as lines
};
// The snake_case of the kind: "json", "invalid_item_id", …, "io".
std::string_view word(ManifestRecordErrorKind kind) noexcept;

// Why the bytes of a stream could not be read as lines.
enum class ManifestReadFault : std::uint8_t { line_too_long, invalid_utf8 };
std::string_view word(ManifestReadFault fault) noexcept;  // "line_too_long", "invalid_utf8"

struct ManifestRecordError {
  ManifestRecordErrorKind kind = ManifestRecordErrorKind::json;
  std::optional<json::Error> json;         // set for `json`: the reader's own error
  std::optional<ManifestReadFault> fault;  // set for `io`

  static ManifestRecordError of(ManifestRecordErrorKind kind) { return {kind, std::nullopt, std::nullopt}; }
  static ManifestRecordError from_json(json::Error error) {
    return {ManifestRecordErrorKind::json, std::move(error), std::nullopt};
  }
  static ManifestRecordError from_read(ManifestReadFault fault) {
    return {ManifestRecordErrorKind::io, std::nullopt, fault};
  }
};

// ---- records as the remote service sends them ----

// An item of the change feed or a manifest, before validation. Keys that are
// not listed are ignored; "bytes" is another name of "size" and "checksum"
// of "content_hash" (a record carrying both names of one key is refused).
struct RawManifestItem {
  std::uint64_t owner_id = 0;
  std::string item_id;
  std::optional<std::string> parent_item_id;
  std::string name;
  std::optional<RemoteItemKind> item_type;
  std::optional<bool> folder;
  std::uint64_t revision = 0;
  std::uint64_t modified = 0;  // milliseconds since the Unix epoch
  bool deleted = false;        // may be absent, but not null
  std::optional<std::uint64_t> size;
  std::optional<std::string> content_hash;
};
constexpr auto json_shape(std::type_identity<RawManifestItem>) {
  return json::record<RawManifestItem>(
             "RawManifestItem", json::field<&RawManifestItem::owner_id>("owner_id"),
             json::field<&RawManifestItem::item_id>("item_id"),
             json::field<&RawManifestItem::parent_item_id>("parent_item_id"),
             json::field<&RawManifestItem::name>("name"), json::field<&RawManifestItem::item_type>("item_type"),
             json::field<&RawManifestItem::folder>("folder"), json::field<&RawManifestItem::revision>("revision"),
             json::field<&RawManifestItem::modified>("modified"),
             json::field<&RawManifestItem::deleted>("deleted", json::defaulted),
             json::field<&RawManifestItem::size>("size"), json::field<&RawManifestItem::content_hash>("content_hash"))
      .object_only();
}

// The header record's own key; the rest of the header is read only where a
// caller needs it (the subtree header below).
struct ManifestHeader {
  std::string generation;

  friend bool operator==(const ManifestHeader&, const ManifestHeader&) = default;
};
constexpr auto json_shape(std::type_identity<ManifestHeader>) {
  return json::record<ManifestHeader>("ManifestHeader", json::field<&ManifestHeader::generation>("generation"))
      .object_only();
}

// What the header of a subtree manifest carries beside its generation.
struct SubtreeManifestHeader {
  std::uint64_t version = 0;
  std::string generation;
  std::uint64_t watermark = 0;
  std::string kind;
  std::string manifest_id;
  std::string mutation_id;
  std::string root_item_id;

  friend bool operator==(const SubtreeManifestHeader&, const SubtreeManifestHeader&) = default;
};
constexpr auto json_shape(std::type_identity<SubtreeManifestHeader>) {
  using H = SubtreeManifestHeader;
  return json::record<H>("SubtreeManifestHeader", json::field<&H::version>("version"),
                         json::field<&H::generation>("generation"), json::field<&H::watermark>("watermark"),
                         json::field<&H::kind>("kind"), json::field<&H::manifest_id>("manifest_id"),
                         json::field<&H::mutation_id>("mutation_id"), json::field<&H::root_item_id>("root_item_id"))
      .object_only();
}

// ---- one parsed line ----

// The header record: its keys are read by the stream, not here.
struct ManifestHeaderMark {
  friend bool operator==(const ManifestHeaderMark&, const ManifestHeaderMark&) = default;
};

// Alternatives in the order "manifest", "scope", "item".
using ManifestRecord = std::variant<ManifestHeaderMark, ManifestScope, ScopedManifestItem>;

// The bytes of one line (a trailing newline may be included) as a typed
// record. Where an object repeats a key the last occurrence counts; a value
// that is not an object is refused as `json` whatever its "record_type" says.
std::expected<ManifestRecord, ManifestRecordError> parse_manifest_record(std::string_view line);

// The item of an upsert of the change feed (no "scope_id"), read from an
// already parsed value and validated. A shape error is `json`.
std::expected<ManifestItem, ManifestRecordError> parse_remote_manifest_item(const json::Value& value);

// Refuses a blank "item_id" (`invalid_item_id`) and resolves the item's kind:
// "item_type" decides when given, else "folder" true means a folder. A
// folder's empty content hash becomes absent.
std::expected<ManifestItem, ManifestRecordError> validate_raw_manifest_item(RawManifestItem raw);

// 1 to 4096 bytes, starting with "/", no backslash or zero byte, and no
// segment "." or ".."; empty segments are allowed, so "/" alone is valid.
std::expected<void, ManifestRecordError> validate_scope_virtual_path(std::string_view path);

// The ten-key JSON form of the item, keys in declaration order, absent
// values as null.
std::string serialize_manifest_item(const ManifestItem& item);

// A scope from another source (the store), checked like a scope record:
// `invalid_scope_id` or `invalid_virtual_path`.
std::expected<ManifestScope, ManifestRecordError> new_manifest_scope(std::string scope_id, std::string virtual_path,
                                                                     ScopeRole role);

// `invalid_scope_id`, then `invalid_item_id`.
std::expected<ScopedManifestItem, ManifestRecordError> new_scoped_manifest_item(std::string scope_id,
                                                                                ManifestItem item);

// The longest accepted "scope_id", in bytes (untrimmed).
inline constexpr std::size_t max_scope_id_bytes = 512;
// The longest accepted "virtual_path", in bytes.
inline constexpr std::size_t max_virtual_path_bytes = 4096;

// True when the text holds nothing but Unicode white space (the empty text
// included). Bytes that are not well-formed UTF-8 count as not white space.
bool is_blank_text(std::string_view text) noexcept;

}  // namespace velmora::core
