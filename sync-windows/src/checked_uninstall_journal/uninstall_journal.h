#pragma once

// The checked uninstall's record of the sync roots it is about to retire,
// with the registry keys each root's shell registration consists of, kept
// as "checked-uninstall-intent.json" in the application directory so that
// an interrupted uninstall resumes against the same facts. Written once:
// through a ".part" scratch file made with create-new semantics and moved
// into place by a move that never replaces; an intent already there refuses
// every later write.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/digest.h"
#include "raw/api/base.h"
#include "shell_registration/sync_root_id.h"
#include "shell_ui/registry_tree.h"

namespace velmora::windows {

inline constexpr std::uint32_t checked_uninstall_journal_version = 1;
inline constexpr std::size_t max_journal_roots = 64;
inline constexpr std::size_t max_journal_graph_keys = 16;
inline constexpr std::size_t max_journal_id_bytes = 256;
inline constexpr std::size_t journal_clsid_bytes = 38;
inline constexpr std::size_t max_journal_path_bytes = 4096;
inline constexpr std::size_t max_journal_key_values = 16;
inline constexpr std::size_t max_journal_key_children = 8;
inline constexpr std::size_t max_journal_value_name_bytes = 512;
inline constexpr std::size_t max_journal_value_bytes = 32768;
// Paths, value names, value data and child names of the whole document
// together; also the largest file the reader takes.
inline constexpr std::size_t journal_budget_bytes = 524288;

inline constexpr std::u16string_view checked_uninstall_intent_name = u"checked-uninstall-intent.json";
inline constexpr std::u16string_view checked_uninstall_scratch_name = u"checked-uninstall-intent.json.part";

struct RetiredRootIntent {
  RegistrationTag tag{};
  core::Digest32 certificate_digest{};
  std::string id;     // the sync-root id
  std::string clsid;  // the namespace class id, braced
  std::vector<RegistryKeySnapshot> graph;
  friend bool operator==(const RetiredRootIntent&, const RetiredRootIntent&) = default;
};

struct CheckedUninstallJournal {
  std::uint32_t version = checked_uninstall_journal_version;
  std::vector<RetiredRootIntent> roots;  // ascending tag order
  friend bool operator==(const CheckedUninstallJournal&, const CheckedUninstallJournal&) = default;
};

// Every content fault is `invalid_data` (its text: "invalid checked-
// uninstall intent"); a failed system call is `system` with its code.
enum class JournalErrorKind : std::uint8_t { invalid_data = 0, system = 1 };
std::string_view word(JournalErrorKind kind) noexcept;
inline constexpr std::string_view invalid_intent_text = "invalid checked-uninstall intent";

struct JournalError {
  JournalErrorKind kind = JournalErrorKind::invalid_data;
  win::DWORD code = 0;  // the system's error code for `system`
  friend bool operator==(const JournalError&, const JournalError&) = default;
};

std::expected<void, JournalError> validate_checked_uninstall_journal(const CheckedUninstallJournal& journal);
// Sorted by tag (stable; repeats are not merged and so fail validation).
std::expected<CheckedUninstallJournal, JournalError> build_checked_uninstall_journal(
    std::vector<RetiredRootIntent> roots);

// The stored text: no whitespace, keys in declaration order.
std::string encode_checked_uninstall_journal(const CheckedUninstallJournal& journal);
// Exactly the stored keys, each once; whitespace is accepted. Not validated.
std::expected<CheckedUninstallJournal, JournalError> decode_checked_uninstall_journal(std::string_view text);

// Nothing when no file of that name exists in the directory.
std::expected<std::optional<CheckedUninstallJournal>, JournalError> read_journal_file(
    std::u16string_view application_directory, std::u16string_view file_name);
std::expected<std::optional<CheckedUninstallJournal>, JournalError> read_checked_uninstall_intent(
    std::u16string_view application_directory);
std::expected<void, JournalError> write_checked_uninstall_intent(const CheckedUninstallJournal& journal,
                                                                 std::u16string_view application_directory);

}  // namespace velmora::windows
