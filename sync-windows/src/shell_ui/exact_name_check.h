#pragma once

// Proves that an open item is exactly the placeholder the caller means: its
// name as stored, its kind, a placeholder state consistent with its
// attributes, one link, no pending delete, an identity, and sizes that agree
// with each other. The facts come from an item probe, one call at a time;
// the item can change between calls, so every answer names the item it is
// about and the kind is checked three times.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/item_state/identity.h"
#include "placeholders/native_diagnostics.h"
#include "raw/placeholder_facts.h"

namespace velmora::windows {

enum class ProbeFailure : std::uint8_t {
  refused,  // the answer rules the item out
  failed,   // no answer: a platform call failed or the Cloud Files table is absent
};

struct ProbeName {
  std::uint64_t token = 0;
  std::u16string name;
};
struct ProbeAttributes {
  std::uint64_t token = 0;
  std::uint32_t attributes = 0;
  std::uint32_t reparse_tag = 0;
};
struct ProbeMetadata {
  std::uint64_t token = 0;
  std::int64_t size = 0;
  std::int64_t created = 0;
  std::int64_t modified = 0;
  std::uint32_t links = 0;
  bool delete_pending = false;
  bool directory = false;
};
enum class ProbeInSync : std::uint8_t { in_sync, not_in_sync, invalid };
struct ProbePlaceholderInfo {
  std::uint64_t token = 0;
  std::vector<std::uint8_t> identity;
  std::int64_t on_disk = 0;
  std::int64_t validated = 0;
  std::int64_t modified = 0;
  std::int64_t properties = 0;
  ProbeInSync in_sync = ProbeInSync::invalid;
};
struct ProbeFileIds {
  std::uint64_t token = 0;
  std::uint64_t volume_serial = 0;
  std::array<std::uint8_t, 16> file_id{};
  bool directory = false;
};
struct ProbeUsn {
  std::uint64_t token = 0;
  std::int64_t usn = 0;
  bool journal_known = false;
  std::uint64_t journal_id = 0;
};

enum class ChildOpen : std::uint8_t { absent, failed, refused };

class ItemProbe {
 public:
  virtual ~ItemProbe() = default;
  virtual std::expected<std::uint64_t, ChildOpen> open_child(std::uint64_t parent, std::string_view name) = 0;
  virtual std::expected<ProbeName, ProbeFailure> read_name(std::uint64_t token) = 0;
  virtual std::expected<ProbeAttributes, ProbeFailure> read_attribute_tag(std::uint64_t token) = 0;
  virtual std::expected<std::uint32_t, ProbeFailure> placeholder_state(std::uint64_t token,
                                                                       const ProbeAttributes& attributes) = 0;
  virtual std::expected<ProbeMetadata, ProbeFailure> read_metadata(std::uint64_t token) = 0;
  virtual std::expected<ProbePlaceholderInfo, ProbeFailure> read_placeholder_info(std::uint64_t token) = 0;
  virtual std::expected<ProbeFileIds, ProbeFailure> read_file_ids(std::uint64_t token) = 0;
  virtual std::expected<ProbeUsn, ProbeFailure> read_usn(std::uint64_t token, std::uint64_t parent) = 0;
  virtual void release(std::uint64_t token) = 0;
};

struct ChildInspection {
  InspectionOutcome outcome;
  bool exact = true;  // false when the stored name differs only in case
};

InspectionOutcome inspect_exact_path_for_shell(ItemProbe& probe, std::uint64_t item, std::uint64_t parent,
                                               std::string_view expected_name);
ChildInspection inspect_exact_child(ItemProbe& probe, std::uint64_t parent, std::string_view name);

// 0, 1 or 2; nothing when the sizes contradict each other.
std::optional<std::uint8_t> classify_placeholder_ranges(bool directory, std::int64_t size, std::int64_t on_disk,
                                                        std::int64_t validated, std::int64_t modified);

}  // namespace velmora::windows
