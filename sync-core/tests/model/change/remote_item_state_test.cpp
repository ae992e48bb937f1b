#include "model/change/remote_item_state.h"

#include <gtest/gtest.h>

#include <limits>

namespace velmora::core {
namespace {
namespace VELMORA_UNITY_ID {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
using Effect = RemoteApplyEffect;
using Pending = PendingRemoteAction;

ManifestItem item(std::string id = "item-1", std::uint64_t revision = 8) {
  ManifestItem m;
  m.owner_id = 42;
  m.item_id = std::move(id);
  m.parent_item_id = "parent-1";
  m.name = "report.txt";
  m.item_type = RemoteItemKind::file;
  m.revision = revision;
  m.modified_unix_ms = 1'700'000'000'000;
  m.size = 10;
  m.content_hash = "hash-1";
  return m;
}

RemoteChange tombstone(std::string id, std::uint64_t revision, std::uint64_t position = 0) {
  RemoteChange c;
  c.operation = RemoteChangeOperation::tombstone;
  c.item_id = std::move(id);
  c.revision = revision;
  c.position = position;
  return c;
}

// A clean, settled file whose stored tree values match item().
ItemRuntimeFactsParts clean_file_parts() {
  ItemRuntimeFactsParts p;
  p.scope_id = "scope-1";
  p.readiness = ReadinessGate{11, {true, true, true}};
  p.applied_revision = 7;
  p.counters = {1, 2, 3};
  p.context_value = 99;
  p.link = PlatformLinkFacts{4, {}};
  p.link.link_token.fill(0xab);
  p.kind = RemoteItemKind::file;
  p.placeholder_present = true;
  p.content_presence = ContentPresence::online_only;
  p.stored = StoredTreeValues{"report.txt", "parent-1", "hash-1", 10, 1'700'000'000'000};
  return p;
}

ItemRuntimeFacts facts(const ItemRuntimeFactsParts& parts = clean_file_parts()) {
  auto f = build_item_runtime_facts("item-1", parts);
  EXPECT_TRUE(f.has_value());
  return f.value_or(ItemRuntimeFacts{});
}

// ---- the change record and what the tree store records ----

TEST(RemoteItemState, change_builders) {
  RemoteChange up = new_upsert_change(item("item-9", 3), "scope-1", 77);
  EXPECT_EQ(up.operation, RemoteChangeOperation::upsert);
  EXPECT_EQ(up.item_id, "item-9");
  EXPECT_EQ(up.revision, 3u);
  EXPECT_EQ(up.position, 77u);
  EXPECT_EQ(up.scope_id, "scope-1");
  EXPECT_FALSE(up.mutation_id || up.manifest_id || up.extra_text || up.recursive);

  set_change_mutation_id(up, "m-1", true);
  EXPECT_EQ(up.mutation_id, "m-1");
  EXPECT_FALSE(up.recursive) << "recursive cannot be set on an upsert";

  RemoteChange t = tombstone("item-9", 4);
  set_change_mutation_id(t, "m-1", true);
  EXPECT_TRUE(t.recursive);
  set_change_mutation_id(t, "m-2", false);  // replaces both
  EXPECT_EQ(t.mutation_id, "m-2");
  EXPECT_FALSE(t.recursive);

  set_change_manifest_id(t, "mf-1");
  set_change_manifest_id(t, "mf-2");
  set_change_extra_text(t, "x");
  EXPECT_EQ(t.manifest_id, "mf-2");
  EXPECT_EQ(t.extra_text, "x");
}

TEST(RemoteItemState, operation_words) {
  for (const auto op : {RemoteChangeOperation::upsert, RemoteChangeOperation::tombstone,
                        RemoteChangeOperation::subtree_resync}) {
    EXPECT_EQ(remote_change_operation_from_word(word(op)), op);
  }
  EXPECT_EQ(word(RemoteChangeOperation::subtree_resync), "subtree_resync");
  EXPECT_EQ(remote_change_operation_from_word("Upsert"), std::nullopt);
  EXPECT_EQ(remote_change_operation_from_word(""), std::nullopt);
  const std::pair<Effect, std::string_view> effects[] = {
      {Effect::create_placeholder, "create_placeholder"},   {Effect::update_online_only, "update_online_only"},
      {Effect::invalidate_online_only, "invalidate_online_only"}, {Effect::refresh_resident, "refresh_resident"},
      {Effect::relocate_same_link, "relocate_same_link"},   {Effect::remove_same_link, "remove_same_link"},
      {Effect::dehydrate_residency, "dehydrate_residency"},
  };
  for (const auto& [effect, text] : effects) EXPECT_EQ(word(effect), text);
}

// The runtime state words are stored; each reads back to its value and
// nothing else reads at all.
TEST(RemoteItemState, runtime_state_words_read_back_exactly) {
  const std::pair<ContentPresence, std::string_view> presences[] = {
      {ContentPresence::online_only, "online_only"},
      {ContentPresence::partially_resident, "partially_resident"},
      {ContentPresence::resident, "resident"},
  };
  for (const auto& [value, text] : presences) {
    EXPECT_EQ(word(value), text);
    EXPECT_EQ(content_presence_from_word(text), value);
  }
  const std::pair<LocalMutationState, std::string_view> mutations[] = {
      {LocalMutationState::clean, "clean"},
      {LocalMutationState::dirty, "dirty"},
      {LocalMutationState::delete_pending, "delete_pending"},
  };
  for (const auto& [value, text] : mutations) {
    EXPECT_EQ(word(value), text);
    EXPECT_EQ(local_mutation_state_from_word(text), value);
  }
  EXPECT_EQ(word(RemoteLifecycle::active), "active");
  EXPECT_EQ(word(RemoteLifecycle::tombstoned), "tombstoned");
  EXPECT_EQ(remote_lifecycle_from_word("active"), RemoteLifecycle::active);
  EXPECT_EQ(remote_lifecycle_from_word("tombstoned"), RemoteLifecycle::tombstoned);
  EXPECT_EQ(word(PlaceholderPresence::missing), "missing");
  EXPECT_EQ(word(PlaceholderPresence::present), "present");
  EXPECT_EQ(placeholder_presence_from_word("missing"), PlaceholderPresence::missing);
  EXPECT_EQ(placeholder_presence_from_word("present"), PlaceholderPresence::present);

  for (std::string_view bad : {"", "Resident", "online_only ", "unknown", "tombstone", "absent", "clean\n"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(content_presence_from_word(bad), std::nullopt);
    EXPECT_EQ(local_mutation_state_from_word(bad), std::nullopt);
    EXPECT_EQ(remote_lifecycle_from_word(bad), std::nullopt);
    EXPECT_EQ(placeholder_presence_from_word(bad), std::nullopt);
  }
}

// The words the remote-apply road reads back: conflict states, pending
// actions and effects, each to its value; nothing else reads at all.
TEST(RemoteItemState, remote_apply_state_words_read_back_exactly) {
  auto round_trip = [](auto from_word, auto... values) {
    for (const auto v : {values...}) {
      SCOPED_TRACE(word(v));
      EXPECT_EQ(from_word(word(v)), v);
    }
  };
  round_trip(conflict_state_from_word, ConflictState::none, ConflictState::detected,
             ConflictState::preservation_pending, ConflictState::preserving_local, ConflictState::local_copy_durable,
             ConflictState::applying_remote_original, ConflictState::copy_upload_pending,
             ConflictState::recovery_only, ConflictState::resolved, ConflictState::blocked_preserving_original);
  round_trip(pending_remote_action_from_word, Pending::none, Pending::metadata, Pending::content, Pending::tombstone);
  round_trip(remote_apply_effect_from_word, Effect::create_placeholder, Effect::update_online_only,
             Effect::invalidate_online_only, Effect::refresh_resident, Effect::relocate_same_link,
             Effect::remove_same_link, Effect::dehydrate_residency);
  EXPECT_EQ(word(ConflictState::blocked_preserving_original), "blocked_preserving_original");
  EXPECT_EQ(word(Pending::tombstone), "tombstone");
  for (std::string_view bad : {"", "Detected", "none ", "unknown", "online_only"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(conflict_state_from_word(bad), std::nullopt);
    EXPECT_EQ(pending_remote_action_from_word(bad), std::nullopt);
    EXPECT_EQ(remote_apply_effect_from_word(bad), std::nullopt);
  }
}

TEST(RemoteItemState, conversion_to_tree_state) {
  RemoteChange recursive = tombstone("item-1", 5);
  set_change_mutation_id(recursive, "m-1", true);
  RemoteChange resync = tombstone("item-1", 6);
  resync.operation = RemoteChangeOperation::subtree_resync;
  RemoteChange missing = new_upsert_change(item(), std::nullopt, 0);
  missing.item.reset();
  RemoteChange wrong_revision = new_upsert_change(item("item-1", 7), std::nullopt, 0);
  wrong_revision.revision = 8;
  RemoteChange wrong_id = new_upsert_change(item("item-1"), std::nullopt, 0);
  wrong_id.item_id = "item-1 ";

  struct Case {
    const char* name;
    RemoteChange change;
    std::expected<RemoteItemState, RemoteItemStateError> want;
  };
  const Case cases[] = {
      {"tombstone", tombstone("item-1", 5), RemoteItemState{RemoteItemState::Tombstone{"item-1", 5}}},
      {"recursive tombstone", recursive, RemoteItemState{RemoteItemState::RecursiveTombstone{"item-1", 5}}},
      {"subtree resync", resync, RemoteItemState{RemoteItemState::SubtreeResync{"item-1", 6}}},
      {"upsert", new_upsert_change(item(), "scope-1", 3), RemoteItemState{RemoteItemState::Upsert{item(), "scope-1"}}},
      {"upsert asserting no scope", new_upsert_change(item(), std::nullopt, 3),
       RemoteItemState{RemoteItemState::Upsert{item(), std::nullopt}}},
      {"upsert without item", missing, std::unexpected(RemoteItemStateError::MissingUpsertItem)},
      {"item revision 7, change 8", wrong_revision, std::unexpected(RemoteItemStateError::UpsertItemMismatch)},
      {"item id differs by a byte", wrong_id, std::unexpected(RemoteItemStateError::UpsertItemMismatch)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(item_state_from_remote_record(c.change), c.want);
  }
  EXPECT_EQ(word(RemoteItemStateError::UpsertItemMismatch), "upsert_item_mismatch");
}

// ---- facts ----

TEST(RemoteItemState, facts_builders) {
  const ItemRuntimeFacts f = facts();
  EXPECT_EQ(f.item_id, "item-1");
  EXPECT_EQ(f.next_revision, 8u);
  EXPECT_TRUE(f.active);
  EXPECT_EQ(f.context_value, 99u);

  auto top = clean_file_parts();
  top.applied_revision = kMax;
  EXPECT_EQ(facts(top).next_revision, kMax);

  const std::uint8_t raw[] = {'i', 't', 'e', 'm', '-', '1'};
  EXPECT_EQ(build_item_runtime_facts_from_bytes(raw, clean_file_parts()), f);
  EXPECT_EQ(build_item_runtime_facts_owned(std::string("item-1"), clean_file_parts()), f);
}

TEST(RemoteItemState, facts_refusals_in_order) {
  struct Case {
    const char* name;
    std::string item_id;
    void (*edit)(ItemRuntimeFactsParts&);
    ItemRuntimeFactsError want;
  };
  const Case cases[] = {
      {"empty item id", "", [](ItemRuntimeFactsParts&) {}, ItemRuntimeFactsError::EmptyIdentifier},
      {"empty scope id", "item-1", [](ItemRuntimeFactsParts& p) { p.scope_id.clear(); },
       ItemRuntimeFactsError::EmptyIdentifier},
      {"first counter zero", "item-1", [](ItemRuntimeFactsParts& p) { p.counters[0] = 0; },
       ItemRuntimeFactsError::ZeroCounter},
      {"last counter zero", "item-1", [](ItemRuntimeFactsParts& p) { p.counters[2] = 0; },
       ItemRuntimeFactsError::ZeroCounter},
      {"empty id is reported before a zero counter", "", [](ItemRuntimeFactsParts& p) { p.counters[1] = 0; },
       ItemRuntimeFactsError::EmptyIdentifier},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parts = clean_file_parts();
    c.edit(parts);
    auto got = build_item_runtime_facts(c.item_id, parts);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.want);
  }
  // A blank id is not empty: only the empty text is refused here.
  EXPECT_TRUE(build_item_runtime_facts(" ", clean_file_parts()));
}

// ---- the decision ----

struct DecisionCase {
  const char* name;
  void (*edit_facts)(ItemRuntimeFactsParts&);
  RemoteItemChange change;
  Pending pending;
  std::optional<Effect> effect;
  std::optional<Effect> follow_up;
};

RemoteItemChange upsert(bool placement, bool content, RemoteItemKind kind = RemoteItemKind::file) {
  return RemoteItemChange{RemoteItemOperation::upsert, placement, kind, content, 9};
}
const RemoteItemChange kTombstone{RemoteItemOperation::tombstone, false, RemoteItemKind::file, false, 9};

void no_edit(ItemRuntimeFactsParts&) {}
void resident(ItemRuntimeFactsParts& p) { p.content_presence = ContentPresence::resident; }
void partial(ItemRuntimeFactsParts& p) { p.content_presence = ContentPresence::partially_resident; }
void no_placeholder(ItemRuntimeFactsParts& p) { p.placeholder_present = false; }
void dirty(ItemRuntimeFactsParts& p) { p.local_mutation_state = LocalMutationState::dirty; }
void delete_pending(ItemRuntimeFactsParts& p) { p.local_mutation_state = LocalMutationState::delete_pending; }
void held(ItemRuntimeFactsParts& p) { p.hold_state = 2; }
void other_hold(ItemRuntimeFactsParts& p) { p.hold_state = 1; }
void in_conflict(ItemRuntimeFactsParts& p) { p.conflict_state = ConflictState::detected; }
void resolved_conflict(ItemRuntimeFactsParts& p) { p.conflict_state = ConflictState::resolved; }
void not_ready(ItemRuntimeFactsParts& p) { p.readiness.passed[1] = false; }
void folder(ItemRuntimeFactsParts& p) { p.kind = RemoteItemKind::folder; }

TEST(RemoteItemState, decision_table) {
  const DecisionCase cases[] = {
      {"new content, online only", no_edit, upsert(false, true), Pending::content, Effect::update_online_only, {}},
      {"new content, resident", resident, upsert(false, true), Pending::content, Effect::refresh_resident, {}},
      {"new content, partially resident", partial, upsert(false, true), Pending::content,
       Effect::invalidate_online_only, {}},
      {"metadata only, resident", resident, upsert(false, false), Pending::metadata, Effect::update_online_only, {}},
      {"rename with new content, resident", resident, upsert(true, true), Pending::content,
       Effect::relocate_same_link, Effect::refresh_resident},
      {"rename alone", resident, upsert(true, false), Pending::metadata, Effect::relocate_same_link, {}},
      {"rename with new content, partial", partial, upsert(true, true), Pending::content, Effect::relocate_same_link,
       Effect::invalidate_online_only},
      {"no placeholder yet", no_placeholder, upsert(true, true), Pending::content, Effect::create_placeholder, {}},
      {"file became folder", no_edit, upsert(false, true, RemoteItemKind::folder), Pending::content, {}, {}},
      {"folder became file, no placeholder", [](ItemRuntimeFactsParts& p) { folder(p); no_placeholder(p); },
       upsert(false, false), Pending::metadata, {}, {}},
      {"tombstone with placeholder", resident, kTombstone, Pending::tombstone, Effect::remove_same_link, {}},
      {"tombstone without placeholder", no_placeholder, kTombstone, Pending::tombstone, {}, {}},
      {"tombstone of a folder", folder, kTombstone, Pending::tombstone, Effect::remove_same_link, {}},
      {"dirty item, content", dirty, upsert(false, true), Pending::content, {}, {}},
      {"dirty item, metadata", dirty, upsert(true, false), Pending::metadata, {}, {}},
      {"dirty item, tombstone", dirty, kTombstone, Pending::tombstone, {}, {}},
      {"delete pending item", delete_pending, upsert(false, true), Pending::content, {}, {}},
      {"held item", held, upsert(false, true), Pending::content, {}, {}},
      {"held item, tombstone", held, kTombstone, Pending::tombstone, {}, {}},
      {"another hold does not block", other_hold, upsert(false, true), Pending::content, Effect::update_online_only,
       {}},
      {"open conflict", in_conflict, upsert(false, true), Pending::content, {}, {}},
      {"resolved conflict still blocks", resolved_conflict, upsert(false, true), Pending::content, {}, {}},
      {"readiness gate closed", not_ready, upsert(false, true), Pending::content, {}, {}},
      {"readiness gate closed, tombstone", not_ready, kTombstone, Pending::tombstone, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parts = clean_file_parts();
    c.edit_facts(parts);
    const ItemRuntimeFacts f = facts(parts);
    const RemoteItemUpdate u = remote_item_update_fields(f, c.change);
    EXPECT_EQ(u.pending_action, c.pending);
    EXPECT_EQ(u.effect, c.effect);
    EXPECT_EQ(u.follow_up_effect, c.follow_up);
    EXPECT_EQ(u.apply, c.effect.has_value());
    EXPECT_EQ(u.revision, 9u);
    EXPECT_EQ(u.applied_revision, 7u);
    EXPECT_TRUE(u.has_link);
  }
}

TEST(RemoteItemState, decision_reports_missing_link) {
  auto parts = clean_file_parts();
  parts.link = PlatformLinkFacts{};
  EXPECT_FALSE(remote_item_update_fields(facts(parts), upsert(false, false)).has_link);
}

TEST(RemoteItemState, classification_against_stored_tree_values) {
  struct Case {
    const char* name;
    void (*edit_item)(ManifestItem&);
    std::optional<Effect> effect;
    std::optional<Effect> follow_up;
    Pending pending;
  };
  const Case cases[] = {
      {"unchanged", [](ManifestItem&) {}, Effect::update_online_only, {}, Pending::metadata},
      {"new hash", [](ManifestItem& m) { m.content_hash = "hash-2"; }, Effect::refresh_resident, {}, Pending::content},
      {"hash dropped", [](ManifestItem& m) { m.content_hash.reset(); }, Effect::refresh_resident, {}, Pending::content},
      {"empty hash is not absent", [](ManifestItem& m) { m.content_hash = ""; }, Effect::refresh_resident, {},
       Pending::content},
      {"renamed", [](ManifestItem& m) { m.name = "Report.txt"; }, Effect::relocate_same_link, {}, Pending::metadata},
      {"moved", [](ManifestItem& m) { m.parent_item_id = "parent-2"; }, Effect::relocate_same_link, {},
       Pending::metadata},
      {"moved to the top", [](ManifestItem& m) { m.parent_item_id.reset(); }, Effect::relocate_same_link, {},
       Pending::metadata},
      {"moved and new hash",
       [](ManifestItem& m) {
         m.parent_item_id = "parent-2";
         m.content_hash = "hash-2";
       },
       Effect::relocate_same_link, Effect::refresh_resident, Pending::content},
      {"size and time alone are not content", [](ManifestItem& m) {
         m.size = 11;
         m.modified_unix_ms = 1;
       },
       Effect::update_online_only, {}, Pending::metadata},
  };
  auto parts = clean_file_parts();
  resident(parts);
  const ItemRuntimeFacts f = facts(parts);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManifestItem m = item("item-1", 12);
    c.edit_item(m);
    const RemoteItemUpdate by_item = remote_item_change_kind(f, m);
    EXPECT_EQ(by_item.effect, c.effect);
    EXPECT_EQ(by_item.follow_up_effect, c.follow_up);
    EXPECT_EQ(by_item.pending_action, c.pending);
    EXPECT_EQ(by_item.revision, 12u) << "the item's own revision";

    RemoteChange change = new_upsert_change(m, "scope-1", 1);
    change.revision = 13;  // deciding does not require a consistent record
    const RemoteItemUpdate by_record = remote_record_item_update(f, change);
    EXPECT_EQ(by_record.effect, c.effect);
    EXPECT_EQ(by_record.follow_up_effect, c.follow_up);
    EXPECT_EQ(by_record.revision, 13u) << "the change's revision";
  }
}

TEST(RemoteItemState, record_update_without_decision) {
  auto parts = clean_file_parts();
  dirty(parts);  // would block, but nothing is decided at all
  const ItemRuntimeFacts f = facts(parts);

  RemoteChange resync = tombstone("item-1", 20);
  resync.operation = RemoteChangeOperation::subtree_resync;
  RemoteChange bare_upsert = new_upsert_change(item(), std::nullopt, 0);
  bare_upsert.item.reset();
  bare_upsert.revision = 21;

  for (const auto& [change, revision] : {std::pair{resync, 20u}, std::pair{bare_upsert, 21u}}) {
    const RemoteItemUpdate u = remote_record_item_update(f, change);
    EXPECT_EQ(u, (RemoteItemUpdate{revision, 7, true, false, Pending::metadata, std::nullopt, std::nullopt}));
  }

  const RemoteItemUpdate t = remote_record_item_update(f, tombstone("item-1", 22));
  EXPECT_EQ(t.pending_action, Pending::tombstone);
  EXPECT_FALSE(t.apply);
  EXPECT_EQ(t.revision, 22u);
  EXPECT_EQ(remote_record_item_update(facts(), tombstone("item-1", 22)).effect, Effect::remove_same_link);
}

// ---- pages ----

std::vector<RemoteChange> page_at(std::uint64_t first, std::size_t count) {
  std::vector<RemoteChange> page;
  for (std::size_t i = 0; i < count; ++i) page.push_back(tombstone("item-" + std::to_string(i), 1, first + i));
  return page;
}

std::expected<RemoteItemState, RemoteItemStateError> to_state(const RemoteChange& c) {
  return item_state_from_remote_record(c);
}

TEST(RemoteItemState, page_checks) {
  struct Case {
    const char* name;
    RemotePageCursor cursor;
    std::vector<RemoteChange> changes;
    std::optional<RemotePageError> error;
  };
  auto gap_inside = page_at(10, 3);
  gap_inside[2].position = 13;
  auto backwards = page_at(10, 2);
  backwards[1].position = 9;
  auto repeated = page_at(10, 2);
  repeated[1].position = 10;
  auto past_top = page_at(kMax - 1, 2);
  past_top.push_back(tombstone("x", 1, 0));

  const Case cases[] = {
      {"500 changes fit", {}, page_at(0, 500), std::nullopt},
      {"501 changes do not", {}, page_at(0, 501), RemotePageError{RemotePageErrorKind::PageTooLarge, 0, 0, {}}},
      {"first page starts anywhere", {}, page_at(1000, 3), std::nullopt},
      {"continues the cursor", {true, 41, 4}, page_at(42, 2), std::nullopt},
      {"gap after the cursor", {true, 41, 4}, page_at(43, 2), RemotePageError{RemotePageErrorKind::PositionGap, 42, 43, {}}},
      {"repeat of the cursor", {true, 41, 4}, page_at(41, 1), RemotePageError{RemotePageErrorKind::PositionGap, 42, 41, {}}},
      {"gap inside the page", {}, gap_inside, RemotePageError{RemotePageErrorKind::PositionGap, 12, 13, {}}},
      {"backwards inside the page", {}, backwards, RemotePageError{RemotePageErrorKind::PositionGap, 11, 9, {}}},
      {"repeat inside the page", {}, repeated, RemotePageError{RemotePageErrorKind::PositionGap, 11, 10, {}}},
      {"cursor at the top", {true, kMax, 0}, page_at(0, 1), RemotePageError{RemotePageErrorKind::PositionOverflow, 0, 0, {}}},
      {"page reaching the top", {}, page_at(kMax - 1, 2), std::nullopt},
      {"page running past the top", {}, past_top, RemotePageError{RemotePageErrorKind::PositionOverflow, 0, 0, {}}},
      {"empty page after the top", {true, kMax, 0}, {}, std::nullopt},
      {"size is checked before positions", {true, 41, 0}, page_at(0, 501),
       RemotePageError{RemotePageErrorKind::PageTooLarge, 0, 0, {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RemotePageCursor cursor = c.cursor;
    auto got = accept_remote_change_page<RemoteItemState>(cursor, c.changes, {}, to_state);
    if (c.error) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), *c.error);
      EXPECT_EQ(cursor, c.cursor) << "a refused page leaves the cursor";
    } else {
      ASSERT_TRUE(got) << word(got.error().kind);
      EXPECT_EQ(got->entries.size(), c.changes.size());
      EXPECT_EQ(got->page_number, c.cursor.pages_accepted);
      EXPECT_EQ(cursor.pages_accepted, c.cursor.pages_accepted + 1);
    }
  }
}

TEST(RemoteItemState, accepted_pages_advance_the_cursor) {
  RemotePageCursor cursor;
  auto first = accept_remote_change_page<RemoteItemState>(cursor, page_at(40, 2), {}, to_state);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->page_number, 0u);
  EXPECT_EQ(cursor, (RemotePageCursor{true, 41, 1}));

  // An empty page counts but keeps the position.
  auto empty = accept_remote_change_page<RemoteItemState>(cursor, {}, {}, to_state);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->page_number, 1u);
  EXPECT_EQ(cursor, (RemotePageCursor{true, 41, 2}));

  // The caller's entries follow the converted ones.
  const RemoteItemState extra{RemoteItemState::SubtreeResync{"extra", 1}};
  auto next = accept_remote_change_page<RemoteItemState>(cursor, page_at(42, 1), {extra}, to_state);
  ASSERT_TRUE(next);
  ASSERT_EQ(next->entries.size(), 2u);
  EXPECT_EQ(next->entries[0], (RemoteItemState{RemoteItemState::Tombstone{"item-0", 1}}));
  EXPECT_EQ(next->entries[1], extra);
  EXPECT_EQ(cursor, (RemotePageCursor{true, 42, 3}));
}

TEST(RemoteItemState, failed_conversion_fails_the_whole_page) {
  RemotePageCursor cursor{true, 9, 5};
  auto changes = page_at(10, 3);
  changes[1].operation = RemoteChangeOperation::upsert;  // an upsert without item
  int converted = 0;
  auto got = accept_remote_change_page<RemoteItemState>(cursor, changes, {}, [&](const RemoteChange& c) {
    ++converted;
    return item_state_from_remote_record(c);
  });
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), (RemotePageError{RemotePageErrorKind::ConversionFailed, 0, 0,
                                          RemoteItemStateError::MissingUpsertItem}));
  EXPECT_EQ(converted, 2) << "conversion stops at the first failure";
  EXPECT_EQ(cursor, (RemotePageCursor{true, 9, 5}));
}

// ---- stored runtime state consistency ----

ItemRuntimeStateRecord resident_record() {
  ItemRuntimeStateRecord r;
  r.content_version = 3;
  r.content_fingerprint = "fp";
  r.placeholder_presence = PlaceholderPresence::present;
  r.content_presence = ContentPresence::resident;
  r.resident_ranges = {{3, 10, 20}, {3, 0, 10}};
  return r;
}

TEST(RemoteItemState, runtime_state_accepts_consistent_rows) {
  auto ok = validate_item_runtime_state(resident_record());
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->resident_ranges, (std::vector<ResidentRange>{{3, 0, 10}, {3, 10, 20}})) << "ordered by start";

