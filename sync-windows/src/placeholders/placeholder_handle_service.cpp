#include "placeholders/placeholder_handle_service.h"

#include <cstring>

#include "placeholders/in_place_conversion.h"
#include "placeholders/native_diagnostics.h"
#include "placeholders/request_validation.h"
#include "raw/api/cloud_files.h"
#include "raw/api/files.h"
#include "raw/cloud_filter_table.h"
#include "raw/file_identity.h"
#include "wide_text.h"

namespace velmora::windows {

namespace {

std::uint8_t open_failure_of_error(win::DWORD error) {
  switch (error) {
    case win::ERROR_FILE_NOT_FOUND:
    case win::ERROR_PATH_NOT_FOUND:
      return open_failure::not_found;
    case win::ERROR_SHARING_VIOLATION:
      return open_failure::sharing_violation;
    case win::ERROR_INVALID_FUNCTION:
    case win::ERROR_INVALID_HANDLE:
    case win::ERROR_INVALID_DATA:
    case win::ERROR_NOT_SUPPORTED:
      return open_failure::refused;
    default:
      // E_INVALIDARG reported as a last error is a refusal too.
      return static_cast<win::HRESULT>(error) == win::E_INVALIDARG ? open_failure::refused : open_failure::other;
  }
}

FactFailure unknown_token() { return FactFailure{false, 0}; }

}  // namespace

std::expected<HandleToken, std::uint8_t> PlaceholderHandlePort::open_path(std::u16string_view path) {
  if (path.find(u'\0') != std::u16string_view::npos) return std::unexpected(open_failure::other);
  const std::u16string text(path);
  const win::HANDLE handle =
      win::CreateFileW(text.c_str(), win::FILE_READ_ATTRIBUTES, win::FILE_SHARE_READ | win::FILE_SHARE_WRITE, nullptr,
                       win::OPEN_EXISTING, win::FILE_FLAG_BACKUP_SEMANTICS | win::FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (!win::usable_handle(handle)) {
    const win::DWORD error = win::GetLastError();
    return std::unexpected(error == win::ERROR_FILE_NOT_FOUND || error == win::ERROR_PATH_NOT_FOUND
                               ? open_failure::not_found
                               : open_failure::other);
  }
  return table_->register_handle(handle);
}

std::expected<HandleToken, std::uint8_t> PlaceholderHandlePort::open_child(HandleToken parent, std::string_view name) {
  return open_child_relative(*table_, parent, name, OpenMode::read);
}

std::expected<HandleToken, std::uint8_t> PlaceholderHandlePort::open_by_file_id(
    HandleToken volume, const std::array<std::uint8_t, 16>& file_id, std::uint32_t access, std::uint32_t share,
    std::uint32_t flags) {
  auto lock = table_->lock();
  const auto volume_handle = table_->lookup_locked(volume);
  if (!volume_handle) return std::unexpected(open_failure::refused);
  win::FILE_ID_DESCRIPTOR descriptor{};
  descriptor.dwSize = 24;
  descriptor.Type = win::ExtendedFileIdType;
  std::memcpy(descriptor.u.ExtendedFileId.Identifier, file_id.data(), file_id.size());
  const win::HANDLE handle = win::OpenFileById(*volume_handle, &descriptor, access, share, nullptr, flags | 0x00400000);
  if (!win::usable_handle(handle)) return std::unexpected(open_failure_of_error(win::GetLastError()));
  return table_->register_locked(handle);
}

std::expected<IdFacts, FactFailure> PlaceholderHandlePort::id_facts(HandleToken token) {
  const auto r = table_->with_handle(token, [&](win::HANDLE h) -> std::expected<IdFacts, FactFailure> {
    win::FILE_ID_INFO ids{};
    if (auto got = port_->get_file_information(h, win::FileIdInfo, &ids, sizeof ids); !got)
      return std::unexpected(FactFailure{true, got.error()});
    win::FILE_ATTRIBUTE_TAG_INFO tag{};
    if (auto got = port_->get_file_information(h, win::FileAttributeTagInfo, &tag, sizeof tag); !got)
      return std::unexpected(FactFailure{true, got.error()});
    IdFacts facts;
    facts.volume_serial = ids.VolumeSerialNumber;
    std::memcpy(facts.file_id.data(), ids.FileId.Identifier, facts.file_id.size());
    facts.folder = (tag.FileAttributes & win::FILE_ATTRIBUTE_DIRECTORY) != 0;
    return facts;
  });
  if (!r) return std::unexpected(unknown_token());
  return *r;
}

std::expected<AttributeFacts, FactFailure> PlaceholderHandlePort::attribute_and_standard_facts(HandleToken token) {
  win::FILE_ATTRIBUTE_TAG_INFO tag{};
  win::FILE_STANDARD_INFO standard{};
  {
    auto lock = table_->lock();
    const auto handle = table_->lookup_locked(token);
    if (!handle) return std::unexpected(unknown_token());
    if (win::GetFileInformationByHandleEx(*handle, win::FileAttributeTagInfo, &tag, sizeof tag) == win::FALSE ||
        win::GetFileInformationByHandleEx(*handle, win::FileStandardInfo, &standard, sizeof standard) == win::FALSE)
      return std::unexpected(FactFailure{true, win::GetLastError()});
  }
  AttributeFacts facts;
  facts.attributes = tag.FileAttributes;
  facts.reparse_tag = tag.ReparseTag;
  facts.folder = (tag.FileAttributes & win::FILE_ATTRIBUTE_DIRECTORY) != 0;
  facts.directory = standard.Directory != 0;
  facts.delete_pending = standard.DeletePending != 0;
  facts.reparse_point = (tag.FileAttributes & win::FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  return facts;
}

std::optional<PlaceholderStateClass> PlaceholderHandlePort::placeholder_state_from_tag(std::uint32_t attributes,
                                                                                       std::uint32_t reparse_tag) {
  const auto state = placeholder_state_from_attributes(attributes, reparse_tag);
  if (!state) return std::nullopt;
  if (*state == static_cast<std::uint32_t>(win::CF_PLACEHOLDER_STATE_INVALID)) return PlaceholderStateClass::invalid;
  if ((*state & (win::CF_PLACEHOLDER_STATE_PLACEHOLDER | win::CF_PLACEHOLDER_STATE_SYNC_ROOT)) != 0)
    return PlaceholderStateClass::placeholder;
  return PlaceholderStateClass::other;
}

std::expected<SyncRootIdentity, std::uint8_t> PlaceholderHandlePort::sync_root_identity(HandleToken token) {
  const auto r = table_->with_handle(token, [](win::HANDLE h) { return query_sync_root_identity(h); });
  if (!r) return std::unexpected(open_failure::refused);
  if (!*r) return std::unexpected(r->error() == SyncRootQueryFailure::Malformed ? std::uint8_t{3} : std::uint8_t{1});
  return **r;
}

std::optional<std::u16string> PlaceholderHandlePort::short_final_path(HandleToken token) {
  const auto r = table_->with_handle(token, [&](win::HANDLE h) -> std::optional<std::u16string> {
    std::u16string buffer(268, u'\0');
    const win::DWORD count = port_->get_final_path_name(h, buffer.data(), buffer.size());
    if (count < 1 || count > 267) return std::nullopt;
    return short_path(std::u16string_view(buffer.data(), count));
  });
  return r ? *r : std::nullopt;
}

std::expected<std::vector<std::string>, std::uint8_t> PlaceholderHandlePort::final_path_components(HandleToken token) {
  const auto r = table_->with_handle(token, [&](win::HANDLE h) { return windows::final_path_components(*port_, h); });
  if (!r) return std::unexpected(open_failure::refused);
  if (!*r) return std::unexpected(r->error() == name_failure::call_failed ? std::uint8_t{1} : std::uint8_t{3});
  return **r;
}

std::expected<std::vector<std::uint8_t>, PlaceholderQueryFailure> PlaceholderHandlePort::placeholder_identity(
    HandleToken token) {
  const auto r = table_->with_handle(token, [](win::HANDLE h) { return query_placeholder_identity(h); });
  if (!r) return std::unexpected(PlaceholderQueryFailure::QueryFailed);
  return *r;
}

NameComparison PlaceholderHandlePort::names_equal(std::string_view a, std::string_view b) {
  return names_equal_ignore_case(a, b);
}

InspectionOutcome PlaceholderHandlePort::inspect_child(HandleToken parent, std::string_view name) {
  const auto child = open_child_relative(*table_, parent, name, OpenMode::read);
  if (!child) {
    const auto code = child.error() == open_failure::not_found ? InspectionOutcomeCode::Absent
                      : child.error() == open_failure::refused ? InspectionOutcomeCode::Mismatch
                                                               : InspectionOutcomeCode::Unavailable;
    return InspectionOutcome{code, std::nullopt};
  }
  TokenItemProbe probe(table_);
  auto outcome = inspect_exact_path_for_shell(probe, *child, parent, name);
  table_->close_token(*child);
  return outcome;
}

ChildInspection PlaceholderHandlePort::inspect_child_via_probe(HandleToken token, std::string_view name) {
  TokenItemProbe probe(table_);
  return inspect_exact_child(probe, token, name);
}

InspectionOutcome PlaceholderHandlePort::inspect_item(HandleToken token, std::string_view name) {
  TokenItemProbe probe(table_);
  return inspect_exact_path_for_shell(probe, token, token, name);
}

FileResult<void> PlaceholderHandlePort::rename_and_mark_in_sync(OwnedFileHandle& item, HandleToken folder,
                                                                const std::u16string& new_name,
                                                                const std::vector<std::uint8_t>& identity,
                                                                std::optional<ModifiedStamp> stamp) {
  const auto r = table_->with_handle(
      folder, [&](win::HANDLE h) { return windows::rename_and_mark_in_sync(item, h, new_name, identity, stamp); });
  if (!r) return std::unexpected(FileHandleError::invalid());
  return *r;
}

FileResult<void> PlaceholderHandlePort::rename_into(OwnedFileHandle& item, HandleToken folder,
                                                    const std::u16string& new_name) {
  const auto r = table_->with_handle(folder, [&](win::HANDLE h) { return item.rename_relative(h, new_name); });
  if (!r) return std::unexpected(FileHandleError::invalid());
  return *r;
}

std::expected<PlaceholderCreateAnswer, CreationCallFailure> PlaceholderHandlePort::create_placeholders(
    HandleToken parent, const std::vector<PlaceholderItemRequest>& requests) {
  const auto refused = std::unexpected(CreationCallFailure::refused);
  if (requests.empty() || requests.size() > 512) return refused;
  std::vector<PlaceholderCreateEntry> entries;
  entries.reserve(requests.size());
  for (const PlaceholderItemRequest& request : requests) {
    if (request.modified_ms > max_placeholder_modified_ms) return refused;
    const bool folder = request.kind == item_kind_folder;
    const auto size = static_cast<std::int64_t>(folder ? 0 : request.logical_size);
    const std::int64_t modified =
        request.modified_ms == 0 ? 0 : *filetime_from_unix_ms(static_cast<std::int64_t>(request.modified_ms));
    auto record = validate_placeholder_request(request.name, request.identity, size, 0, modified);
    if (!record) return refused;
    std::u16string name = std::move(record->name);
    if (!name.empty() && name.back() == u'\0') name.pop_back();
    entries.push_back({std::move(name), std::move(record->identity), record->size, 0, record->modified, folder});
  }
  auto lock = table_->lock();
  const auto handle = table_->lookup_locked(parent);
  if (!handle) return refused;
  std::u16string buffer(32768, u'\0');
  const win::DWORD count = win::GetFinalPathNameByHandleW(*handle, buffer.data(), 32768, 0);
  if (count == 0 || count > 32767) return std::unexpected(CreationCallFailure::not_made);
  const std::u16string_view base(buffer.data(), count);
  if (!utf8_from_utf16(base) || base.find(u'\0') != std::u16string_view::npos) return refused;
  auto answer = create_placeholders_under(base, entries, *port_);
  if (!answer) {
    return std::unexpected(answer.error() == CreateCallFailure::unavailable ? CreationCallFailure::not_made
                                                                            : CreationCallFailure::refused);
  }
  return std::move(*answer);
}

std::expected<InspectionOutcome, ConversionFailure> PlaceholderHandlePort::bind_existing(
    HandleToken parent, const PlaceholderItemRequest& request) {
  if (request.mode != MaterializationMode::BindExistingResident || !request.expected)
    return std::unexpected(ConversionFailure{6, 0});
  return convert_in_place(*this, parent, request.name, request.identity, request.kind, request.logical_size,
                          *request.expected);
}

std::expected<InspectionOutcome, ConversionFailure> PlaceholderHandlePort::convert_child(
    HandleToken parent, std::string_view name, const std::vector<std::uint8_t>& identity, std::uint8_t kind,
    std::uint64_t size, const ExpectedItem& expected) {
  return convert_in_place(*this, parent, name, identity, kind, size, expected);
}

std::expected<std::int64_t, ConversionFailure> PlaceholderHandlePort::convert_replacement(
    HandleToken parent, const ConversionRequest& request) {
  const auto converted =
      convert_in_place(*this, parent, request.name, request.identity, item_kind_file, request.size, request.expected);
  if (!converted) return std::unexpected(converted.error());
  return check_converted_file(*converted, request, request.expected.usn.value_or(0));
}

std::expected<std::int64_t, ConversionFailure> PlaceholderHandlePort::convert_restored_link(HandleToken parent,
                                                                                            const LinkRequest& request) {
  const ExpectedItem& expected = request.conversion.expected;
  const auto key = expected.item_key.view();
  if (!request.exact_link || !expected.equal_usn || !expected.usn || request.link_key.size() != 32 ||
      !std::equal(key.begin(), key.end(), request.link_key.begin(), request.link_key.end()) ||
      request.link_usn != *expected.usn)
    return std::unexpected(ConversionFailure{6, 0});
  const ConversionRequest& conversion = request.conversion;
  const auto converted =
      convert_in_place(*this, parent, conversion.name, conversion.identity, item_kind_file, conversion.size, expected);
  if (!converted) return std::unexpected(converted.error());
  return check_converted_file(*converted, conversion, request.link_usn);
}

HandleCheck PlaceholderHandlePort::matches_content_snapshot(HandleToken token, OwnedFileHandle& item,
                                                            const StableContentSnapshot& snapshot) {
  const auto r = table_->with_handle(token, [&](win::HANDLE h) { return handle_matches_writer_proof(item, h, snapshot); });
  return r ? *r : HandleCheck::unavailable;
}

HandleCheck PlaceholderHandlePort::matches_observation(HandleToken token, OwnedFileHandle& item,
                                                       const ValidatedLocalObservation& observation) {
  const auto r =
      table_->with_handle(token, [&](win::HANDLE h) { return handle_matches_validated_observation(item, h, observation); });
  return r ? *r : HandleCheck::unavailable;
}

std::expected<std::int64_t, ConversionFailure> PlaceholderHandlePort::convert_owned_snapshot(
    HandleToken parent, const StableContentSnapshot& snapshot) {
  if (!handle_is_registered_owner(snapshot)) return std::unexpected(ConversionFailure{5, 0});
  const auto converted = convert_in_place(*this, parent, snapshot.name, snapshot.identity, item_kind_file,
                                          static_cast<std::uint64_t>(snapshot.size), snapshot.expected, snapshot.writer);
  if (!converted) return std::unexpected(converted.error());
  const ConversionRequest request{snapshot.name, snapshot.identity, static_cast<std::uint64_t>(snapshot.size),
                                  snapshot.expected};
  return check_converted_file(*converted, request, same_content_writer_proved(snapshot));
}

void PlaceholderHandlePort::close(HandleToken token) { table_->close_token(token); }

namespace {

struct HandleFacts {
  core::PlatformKey key;
  std::int64_t created = 0;
  std::int64_t modified = 0;
  std::int64_t changed = 0;
  std::uint64_t journal_id = 0;
  std::int64_t usn = 0;
};

// The identity facts of the handle's file, its USN read under the volume's
// journal; borrowed from a protected handle around the reads.
std::expected<HandleFacts, HandleCheck> handle_facts(OwnedFileHandle& handle, win::HANDLE volume) {
  const auto read = handle.with_win32([&](win::HANDLE h) -> FileResult<std::optional<HandleFacts>> {
    const auto identity = query_file_identity(h, true, true, volume, false);
    win::FILE_BASIC_INFO basic{};
    if (!identity || !identity->usn ||
        win::GetFileInformationByHandleEx(h, win::FileBasicInfo, &basic, sizeof basic) == win::FALSE)
      return std::optional<HandleFacts>{};
    return std::optional<HandleFacts>{HandleFacts{identity->key, identity->created, identity->modified,
                                                  basic.ChangeTime.QuadPart, journal_id_value(identity->usn->journal_id),
                                                  identity->usn->usn}};
  });
  if (!read) return std::unexpected(HandleCheck::unavailable);
  if (!*read) return std::unexpected(HandleCheck::error);
  return **read;
}

}  // namespace

HandleCheck handle_matches_writer_proof(OwnedFileHandle& handle, win::HANDLE volume, const StableContentSnapshot& snapshot) {
  const auto facts = handle_facts(handle, volume);
  if (!facts) return facts.error();
  const bool same = facts->key == snapshot.item_key && facts->created == static_cast<std::int64_t>(snapshot.writer.created) &&
                    facts->changed == snapshot.changed && facts->journal_id == snapshot.writer.journal_id &&
                    facts->usn > 0 && static_cast<std::uint64_t>(facts->usn) >= same_content_writer_proved(snapshot);
  return same ? HandleCheck::matches : HandleCheck::differs;
}

HandleCheck handle_matches_validated_observation(OwnedFileHandle& handle, win::HANDLE volume,
                                                 const ValidatedLocalObservation& observation) {
  const auto facts = handle_facts(handle, volume);
  if (!facts) return facts.error();
  const bool same = facts->key == observation.key && facts->created == observation.created &&
                    facts->modified == observation.modified && facts->changed == observation.changed &&
                    facts->journal_id == observation.journal_id && facts->usn > 0 &&
                    static_cast<std::uint64_t>(facts->usn) >= usn_validated_positive(observation);
  return same ? HandleCheck::matches : HandleCheck::differs;
}

}  // namespace velmora::windows
