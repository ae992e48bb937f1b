#include "operation_store/journal_namespace_undo.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace velmora::core {
namespace {
namespace VELMORA_UNITY_ID {

ManifestItem item(std::string id, std::optional<std::string> parent, std::string name, RemoteItemKind kind) {
  ManifestItem m;
  m.owner_id = 1;
  m.item_id = std::move(id);
  m.parent_item_id = std::move(parent);
  m.name = std::move(name);
  m.item_type = kind;
  m.revision = 7;
  m.modified_unix_ms = 100;
  if (kind == RemoteItemKind::file) {
    m.size = 10;
    m.content_hash = "hash";
  }
  return m;
}

// report.txt in Docs, under the root folder of scope-1 (a collaborator's).
NamespaceUndoCandidate candidate() {
  NamespaceUndoCandidate c;
  c.mutation_operation_id = "rename-mut";
  c.scope = {"scope-1", "/Shared", true};
  c.chain = {item("item-1", "docs", "report.txt", RemoteItemKind::file),
             item("docs", "scope-root", "Docs", RemoteItemKind::folder),
             item("scope-root", std::nullopt, "Shared", RemoteItemKind::folder)};
  c.selection_digest.fill(0x5e);
  return c;
}

ManifestRecord scope(std::string path = "/Shared", ScopeRole role = ScopeRole::collaborator,
                     std::string id = "scope-1") {
  return ManifestScope{std::move(id), std::move(path), role};
}
ManifestRecord listed(ManifestItem m) { return ScopedManifestItem{"scope-1", std::move(m)}; }

// The scope, the chain and one unrelated item.
std::vector<ManifestRecord> full_snapshot() {
  const NamespaceUndoCandidate c = candidate();
  return {scope(), listed(c.chain[2]), listed(c.chain[1]), listed(c.chain[0]),
          listed(item("other", "docs", "other.txt", RemoteItemKind::file))};
}

UndoSnapshotCheck feed(NamespaceUndoCandidate& c, const std::vector<ManifestRecord>& records) {
  for (const ManifestRecord& r : records) {
    if (verify_undo_snapshot_record(c, r) == UndoSnapshotCheck::refuse) return UndoSnapshotCheck::refuse;
  }
  return UndoSnapshotCheck::proceed;
}

const std::string checksum = "sha256:" + [] {
  std::string h;
  for (int i = 0; i < 32; ++i) h += "AB";
  return h;
}();

TEST(NamespaceUndoSnapshot, a_snapshot_covering_the_chain_binds_the_undo) {
  NamespaceUndoCandidate c = candidate();
  ASSERT_EQ(feed(c, full_snapshot()), UndoSnapshotCheck::proceed);
  EXPECT_EQ(c.record_count, 4u);
  auto bound = namespace_undo_snapshot_digest(c, "snap-1", "snap-2", "snap-3", checksum, 4);
  ASSERT_TRUE(bound) << bound.error().describe();
  // Computed independently from the framing: tag, zero byte, selection
  // digest, then four texts each after its little-endian length.
  EXPECT_EQ(hex_lower(bound->undo_snapshot_digest),
            "f4ab04effabbb38ff1ae7cfd4f0e5b13e8c368b870838ea06d6a42de893514d3");
}

TEST(NamespaceUndoSnapshot, records_that_contradict_the_chain_refuse) {
  struct Case {
    const char* name;
    std::function<void(std::vector<ManifestRecord>&)> change;
    UndoSnapshotCheck expected;
  };
  const auto chain_record = [](std::vector<ManifestRecord>& r, std::size_t at) -> ManifestItem& {
    return std::get<ScopedManifestItem>(r[at]).item;
  };
  const Case cases[] = {
      {"scope listed twice", [](auto& r) { r.push_back(scope()); }, UndoSnapshotCheck::refuse},
      {"scope at another path", [](auto& r) { r[0] = scope("/Elsewhere"); }, UndoSnapshotCheck::refuse},
      {"scope with another role", [](auto& r) { r[0] = scope("/Shared", ScopeRole::owner); },
       UndoSnapshotCheck::refuse},
      {"another scope is ignored", [](auto& r) { r.push_back(scope("/Other", ScopeRole::reader, "scope-2")); },
       UndoSnapshotCheck::proceed},
      {"ancestor folder with another name", [&](auto& r) { chain_record(r, 2).name = "docs"; },
       UndoSnapshotCheck::refuse},
      {"ancestor folder touched later", [&](auto& r) { chain_record(r, 2).modified_unix_ms = 200; },
       UndoSnapshotCheck::proceed},
      {"root folder touched later", [&](auto& r) { chain_record(r, 1).modified_unix_ms = 200; },
       UndoSnapshotCheck::proceed},
      {"renamed file touched later", [&](auto& r) { chain_record(r, 3).modified_unix_ms = 200; },
       UndoSnapshotCheck::refuse},
      {"renamed file under another parent", [&](auto& r) { chain_record(r, 3).parent_item_id = "scope-root"; },
       UndoSnapshotCheck::refuse},
      {"chain item listed twice", [](auto& r) { r.push_back(r[3]); }, UndoSnapshotCheck::refuse},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ManifestRecord> records = full_snapshot();
    c.change(records);
    NamespaceUndoCandidate undo = candidate();
    EXPECT_EQ(feed(undo, records), c.expected);
  }
}

TEST(NamespaceUndoSnapshot, an_incomplete_or_misnamed_snapshot_is_refused) {
  struct Case {
    const char* name;
    std::size_t drop;  // index of a record left out, or none
    std::vector<std::string> ids;
    std::string sum;
    std::uint64_t expected_items;
  };
  constexpr std::size_t none = 99;
  const std::vector<std::string> ids = {"snap-1", "snap-2", "snap-3"};
  const Case cases[] = {
      {"scope never listed", 0, ids, checksum, 4},
      {"a chain item missing", 2, ids, checksum, 3},
      {"one item fewer than declared", none, ids, checksum, 5},
      {"checksum prefix in upper case", none, ids, "SHA256:" + checksum.substr(7), 4},
      {"63 digits", none, ids, checksum.substr(0, checksum.size() - 1), 4},
      {"a digit that is no hexadecimal", none, ids, checksum.substr(0, checksum.size() - 1) + "g", 4},
      {"first two texts equal", none, {"snap-1", "snap-1", "snap-3"}, checksum, 4},
      {"a blank text", none, {"snap-1", "snap-2", " "}, checksum, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ManifestRecord> records = full_snapshot();
    if (c.drop != none) records.erase(records.begin() + static_cast<std::ptrdiff_t>(c.drop));
    NamespaceUndoCandidate undo = candidate();
    ASSERT_EQ(feed(undo, records), UndoSnapshotCheck::proceed);
    auto r = namespace_undo_snapshot_digest(undo, c.ids[0], c.ids[1], c.ids[2], c.sum, c.expected_items);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().journal_category, "invalid_operation");
  }
  // Lower-case digits are as good as upper-case ones.
  NamespaceUndoCandidate undo = candidate();
  ASSERT_EQ(feed(undo, full_snapshot()), UndoSnapshotCheck::proceed);
  std::string lower = checksum;
  for (char& ch : lower) ch = static_cast<char>(ch == 'A' ? 'a' : ch == 'B' ? 'b' : ch);
  EXPECT_TRUE(namespace_undo_snapshot_digest(undo, "snap-1", "snap-2", "snap-3", lower, 4));
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::core
