#pragma once

// The file-system reads and opens the placeholder operations share: a child
// opened by name relative to a verified folder, an item opened by volume and
// file id, an item's own name and final path, names compared as the
// platform compares them, an item's USN read under a stable journal, and the
// two item probes the exact-name inspection reads through.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "raw/handle_replies.h"
#include "raw/placeholder_port.h"
#include "shell_ui/exact_name_check.h"

namespace velmora::windows {

enum class NameComparison : std::uint8_t { equal, not_equal, failed = 2 };

// Ordinal comparison that ignores case, as the platform compares names.
NameComparison names_equal_ignore_case(std::string_view a, std::string_view b);

enum class OpenMode : std::uint8_t { read, write };

// A child of an open folder, by its name; the token of the new handle or an
// open failure (0 not found, 1 other, 2 sharing violation, 3 refused).
std::expected<HandleToken, std::uint8_t> open_child_relative(HandleTable& table, HandleToken parent,
                                                             std::string_view name, OpenMode mode);

// Opens the item a callback names by its volume and file id and inspects it
// as its own parent.
std::expected<InspectionOutcome, std::uint8_t> open_by_volume_and_file_id(std::u16string_view volume_path,
                                                                          std::int64_t file_id);


std::expected<std::vector<std::string>, std::uint8_t> final_path_components(PlaceholderPort& port, win::HANDLE handle);

std::expected<std::int64_t, std::uint8_t> read_file_usn(PlaceholderPort& port, win::HANDLE handle);
// The volume's journal id, byte order reversed; nothing when the call failed
// or the reply has none of the journal data sizes.
std::expected<std::uint64_t, std::uint8_t> query_journal_id(PlaceholderPort& port, win::HANDLE volume);

struct ParsedPlatformKey {
  std::uint64_t volume_serial = 0;
  std::array<std::uint8_t, 16> file_id{};
  core::PlatformKeyKind kind = core::PlatformKeyKind::file;
};
std::optional<ParsedPlatformKey> parse_platform_key(std::span<const std::uint8_t> bytes);

// The probe over the handle tokens of a connection's table.
class TokenItemProbe final : public ItemProbe {
 public:
  explicit TokenItemProbe(std::shared_ptr<HandleTable> table) : table_(std::move(table)) {}
  std::expected<std::uint64_t, ChildOpen> open_child(std::uint64_t parent, std::string_view name) override;
  std::expected<ProbeName, ProbeFailure> read_name(std::uint64_t token) override;
  std::expected<ProbeAttributes, ProbeFailure> read_attribute_tag(std::uint64_t token) override;
  std::expected<std::uint32_t, ProbeFailure> placeholder_state(std::uint64_t token, const ProbeAttributes& attributes) override;
  std::expected<ProbeMetadata, ProbeFailure> read_metadata(std::uint64_t token) override;
  std::expected<ProbePlaceholderInfo, ProbeFailure> read_placeholder_info(std::uint64_t token) override;
  std::expected<ProbeFileIds, ProbeFailure> read_file_ids(std::uint64_t token) override;
  std::expected<ProbeUsn, ProbeFailure> read_usn(std::uint64_t token, std::uint64_t parent) override;
  void release(std::uint64_t token) override;

 private:
  std::shared_ptr<HandleTable> table_;
};

// The probe over one handle the caller keeps and closes; it answers only for
// its one token and knows no journal.
class BorrowedHandleProbe final : public ItemProbe {
 public:
  BorrowedHandleProbe(PlaceholderPort& port, win::HANDLE handle, std::uint64_t token)
      : port_(port), handle_(handle), token_(token) {}
  std::expected<std::uint64_t, ChildOpen> open_child(std::uint64_t parent, std::string_view name) override;
  std::expected<ProbeName, ProbeFailure> read_name(std::uint64_t token) override;
  std::expected<ProbeAttributes, ProbeFailure> read_attribute_tag(std::uint64_t token) override;
  std::expected<std::uint32_t, ProbeFailure> placeholder_state(std::uint64_t token, const ProbeAttributes& attributes) override;
  std::expected<ProbeMetadata, ProbeFailure> read_metadata(std::uint64_t token) override;
  std::expected<ProbePlaceholderInfo, ProbeFailure> read_placeholder_info(std::uint64_t token) override;
  std::expected<ProbeFileIds, ProbeFailure> read_file_ids(std::uint64_t token) override;
  std::expected<ProbeUsn, ProbeFailure> read_usn(std::uint64_t token, std::uint64_t parent) override;
  void release(std::uint64_t token) override;

 private:
  PlaceholderPort& port_;
  win::HANDLE handle_;
  std::uint64_t token_;
};

}  // namespace velmora::windows
