#include "checked_uninstall_journal/uninstall_journal.h"

#include <algorithm>
#include <limits>
#include <map>
#include <set>
#include <type_traits>
#include <utility>

#include "model/json/shape.h"
#include "raw/api/files.h"
#include "raw/file_identity.h"

namespace velmora::windows {

// The stored layout of each record, in the journal's key order. Only this
// file reads or writes the journal, so the shapes and the codecs of the two
// containers (a value map as an object keyed by name, a child set as an array)
// live here.
constexpr auto json_shape(std::type_identity<RegistryValue>) {
  using R = RegistryValue;
  return core::json::record<R>("RegistryValue", core::json::field<&R::kind>("kind"),
                               core::json::field<&R::bytes>("bytes"))
      .strict()
      .object_only();
}
constexpr auto json_shape(std::type_identity<RegistryKeySnapshot>) {
  using R = RegistryKeySnapshot;
  return core::json::record<R>("RegistryKeySnapshot", core::json::field<&R::hive>("hive"),
                               core::json::field<&R::path>("path"), core::json::field<&R::values>("values"),
                               core::json::field<&R::children>("children"))
      .strict()
      .object_only();
}
constexpr auto json_shape(std::type_identity<RetiredRootIntent>) {
  using R = RetiredRootIntent;
  return core::json::record<R>("RetiredRootIntent", core::json::field<&R::tag>("tag"),
                               core::json::field<&R::certificate_digest>("certificate_digest"),
                               core::json::field<&R::id>("id"), core::json::field<&R::clsid>("clsid"),
                               core::json::field<&R::graph>("graph"))
      .strict()
      .object_only();
}
constexpr auto json_shape(std::type_identity<CheckedUninstallJournal>) {
  using R = CheckedUninstallJournal;
  return core::json::record<R>("CheckedUninstallJournal", core::json::field<&R::version>("version"),
                               core::json::field<&R::roots>("roots"))
      .strict()
      .object_only();
}

}  // namespace velmora::windows

namespace velmora::core::json {

// Only the bare word: the object form other enums accept is not the journal's.
template <>
struct Codec<windows::RegistryHive> {
  static Result<windows::RegistryHive> read(const Value& v) {
    if (v.is_string() && v.text() == "machine") return windows::RegistryHive::machine;
    if (v.is_string() && v.text() == "user") return windows::RegistryHive::user;
    return std::unexpected(invalid_value(v, "`machine` or `user`"));
  }
  static void write(Writer& w, windows::RegistryHive hive) {
    w.string(hive == windows::RegistryHive::machine ? "machine" : "user");
  }
};

template <>
struct Codec<std::map<std::string, windows::RegistryValue>> {
  static Result<std::map<std::string, windows::RegistryValue>> read(const Value& v) {
    if (!v.is_object()) return std::unexpected(invalid_type(v, "a map"));
    std::map<std::string, windows::RegistryValue> out;
    for (const Member& m : v.members()) {
      auto value = Codec<windows::RegistryValue>::read(m.value);
      if (!value) return std::unexpected(std::move(value.error()));
      if (!out.emplace(m.key, std::move(*value)).second) return std::unexpected(duplicate_field(m.key, m.key_end));
    }
    return out;
  }
  static void write(Writer& w, const std::map<std::string, windows::RegistryValue>& values) {
    w.begin_object();
    for (const auto& [name, value] : values) {
      w.key(name);
      Codec<windows::RegistryValue>::write(w, value);
    }
    w.end_object();
  }
};

template <>
struct Codec<std::set<std::string>> {
  static Result<std::set<std::string>> read(const Value& v) {
    auto names = Codec<std::vector<std::string>>::read(v);
    if (!names) return std::unexpected(std::move(names.error()));
    std::set<std::string> out(names->begin(), names->end());
    if (out.size() != names->size()) return std::unexpected(invalid_value(v, "distinct names"));
    return out;
  }
  static void write(Writer& w, const std::set<std::string>& names) {
    w.begin_array();
    for (const std::string& name : names) w.string(name);
    w.end_array();
  }
};

}  // namespace velmora::core::json

