#pragma once

// Every file-system call of placeholder creation, conversion and parent
// resolution, made on handle tokens of one connection's table. Opening
// registers the new handle; every other operation looks its token up and
// keeps the table lock across its native calls, so a connection's handle
// work runs one call at a time.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "placeholders/echo_records.h"
#include "placeholders/native_opens.h"
#include "placeholders/placeholder_item_request.h"
#include "raw/placeholder_port.h"
#include "raw/owned_file_handle.h"
#include "raw/placeholder_info.h"
#include "shell_ui/exact_name_check.h"

namespace velmora::windows {

// A fact query that failed: with the Windows error when a platform call
// reported one, without when the token was unknown or the answer malformed.
struct FactFailure {
  bool platform = false;
  win::DWORD error = 0;
};

struct IdFacts {
  std::uint64_t volume_serial = 0;
  std::array<std::uint8_t, 16> file_id{};
  bool folder = false;
};

struct AttributeFacts {
  std::uint32_t attributes = 0;
  std::uint32_t reparse_tag = 0;
  bool folder = false;
  bool directory = false;
  bool delete_pending = false;
  bool reparse_point = false;
};

enum class PlaceholderStateClass : std::uint8_t { other = 0, placeholder = 1, invalid = 2 };

// Failures of the creation call: 4 not made, 5 refused.
enum class CreationCallFailure : std::uint8_t { not_made = 4, refused = 5 };

// A conversion failure: its variant and the step's detail code.
struct ConversionFailure {
  std::uint8_t variant = 6;
  std::uint8_t detail = 0;
  friend bool operator==(const ConversionFailure&, const ConversionFailure&) = default;
};

struct ConversionRequest {
  std::string name;
  std::vector<std::uint8_t> identity;
  std::uint64_t size = 0;
  ExpectedItem expected;
};

// A restored item to be converted exactly at its recorded link.
struct LinkRequest {
  bool exact_link = false;
  ConversionRequest conversion;
  std::vector<std::uint8_t> link_key;
  std::uint64_t link_usn = 0;
};

class PlaceholderHandlePort {
 public:
  PlaceholderHandlePort(std::shared_ptr<PlaceholderPort> port, std::shared_ptr<HandleTable> table)
      : port_(std::move(port)), table_(std::move(table)) {}

  std::expected<HandleToken, std::uint8_t> open_path(std::u16string_view path);
  std::expected<HandleToken, std::uint8_t> open_child(HandleToken parent, std::string_view name);
  std::expected<HandleToken, std::uint8_t> open_by_file_id(HandleToken volume, const std::array<std::uint8_t, 16>& file_id,
                                                           std::uint32_t access, std::uint32_t share, std::uint32_t flags);
  std::expected<IdFacts, FactFailure> id_facts(HandleToken token);
  std::expected<AttributeFacts, FactFailure> attribute_and_standard_facts(HandleToken token);
  // Nothing when the Cloud Files table is absent.
  static std::optional<PlaceholderStateClass> placeholder_state_from_tag(std::uint32_t attributes,
                                                                         std::uint32_t reparse_tag);
  std::expected<SyncRootIdentity, std::uint8_t> sync_root_identity(HandleToken token);
  std::optional<std::u16string> short_final_path(HandleToken token);
  std::expected<std::vector<std::string>, std::uint8_t> final_path_components(HandleToken token);
  std::expected<std::vector<std::uint8_t>, PlaceholderQueryFailure> placeholder_identity(HandleToken token);
  static NameComparison names_equal(std::string_view a, std::string_view b);
  InspectionOutcome inspect_child(HandleToken parent, std::string_view name);
  ChildInspection inspect_child_via_probe(HandleToken token, std::string_view name);
  InspectionOutcome inspect_item(HandleToken token, std::string_view name);
  FileResult<void> rename_and_mark_in_sync(OwnedFileHandle& item, HandleToken folder, const std::u16string& new_name,
                                           const std::vector<std::uint8_t>& identity, std::optional<ModifiedStamp> stamp);
  FileResult<void> rename_into(OwnedFileHandle& item, HandleToken folder, const std::u16string& new_name);
  std::expected<PlaceholderCreateAnswer, CreationCallFailure> create_placeholders(
      HandleToken parent, const std::vector<PlaceholderItemRequest>& requests);
  std::expected<InspectionOutcome, ConversionFailure> bind_existing(HandleToken parent,
                                                                    const PlaceholderItemRequest& request);
  std::expected<InspectionOutcome, ConversionFailure> convert_child(HandleToken parent, std::string_view name,
                                                                    const std::vector<std::uint8_t>& identity,
                                                                    std::uint8_t kind, std::uint64_t size,
                                                                    const ExpectedItem& expected);
  std::expected<std::int64_t, ConversionFailure> convert_replacement(HandleToken parent, const ConversionRequest& request);
  std::expected<std::int64_t, ConversionFailure> convert_restored_link(HandleToken parent, const LinkRequest& request);
  // The token's handle serves as the volume handle of the USN reads.
  HandleCheck matches_content_snapshot(HandleToken token, OwnedFileHandle& item, const StableContentSnapshot& snapshot);
  HandleCheck matches_observation(HandleToken token, OwnedFileHandle& item, const ValidatedLocalObservation& observation);
  std::expected<std::int64_t, ConversionFailure> convert_owned_snapshot(HandleToken parent,
                                                                        const StableContentSnapshot& snapshot);
  void close(HandleToken token);

  HandleTable& table() { return *table_; }
  const std::shared_ptr<HandleTable>& shared_table() const { return table_; }
  PlaceholderPort& port() { return *port_; }

 private:
  std::shared_ptr<PlaceholderPort> port_;
  std::shared_ptr<HandleTable> table_;
};

// The largest modification time the creation call takes, in milliseconds.
inline constexpr std::uint64_t max_placeholder_modified_ms = 1'833'029'933'770'955;

// Whether an open handle is still the file a writer or an observation
// recorded (see HandleCheck).
HandleCheck handle_matches_writer_proof(OwnedFileHandle& handle, win::HANDLE volume, const StableContentSnapshot& snapshot);
HandleCheck handle_matches_validated_observation(OwnedFileHandle& handle, win::HANDLE volume,
                                                 const ValidatedLocalObservation& observation);

}  // namespace velmora::windows
