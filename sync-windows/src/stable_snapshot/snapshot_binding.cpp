#include "stable_snapshot/snapshot_binding.h"

namespace velmora::windows {

namespace {

bool nonzero_usn(const FileIdentity& identity) { return identity.usn.has_value() && identity.usn->usn != 0; }

std::optional<std::int64_t> sum(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) return std::nullopt;
  return out;
}

// A placeholder that is not in sync holds local edits: every byte must be on
// disk, either validated or modified.
bool dirty_placeholder_local(const FileIdentity& identity, const PlaceholderFacts& facts) {
  if (!nonzero_usn(identity) || !facts.on_disk_size || !facts.validated_size || !facts.modified_size) return false;
  const auto accounted = sum(*facts.validated_size, *facts.modified_size);
  return *facts.on_disk_size == identity.size && accounted && *accounted == *facts.on_disk_size;
}

bool in_sync_placeholder_local(const FileIdentity& identity, const PlaceholderFacts& facts) {
  if (!nonzero_usn(identity) || !facts.on_disk_size || !facts.validated_size || !facts.modified_size) return false;
  return *facts.modified_size == 0 && *facts.validated_size == identity.size && *facts.on_disk_size == identity.size;
}

// The identity queries refuse every reparse point but a placeholder's, so
// an item without placeholder facts is an ordinary file.
bool wholly_local(const FileIdentity& identity, bool plain_needs_usn, bool allow_in_sync) {
  if (!identity.placeholder) return !plain_needs_usn || nonzero_usn(identity);
  const PlaceholderFacts& facts = *identity.placeholder;
  if (!facts.reparse_tag || *facts.reparse_tag == 0) return true;
  if (!facts.in_sync) return dirty_placeholder_local(identity, facts);
  return allow_in_sync && in_sync_placeholder_local(identity, facts);
}

}  // namespace

core::SnapshotBindingFacts binding_facts_of(const FileIdentity& identity) {
  core::SnapshotBindingFacts facts;
  if (identity.usn) {
    facts.usn_present = true;
    for (const std::uint8_t b : identity.usn->journal_id) facts.journal_id = (facts.journal_id << 8) | b;
    facts.usn = identity.usn->usn;
  }
  facts.key = identity.key;
  facts.created = identity.created;
  facts.modified = identity.modified;
  facts.size = static_cast<std::uint64_t>(identity.size);
  facts.parent_key = identity.stable_parent_key;
  facts.parent_created = identity.stable_parent_created;
  facts.parent_is_directory = identity.stable_parent_is_directory;
  return facts;
}

std::optional<core::SnapshotBindingFacts> stable_snapshot_binding_facts(const FileIdentity& identity) {
  if (identity.size < 0 || !wholly_local(identity, false, true)) return std::nullopt;
  return binding_facts_of(identity);
}

bool expectation_matches(const UploadSourceExpectation& expectation, const FileIdentity& identity) {
  if (expectation.content_check && !wholly_local(identity, true, expectation.allow_in_sync)) return false;
  if (expectation.generation == 0 || expectation.identity_generation == 0) return false;
  return identity.size >= 0 && binding_facts_of(identity) == expectation.facts;
}

}  // namespace velmora::windows