namespace velmora::windows {

namespace {

constexpr JournalError invalid_intent{JournalErrorKind::invalid_data, 0};

JournalError system_failure(win::DWORD code) { return {JournalErrorKind::system, code}; }

// Additions that stick at the largest value, which is over any budget.
std::size_t saturating_add(std::size_t total, std::size_t more) {
  return more > std::numeric_limits<std::size_t>::max() - total ? std::numeric_limits<std::size_t>::max()
                                                                : total + more;
}

bool snapshot_fits(const RegistryKeySnapshot& key, std::size_t& budget) {
  if (key.path.size() > max_journal_path_bytes || key.values.size() > max_journal_key_values ||
      key.children.size() > max_journal_key_children)
    return false;
  budget = saturating_add(budget, key.path.size());
  for (const auto& [name, value] : key.values) {
    if (name.size() > max_journal_value_name_bytes || value.bytes.size() > max_journal_value_bytes) return false;
    budget = saturating_add(saturating_add(budget, name.size()), value.bytes.size());
  }
  for (const std::string& child : key.children) budget = saturating_add(budget, child.size());
  return budget <= journal_budget_bytes;
}

bool root_fits(const RetiredRootIntent& root, std::size_t& budget) {
  if (root.id.size() > max_journal_id_bytes || root.clsid.size() != journal_clsid_bytes || root.graph.empty() ||
      root.graph.size() > max_journal_graph_keys)
    return false;
  std::set<std::pair<RegistryHive, std::string_view>> seen;
  for (const RegistryKeySnapshot& key : root.graph) {
    if (!seen.emplace(key.hive, key.path).second || !snapshot_fits(key, budget)) return false;
  }
  return true;
}

std::u16string joined(std::u16string_view directory, std::u16string_view name) {
  std::u16string path(directory);
  if (!path.empty() && path.back() != u'\\' && path.back() != u'/') path.push_back(u'\\');
  path.append(name);
  return path;
}


struct FileFacts {
  win::DWORD attributes = 0;
  win::DWORD reparse_tag = 0;
  bool directory = false;
  std::int64_t size = 0;
};

std::optional<FileFacts> facts_of(win::HANDLE handle) {
  win::FILE_ATTRIBUTE_TAG_INFO tag{};
  win::FILE_STANDARD_INFO standard{};
  if (win::GetFileInformationByHandleEx(handle, win::FileAttributeTagInfo, &tag, sizeof tag) == win::FALSE ||
      win::GetFileInformationByHandleEx(handle, win::FileStandardInfo, &standard, sizeof standard) == win::FALSE)
    return std::nullopt;
  return FileFacts{tag.FileAttributes, tag.ReparseTag,
                   standard.Directory != 0 || (tag.FileAttributes & win::FILE_ATTRIBUTE_DIRECTORY) != 0,
                   standard.EndOfFile.QuadPart};
}

constexpr win::DWORD name_surrogate_bit = 0x20000000;
constexpr win::DWORD share_all = win::FILE_SHARE_READ | win::FILE_SHARE_WRITE | win::FILE_SHARE_DELETE;

// The path's own facts, a link never followed; nothing when it does not exist.
std::expected<std::optional<FileFacts>, JournalError> path_facts(const std::u16string& path) {
  OwnedHandle probe(win::CreateFileW(path.c_str(), win::FILE_READ_ATTRIBUTES, share_all, nullptr, win::OPEN_EXISTING,
                                     win::FILE_FLAG_BACKUP_SEMANTICS | win::FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!win::usable_handle(probe.get())) {
    const win::DWORD code = win::GetLastError();
    if (code == win::ERROR_FILE_NOT_FOUND || code == win::ERROR_PATH_NOT_FOUND) return std::nullopt;
    return std::unexpected(system_failure(code));
  }
  const auto facts = facts_of(probe.get());
  if (!facts) return std::unexpected(system_failure(win::GetLastError()));
  return facts;
}

bool read_exact(win::HANDLE file, std::string& text, std::size_t expected) {
  text.assign(expected, '\0');
  std::size_t filled = 0;
  // One byte past the expected size shows a file that grew meanwhile.
  std::string extra(1, '\0');
  while (filled < expected) {
    win::DWORD got = 0;
    if (win::ReadFile(file, text.data() + filled, static_cast<win::DWORD>(expected - filled), &got, nullptr) ==
        win::FALSE)
      return false;
    if (got == 0) return false;
    filled += got;
  }
  win::DWORD got = 0;
  if (win::ReadFile(file, extra.data(), 1, &got, nullptr) == win::FALSE) return false;
  return got == 0;
}

bool write_exact(win::HANDLE file, std::string_view text) {
  while (!text.empty()) {
    win::DWORD wrote = 0;
    if (win::WriteFile(file, text.data(), static_cast<win::DWORD>(text.size()), &wrote, nullptr) == win::FALSE)
      return false;
    if (wrote == 0) return false;
    text.remove_prefix(wrote);
  }
  return true;
}

}  // namespace

std::string_view word(JournalErrorKind kind) noexcept {
  switch (kind) {
    case JournalErrorKind::invalid_data: return "invalid_data";
    case JournalErrorKind::system: return "system";
  }
  return "invalid_data";
}

std::expected<void, JournalError> validate_checked_uninstall_journal(const CheckedUninstallJournal& journal) {
  if (journal.version != checked_uninstall_journal_version || journal.roots.empty() ||
      journal.roots.size() > max_journal_roots)
    return std::unexpected(invalid_intent);
  std::size_t budget = 0;
  const RetiredRootIntent* previous = nullptr;
  for (const RetiredRootIntent& root : journal.roots) {
    if (previous != nullptr && !(previous->tag < root.tag)) return std::unexpected(invalid_intent);
    if (!root_fits(root, budget)) return std::unexpected(invalid_intent);
    previous = &root;
  }
  return {};
}

std::expected<CheckedUninstallJournal, JournalError> build_checked_uninstall_journal(
    std::vector<RetiredRootIntent> roots) {
  std::stable_sort(roots.begin(), roots.end(),
                   [](const RetiredRootIntent& a, const RetiredRootIntent& b) { return a.tag < b.tag; });
  CheckedUninstallJournal journal;
  journal.roots = std::move(roots);
  if (auto valid = validate_checked_uninstall_journal(journal); !valid) return std::unexpected(valid.error());
  return journal;
}

std::string encode_checked_uninstall_journal(const CheckedUninstallJournal& journal) {
  return core::json::write(journal);
}

std::expected<CheckedUninstallJournal, JournalError> decode_checked_uninstall_journal(std::string_view text) {
  // The decoder's own message names where it failed; the journal's callers
  // see one failure for every content fault.
  auto journal = core::json::read<CheckedUninstallJournal>(text);
  if (!journal) return std::unexpected(invalid_intent);
  return std::move(*journal);
}

std::expected<std::optional<CheckedUninstallJournal>, JournalError> read_journal_file(
    std::u16string_view application_directory, std::u16string_view file_name) {
  const std::u16string path = joined(application_directory, file_name);
  auto seen = path_facts(path);
  if (!seen) return std::unexpected(seen.error());
  if (!*seen) return std::nullopt;
  const FileFacts before = **seen;
  if (before.directory || before.size < 0 || static_cast<std::uint64_t>(before.size) > journal_budget_bytes ||
      ((before.attributes & win::FILE_ATTRIBUTE_REPARSE_POINT) != 0 && (before.reparse_tag & name_surrogate_bit) != 0))
    return std::unexpected(invalid_intent);

  OwnedHandle file(win::CreateFileW(path.c_str(), win::GENERIC_READ, share_all, nullptr, win::OPEN_EXISTING,
                                    win::FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!win::usable_handle(file.get())) return std::unexpected(system_failure(win::GetLastError()));
  const auto opened = facts_of(file.get());
  if (!opened) return std::unexpected(system_failure(win::GetLastError()));
  if ((opened->attributes & win::FILE_ATTRIBUTE_REPARSE_POINT) != 0 || opened->directory ||
      opened->size != before.size)
    return std::unexpected(invalid_intent);
  std::string text;
  if (!read_exact(file.get(), text, static_cast<std::size_t>(before.size))) return std::unexpected(invalid_intent);
  auto journal = decode_checked_uninstall_journal(text);
  if (!journal) return std::unexpected(journal.error());
  if (auto valid = validate_checked_uninstall_journal(*journal); !valid) return std::unexpected(valid.error());
  return std::optional<CheckedUninstallJournal>(std::move(*journal));
}

std::expected<std::optional<CheckedUninstallJournal>, JournalError> read_checked_uninstall_intent(
    std::u16string_view application_directory) {
  return read_journal_file(application_directory, checked_uninstall_intent_name);
}

std::expected<void, JournalError> write_checked_uninstall_intent(const CheckedUninstallJournal& journal,
                                                                 std::u16string_view application_directory) {
  if (auto valid = validate_checked_uninstall_journal(journal); !valid) return std::unexpected(valid.error());
  const std::string text = encode_checked_uninstall_journal(journal);
  if (text.size() > journal_budget_bytes) return std::unexpected(invalid_intent);
  const std::u16string intent = joined(application_directory, checked_uninstall_intent_name);
  const std::u16string scratch = joined(application_directory, checked_uninstall_scratch_name);

  auto existing = path_facts(intent);
  if (!existing) return std::unexpected(existing.error());
  if (*existing) return std::unexpected(invalid_intent);

  auto left = path_facts(scratch);
  if (!left) return std::unexpected(left.error());
  if (*left) {
    // A write that stopped between its flush and its move: the same journal
    // is only moved into place, any other is refused.
    auto earlier = read_journal_file(application_directory, checked_uninstall_scratch_name);
    if (!earlier) return std::unexpected(earlier.error());
    if (!*earlier || **earlier != journal) return std::unexpected(invalid_intent);
  } else {
    OwnedHandle file(win::CreateFileW(scratch.c_str(), win::GENERIC_WRITE, share_all, nullptr, win::CREATE_NEW,
                                      win::FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!win::usable_handle(file.get())) return std::unexpected(system_failure(win::GetLastError()));
    if (!write_exact(file.get(), text) || win::FlushFileBuffers(file.get()) == win::FALSE)
      return std::unexpected(system_failure(win::GetLastError()));
  }
  // Never MOVEFILE_REPLACE_EXISTING: an intent that appeared meanwhile makes
  // the move fail rather than be overwritten.
  if (win::MoveFileExW(scratch.c_str(), intent.c_str(), win::MOVEFILE_WRITE_THROUGH) == win::FALSE)
    return std::unexpected(system_failure(win::GetLastError()));
  return {};
}

}  // namespace velmora::windows
