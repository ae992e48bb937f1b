#pragma once

// Small services the placeholder operations share: the per-thread record of
// the last failed native step, the link record reported for an item, the
// short form of a final path, and the notices that make Explorer refresh an
// item or a folder.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "model/item_state/identity.h"
#include "raw/placeholder_facts.h"

namespace velmora::windows {

struct NativeDiagnostic {
  static constexpr std::uint8_t not_capturing = 255;
  static constexpr std::uint8_t capturing = 2;

  std::string stage;
  std::string detail;
  std::optional<std::string> reparse_class;
  std::optional<std::string> in_sync;
  std::optional<std::string> usn_class;
  std::uint8_t state = not_capturing;
  std::uint8_t bind_flags[3] = {0, 0, 0};
  std::uint32_t bind_value = 0;
};

// All work on the calling thread's record; nothing is written while it is
// not capturing.
void arm_native_diagnostic();
NativeDiagnostic take_native_diagnostic();
void clear_native_diagnostic();
NativeDiagnostic& native_diagnostic();
void note_stage(std::string stage);
void note_reparse_class(std::uint32_t reparse_tag);
// In-sync state 0 "not_in_sync", 2 "invalid", anything else "in_sync"; the
// number's class "zero", "positive" or "invalid".
void note_in_sync_and_usn(std::uint32_t in_sync_state, std::int64_t number);

// Open-by-id failure classes 0 to 3.
std::string_view source_by_id_stage(std::uint8_t open_class);

struct PlatformLinkRecord {
  std::vector<std::uint8_t> key;  // 1 to 4096 bytes
  std::optional<ParentLink> parent;
  std::int64_t usn = 0;  // never 0
};

inline constexpr std::uint8_t link_record_refused = 5;

std::expected<PlatformLinkRecord, std::uint8_t> new_platform_link_record(std::vector<std::uint8_t> key,
                                                                         std::int64_t usn);
void attach_parent_link(PlatformLinkRecord& record, ParentLink link);

// A drive or UNC path of at most 259 units followed by its NUL, from a
// final path; nothing when it cannot be one.
std::optional<std::u16string> short_path(std::u16string_view final_path);

// SHChangeNotify for one item or one folder; the path is consumed.
void notify_item_updated(std::u16string path);
void notify_folder_updated(std::u16string path);

}  // namespace velmora::windows