  struct Case {
    const char* name;
    void (*edit)(ItemRuntimeStateRecord&);
  };
  const Case cases[] = {
      {"plain online-only row", [](ItemRuntimeStateRecord& r) { r = ItemRuntimeStateRecord{}; }},
      {"zero-size resident without ranges", [](ItemRuntimeStateRecord& r) { r.resident_ranges.clear(); }},
      {"partially resident with a range",
       [](ItemRuntimeStateRecord& r) { r.content_presence = ContentPresence::partially_resident; }},
      {"fingerprint of 1024 bytes", [](ItemRuntimeStateRecord& r) { r.content_fingerprint = std::string(1024, 'f'); }},
      {"dirty with base and sequence",
       [](ItemRuntimeStateRecord& r) {
         r.local_mutation_state = LocalMutationState::dirty;
         r.base_revision = 1;
         r.local_change_sequence = 2;
       }},
      {"open conflict with pending work",
       [](ItemRuntimeStateRecord& r) {
         r.conflict_state = ConflictState::preserving_local;
         r.pending_revision = 4;
         r.pending_remote_action = PendingRemoteAction::content;
       }},
      {"resolved conflict without pending work",
       [](ItemRuntimeStateRecord& r) { r.conflict_state = ConflictState::resolved; }},
      {"dirty tombstoned item may keep content pending",
       [](ItemRuntimeStateRecord& r) {
         r.local_mutation_state = LocalMutationState::delete_pending;
         r.base_revision = 1;
         r.local_change_sequence = 2;
         r.remote_lifecycle = RemoteLifecycle::tombstoned;
         r.pending_remote_action = PendingRemoteAction::content;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = resident_record();
    c.edit(r);
    auto got = validate_item_runtime_state(r);
    EXPECT_TRUE(got) << word(got.error());
  }
}

TEST(RemoteItemState, runtime_state_reports_the_first_broken_rule) {
  using E = ItemRuntimeStateError;
  struct Case {
    const char* name;
    void (*edit)(ItemRuntimeStateRecord&);
    E want;
  };
  const Case cases[] = {
      {"version without fingerprint", [](ItemRuntimeStateRecord& r) { r.content_fingerprint.reset(); },
       E::FingerprintMismatch},
      {"fingerprint without version",
       [](ItemRuntimeStateRecord& r) {
         r = ItemRuntimeStateRecord{};
         r.content_fingerprint = "fp";
       },
       E::FingerprintMismatch},
      {"empty fingerprint", [](ItemRuntimeStateRecord& r) { r.content_fingerprint = ""; }, E::FingerprintMismatch},
      {"fingerprint of 1025 bytes", [](ItemRuntimeStateRecord& r) { r.content_fingerprint = std::string(1025, 'f'); },
       E::FingerprintMismatch},
      {"resident without placeholder",
       [](ItemRuntimeStateRecord& r) { r.placeholder_presence = PlaceholderPresence::missing; },
       E::PresenceWithoutPlaceholder},
      {"resident without version (placeholder checked first)",
       [](ItemRuntimeStateRecord& r) {
         r.content_version.reset();
         r.content_fingerprint.reset();
       },
       E::ResidentWithoutContentVersion},
      {"partially resident without ranges",
       [](ItemRuntimeStateRecord& r) {
         r.content_presence = ContentPresence::partially_resident;
         r.resident_ranges.clear();
       },
       E::PartialWithoutRanges},
      {"online only with version",
       [](ItemRuntimeStateRecord& r) {
         r.content_presence = ContentPresence::online_only;
         r.resident_ranges.clear();
       },
       E::OnlineOnlyWithContentVersion},
      {"dirty without base revision",
       [](ItemRuntimeStateRecord& r) {
         r.local_mutation_state = LocalMutationState::dirty;
         r.local_change_sequence = 2;
       },
       E::DirtyWithoutBaseRevision},
      {"delete pending without sequence",
       [](ItemRuntimeStateRecord& r) {
         r.local_mutation_state = LocalMutationState::delete_pending;
         r.base_revision = 1;
       },
       E::DirtyWithoutChangeSequence},
      {"conflict without pending revision",
       [](ItemRuntimeStateRecord& r) {
         r.conflict_state = ConflictState::detected;
         r.pending_remote_action = PendingRemoteAction::metadata;
       },
       E::ConflictWithoutPendingRevision},
      {"conflict without pending action",
       [](ItemRuntimeStateRecord& r) {
         r.conflict_state = ConflictState::blocked_preserving_original;
         r.pending_revision = 4;
       },
       E::ConflictWithoutPendingAction},
      {"clean tombstoned item with content pending",
       [](ItemRuntimeStateRecord& r) {
         r.remote_lifecycle = RemoteLifecycle::tombstoned;
         r.pending_remote_action = PendingRemoteAction::content;
       },
       E::TombstonedContentPending},
      {"resolved with pending revision",
       [](ItemRuntimeStateRecord& r) {
         r.conflict_state = ConflictState::resolved;
         r.pending_revision = 4;
       },
       E::ResolvedWithPendingWork},
      {"resolved with pending action, tombstoned",
       [](ItemRuntimeStateRecord& r) {
         r.conflict_state = ConflictState::resolved;
         r.remote_lifecycle = RemoteLifecycle::tombstoned;
         r.pending_remote_action = PendingRemoteAction::content;
       },
       E::ResolvedWithPendingWork},
      {"online only with ranges",
       [](ItemRuntimeStateRecord& r) {
         r = ItemRuntimeStateRecord{};
         r.resident_ranges = {{0, 0, 10}};
       },
       E::RangesWhileOnlineOnly},
      {"range of another version", [](ItemRuntimeStateRecord& r) { r.resident_ranges = {{2, 0, 10}}; },
       E::RangeVersionMismatch},
      {"empty range", [](ItemRuntimeStateRecord& r) { r.resident_ranges = {{3, 10, 10}}; }, E::EmptyResidentRange},
      {"overlapping ranges", [](ItemRuntimeStateRecord& r) { r.resident_ranges = {{3, 5, 20}, {3, 0, 10}}; },
       E::OverlappingResidentRanges},
      {"same start, the shorter range first", [](ItemRuntimeStateRecord& r) { r.resident_ranges = {{3, 0, 20}, {3, 0, 5}}; },
       E::OverlappingResidentRanges},
      {"version mismatch of the first range before an empty second",
       [](ItemRuntimeStateRecord& r) { r.resident_ranges = {{3, 5, 5}, {2, 0, 4}}; }, E::RangeVersionMismatch},
      {"empty first range before a mismatch of the second",
       [](ItemRuntimeStateRecord& r) { r.resident_ranges = {{2, 5, 9}, {3, 0, 0}}; }, E::EmptyResidentRange},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = resident_record();
    c.edit(r);
    auto got = validate_item_runtime_state(r);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.want) << word(got.error());
  }
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::core
