#pragma once

// Acting on one item of the sync root after proving what it is: the item
// and its folder are opened by file id and checked like every resolved
// folder, the item must be a direct child of that folder under the expected
// name, and only then is it opened by its full path, inspected, and, when
// the system's own write left it dirty at exactly the expected USN, marked
// in sync again and proven on a fresh handle.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "placeholders/echo_records.h"
#include "placeholders/native_opens.h"
#include "placeholders/parent_resolver/parent_resolver.h"

namespace velmora::windows {

// The guards under which a plain item found by its file id may be bound.
struct BindGuards {
  bool enabled = false;
  std::int64_t usn = 0;
  std::vector<std::uint8_t> key;
  std::optional<std::vector<std::uint8_t>> parent_identity;
};

// What the engine expects of an item it wrote itself (its echo).
struct EchoAcknowledgementRequest {
  std::vector<std::uint8_t> item_key;    // 32 bytes
  std::vector<std::uint8_t> parent_key;  // 32 bytes
  std::int64_t usn = 0;
  std::vector<std::uint8_t> identity;  // the 64-byte blob
  std::string name;
  std::int64_t size = 0;
  bool parent_is_root = false;
  std::uint8_t kind = item_kind_file;
  bool bound_by_id = false;
  std::optional<std::vector<std::uint8_t>> parent_identity;  // the parent folder's blob
  std::optional<BindGuards> guards;
};

// A replacement bind to settle: the item as the engine expects it and the
// observation that proved it.
struct ReplacementBindRequest {
  EchoAcknowledgementRequest item;
  ValidatedLocalObservation observation;
};

struct SettledItem {
  std::int64_t usn = 0;
  std::optional<std::u16string> short_path;
};

// An item proven to be the expected direct child of the expected folder.
struct ProvenItem {
  std::vector<std::string> components;
  std::u16string full_path;
};

struct ItemProofRequest {
  std::vector<std::uint8_t> item_key;
  std::vector<std::uint8_t> parent_key;
  std::string name;
  bool parent_is_root = false;
  bool echo_bound_by_id = false;  // a failed open is then reported as 53
};
std::expected<ProvenItem, NativeOutcome> prove_item_and_parent(const ParentResolver& resolver,
                                                               const ItemProofRequest& request);

// One item opened by its file id and checked under the root (volume, file
// id, kind, sync-root identity, path under the root); a differing identity
// is reported with `identity_code`.
struct CheckedItem {
  std::shared_ptr<ResolvedLink> link;
  std::vector<std::string> components;
};
std::expected<CheckedItem, NativeOutcome> open_checked_by_id(const ParentResolver& resolver, const ParsedPlatformKey& key,
                                                             bool bound_by_id, std::uint8_t identity_code);
// The same from a key, with the key and root checks first.
std::expected<CheckedItem, NativeOutcome> prove_item(const ParentResolver& resolver, const std::vector<std::uint8_t>& key,
                                                     std::uint8_t identity_code);

std::expected<SettledItem, NativeOutcome> acknowledge_native_echo_detailed(const ParentResolver& resolver,
                                                                           const EchoAcknowledgementRequest& request);
std::expected<std::int64_t, NativeOutcome> acknowledge_native_echo(const ParentResolver& resolver,
                                                                   const EchoAcknowledgementRequest& request);

// Binds a plain file found by its file id where it stands, or settles the
// placeholder found there.
std::expected<std::int64_t, NativeOutcome> bind_source_by_id(const ParentResolver& resolver,
                                                             const EchoAcknowledgementRequest& request);
std::expected<std::int64_t, NativeOutcome> settle_same_content(const ParentResolver& resolver,
                                                               const StableContentSnapshot& snapshot);
std::expected<std::int64_t, NativeOutcome> settle_replacement_bind(const ParentResolver& resolver,
                                                                   const ReplacementBindRequest& request);

// Opens an item by its key, verifies it under the root and inspects it.
InspectionOutcome probe_item_by_key(const ParentResolver& resolver, const std::vector<std::uint8_t>& key);

// The full path of an item from its components: a drive or UNC path in
// verbatim form, at most 32767 units; nothing for any other form.
std::optional<std::u16string> full_path_of(const std::vector<std::string>& components);

// A failed guarded marking as the outcome the item operations report.
NativeOutcome restore_outcome(const MarkingReport& report);

// The coded failures of the item operations.
inline NativeOutcome coded(std::uint8_t code) { return NativeOutcome{0, 0, code}; }
inline std::unexpected<NativeOutcome> code_failure(std::uint8_t code) { return std::unexpected(coded(code)); }
NativeOutcome coded(std::uint8_t code, const FileHandleError& error);

}  // namespace velmora::windows
