#include "store/db/store_compare.h"

#include <algorithm>
#include <cstddef>

namespace velmora::core {

namespace {

bool is_hex_digit(char c) noexcept {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool is_md5_hex(std::string_view text) noexcept {
  return text.size() == 32 && std::all_of(text.begin(), text.end(), is_hex_digit);
}

char lower_ascii(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

template <class T>
std::optional<std::string_view> view_of(const std::optional<T>& text) noexcept {
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

// The parts every kind but a create compares: the same item, at a revision
// after the one the mutation was based on.
bool same_item_at_newer_revision(const ExpectedEcho& expected, const ObservedEcho& observed) noexcept {
  return std::string_view(expected.item_id ? *expected.item_id : std::string_view()) == observed.item_id &&
         observed.revision > expected.base_revision.value_or(0);
}

bool create_matches(const ExpectedEcho& e, const ObservedEcho& o) noexcept {
  return e.is_folder == o.is_folder && e.parent_and_name == o.parent_and_name && e.fingerprint == o.fingerprint &&
         e.size == o.size;
}

bool content_update_matches(const ExpectedEcho& e, const ObservedEcho& o) noexcept {
  return same_item_at_newer_revision(e, o) && e.is_folder == o.is_folder &&
         fingerprints_equal(view_of(e.fingerprint), view_of(o.fingerprint)) && e.size == o.size;
}

bool relocation_matches(const ExpectedEcho& e, const ObservedEcho& o) noexcept {
  return same_item_at_newer_revision(e, o) && e.is_folder == o.is_folder && e.parent_and_name == o.parent_and_name;
}

bool deletion_matches(const ExpectedEcho& e, const ObservedEcho& o) noexcept {
  return same_item_at_newer_revision(e, o) && e.is_folder.value_or(false) == o.tombstone_is_folder;
}

}  // namespace

bool fingerprints_equal(std::optional<std::string_view> a, std::optional<std::string_view> b) noexcept {
  if (!a || !b) return !a && !b;
  if (is_md5_hex(*a) && is_md5_hex(*b)) {
    return std::equal(a->begin(), a->end(), b->begin(), b->end(),
                      [](char x, char y) { return lower_ascii(x) == lower_ascii(y); });
  }
  return *a == *b;
}

bool identity_facts_equal(const SnapshotBindingFacts& stored, std::string_view stored_path,
                          const SnapshotBindingFacts& observed, std::string_view observed_path) noexcept {
  return stored_path == observed_path && stored.key == observed.key && stored.created == observed.created &&
         stored.modified == observed.modified && stored.size == observed.size && stored.usn_present &&
         observed.usn_present && stored.journal_id == observed.journal_id && stored.usn != 0 &&
         stored.usn == observed.usn && stored.parent_key == observed.parent_key &&
         stored.parent_created == observed.parent_created &&
         stored.parent_is_directory == observed.parent_is_directory;
}

bool scan_entry_facts_equal(const LocalScanEntry& a, const LocalScanEntry& b) noexcept { return a == b; }

EchoMatch classify_expected_echo(const ExpectedEcho& expected, const ObservedEcho& observed) noexcept {
  if (!observed.key || *observed.key != expected.key) return EchoMatch::other_mutation;
  const bool expects_tombstone = expected.kind == EchoMutationKind::deletion;
  if (observed.tombstone != expects_tombstone) return EchoMatch::differs;
  bool matched = false;
  switch (expected.kind) {
    case EchoMutationKind::create: matched = create_matches(expected, observed); break;
    case EchoMutationKind::content_update: matched = content_update_matches(expected, observed); break;
    case EchoMutationKind::rename:
    case EchoMutationKind::move: matched = relocation_matches(expected, observed); break;
    case EchoMutationKind::deletion: matched = deletion_matches(expected, observed); break;
  }
  return matched ? EchoMatch::matched : EchoMatch::differs;
}

}  // namespace velmora::core
