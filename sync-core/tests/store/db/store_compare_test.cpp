#include "store/db/store_compare.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::core {
namespace {
namespace VELMORA_UNITY_ID {

TEST(StoreCompare, fingerprints_equal_ignores_case_only_for_md5_hex) {
  using F = std::optional<std::string_view>;
  constexpr std::string_view lower = "0123456789abcdef0123456789abcdef";
  constexpr std::string_view upper = "0123456789ABCDEF0123456789ABCDEF";
  struct Case {
    const char* name;
    F a, b;
    bool equal;
  };
  const std::vector<Case> cases = {
      {"both absent", std::nullopt, std::nullopt, true},
      {"one absent", std::nullopt, lower, false},
      {"other absent", lower, std::nullopt, false},
      {"md5 hex in two cases", lower, upper, true},
      {"md5 hex differing", lower, "0123456789abcdef0123456789abcdee", false},
      {"31 characters against itself", lower.substr(1), lower.substr(1), true},
      {"31 characters in two cases", lower.substr(1), upper.substr(1), false},
      {"32 characters that are not hex", "0123456789abcdef0123456789abcdeX", "0123456789abcdef0123456789abcdex",
       false},
      {"other texts byte for byte", "sha256:ab", "sha256:ab", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fingerprints_equal(c.a, c.b), c.equal);
  }
}

PlatformKey key_with(std::uint8_t first) {
  PlatformKey::Bytes bytes{};
  bytes[0] = first;
  bytes[31] = 7;
  return PlatformKey(bytes);
}

SnapshotBindingFacts bound_facts() {
  SnapshotBindingFacts f;
  f.usn_present = true;
  f.journal_id = 0x1122334455667788ULL;
  f.usn = 4096;
  f.key = key_with(1);
  f.created = 132000000000000000;
  f.modified = 133000000000000000;
  f.size = 12345;
  f.parent_key = key_with(2);
  f.parent_created = 131000000000000000;
  f.parent_is_directory = true;
  return f;
}

TEST(StoreCompare, identity_facts_equal_needs_every_fact_and_a_followable_journal) {
  constexpr std::string_view path = "docs/report.txt";
  struct Case {
    const char* name;
    std::function<void(SnapshotBindingFacts& stored, SnapshotBindingFacts& observed)> change;
    std::string_view observed_path;
    bool equal;
  };
  const std::vector<Case> cases = {
      {"identical", [](auto&, auto&) {}, path, true},
      {"other path", [](auto&, auto&) {}, "docs/report.txT", false},
      {"path prefix", [](auto&, auto&) {}, "docs/report.tx", false},
      {"other key", [](auto&, auto& o) { o.key = key_with(9); }, path, false},
      {"other creation", [](auto&, auto& o) { o.created++; }, path, false},
      {"other modification", [](auto&, auto& o) { o.modified++; }, path, false},
      {"other size", [](auto&, auto& o) { o.size++; }, path, false},
      {"no journal facts on either side",
       [](auto& s, auto& o) {
         s.usn_present = false;
         o.usn_present = false;
       },
       path, false},
      {"no journal facts observed", [](auto&, auto& o) { o.usn_present = false; }, path, false},
      {"other journal", [](auto&, auto& o) { o.journal_id++; }, path, false},
      {"zero usn on both sides",
       [](auto& s, auto& o) {
         s.usn = 0;
         o.usn = 0;
       },
       path, false},
      {"other usn", [](auto&, auto& o) { o.usn++; }, path, false},
      {"other parent", [](auto&, auto& o) { o.parent_key = key_with(3); }, path, false},
      {"other parent creation", [](auto&, auto& o) { o.parent_created++; }, path, false},
      {"parent is the root anchor", [](auto&, auto& o) { o.parent_is_directory = false; }, path, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SnapshotBindingFacts stored = bound_facts();
    SnapshotBindingFacts observed = bound_facts();
    c.change(stored, observed);
    EXPECT_EQ(identity_facts_equal(stored, path, observed, c.observed_path), c.equal);
  }
}

LocalScanEntry observed_entry() {
  LocalScanEntry entry;
  entry.relative_placement = "docs/report.txt";
  entry.local_identity = "local-7";
  entry.size = 12345;
  entry.modified_unix_ms = 1700000000000;
  ScanIdentityFacts facts;
  facts.platform_key = key_with(1);
  facts.creation_100ns = 5;
  facts.modified_100ns = 6;
  facts.usn_facts = UsnFacts{{0, 0, 0, 0, 0, 0, 0, 1}, 4096};
  facts.placement = R"({"component":"report.txt"})";
  facts.scan_state_flags = {true, false, true, false};
  return scan_entry_with_digest(entry, facts);
}

TEST(StoreCompare, scan_entry_facts_equal_compares_facts_and_failures) {
  struct Case {
    const char* name;
    std::function<LocalScanEntry(LocalScanEntry)> other;
    bool equal;
  };
  const std::vector<Case> cases = {
      {"same observed entry", [](LocalScanEntry e) { return e; }, true},
      {"other size", [](LocalScanEntry e) { e.size++; return e; }, false},
      {"other modification", [](LocalScanEntry e) { e.modified_unix_ms++; return e; }, false},
      {"other placement", [](LocalScanEntry e) { e.relative_placement += "x"; return e; }, false},
      {"other kind", [](LocalScanEntry e) { e.kind = ScanEntryKind::folder; return e; }, false},
      {"other local identity", [](LocalScanEntry e) { e.local_identity += "x"; return e; }, false},
      {"platform key only on one side", [](LocalScanEntry e) { e.platform_key.reset(); return e; }, false},
      {"other platform key", [](LocalScanEntry e) { e.platform_key = key_with(4); return e; }, false},
      {"other observed creation", [](LocalScanEntry e) { e.identity_facts->creation_100ns++; return e; }, false},
      {"other scan flag", [](LocalScanEntry e) { e.identity_facts->scan_state_flags[1] = true; return e; }, false},
      {"cloud proof only on one side",
       [](LocalScanEntry e) { e.identity_facts->zero_storage_cloud_proof = true; return e; }, false},
      {"no usn facts on one side", [](LocalScanEntry e) { e.identity_facts->usn_facts.reset(); return e; }, false},
      {"other usn", [](LocalScanEntry e) { e.identity_facts->usn_facts->usn++; return e; }, false},
      {"other facts placement", [](LocalScanEntry e) { e.identity_facts->placement += " "; return e; }, false},
      {"failed against observed",
       [](LocalScanEntry e) { return reset_scan_entry(e, ScanEntryFailure::disappeared); }, false},
  };
  const LocalScanEntry base = observed_entry();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(scan_entry_facts_equal(base, c.other(base)), c.equal);
    EXPECT_EQ(scan_entry_facts_equal(c.other(base), base), c.equal);
  }

  const LocalScanEntry failed = reset_scan_entry(observed_entry(), ScanEntryFailure::access_denied);
  EXPECT_TRUE(scan_entry_facts_equal(failed, reset_scan_entry(observed_entry(), ScanEntryFailure::access_denied)));
  EXPECT_FALSE(scan_entry_facts_equal(failed, reset_scan_entry(observed_entry(), ScanEntryFailure::reparse)));
}

constexpr std::string_view echo_key = "5c1b0a9f8e7d6c5b4a39281706f5e4d3c2b1a09f8e7d6c5b4a39281706f5e4d3";
constexpr std::string_view md5_lower = "0123456789abcdef0123456789abcdef";
constexpr std::string_view md5_upper = "0123456789ABCDEF0123456789ABCDEF";

// The expectation of each kind, and the change that is exactly its echo.
struct EchoPair {
  ExpectedEcho expected;
  ObservedEcho observed;
};

EchoPair echo_pair(EchoMutationKind kind) {
  EchoPair p;
  p.expected.key = std::string(echo_key);
  p.expected.kind = kind;
  p.expected.is_folder = false;
  p.observed.key = std::string(echo_key);
  p.observed.is_folder = false;
  p.observed.item_id = "item-1";
  p.observed.revision = 8;
  const EchoNamePair place{"parent-1", "report.txt"};
  switch (kind) {
    case EchoMutationKind::create:
      p.expected.parent_and_name = place;
      p.expected.fingerprint = std::string(md5_lower);
      p.expected.size = 10;
      p.observed.parent_and_name = place;
      p.observed.fingerprint = std::string(md5_lower);
      p.observed.size = 10;
      break;
    case EchoMutationKind::content_update:
      p.expected.item_id = "item-1";
      p.expected.base_revision = 7;
      p.expected.fingerprint = std::string(md5_lower);
      p.expected.size = 10;
      p.observed.parent_and_name = place;
      p.observed.fingerprint = std::string(md5_upper);
      p.observed.size = 10;
      break;
    case EchoMutationKind::rename:
    case EchoMutationKind::move:
      p.expected.item_id = "item-1";
      p.expected.base_revision = 7;
      p.expected.parent_and_name = place;
      p.observed.parent_and_name = EchoNamePair{"parent-1", "report.txt"};
      p.observed.fingerprint = "anything";
      p.observed.size = 99;
      break;
    case EchoMutationKind::deletion:
      p.expected.item_id = "item-1";
      p.expected.base_revision = 7;
      p.observed.tombstone = true;
      p.observed.is_folder.reset();
      break;
  }
  return p;
}

TEST(StoreCompare, classify_expected_echo_compares_what_each_kind_changes) {
  using K = EchoMutationKind;
  struct Case {
    const char* name;
    K kind;
    std::function<void(ExpectedEcho&, ObservedEcho&)> change;
    EchoMatch result;
  };
  const auto none = [](ExpectedEcho&, ObservedEcho&) {};
  const std::vector<Case> cases = {
      // Not this client's mutation, whatever else matches.
      {"no key", K::create, [](auto&, auto& o) { o.key.reset(); }, EchoMatch::other_mutation},
      {"other key", K::deletion, [](auto&, auto& o) { o.key = std::string(md5_lower); }, EchoMatch::other_mutation},
      {"key in upper case", K::rename, [](auto&, auto& o) { o.key = "5C" + o.key->substr(2); },
       EchoMatch::other_mutation},
      {"other key and wrong deletion flag", K::create, [](auto&, auto& o) { o.key = "x"; o.tombstone = true; },
       EchoMatch::other_mutation},

      {"create echoed", K::create, none, EchoMatch::matched},
      {"create ignores item id and revision", K::create,
       [](auto&, auto& o) { o.item_id = "new-item"; o.revision = 0; }, EchoMatch::matched},
      {"create answered by a tombstone", K::create, [](auto&, auto& o) { o.tombstone = true; }, EchoMatch::differs},
      {"create of a folder seen as a file", K::create, [](auto& e, auto&) { e.is_folder = true; },
       EchoMatch::differs},
      {"create under another parent", K::create, [](auto&, auto& o) { o.parent_and_name->parent_item_id = "p2"; },
       EchoMatch::differs},
      {"create fingerprint in other case", K::create,
       [](auto&, auto& o) { o.fingerprint = std::string(md5_upper); }, EchoMatch::differs},
      {"create without observed fingerprint", K::create, [](auto&, auto& o) { o.fingerprint.reset(); },
       EchoMatch::differs},
      {"create of another size", K::create, [](auto&, auto& o) { o.size = 11; }, EchoMatch::differs},
      {"folder create without fingerprints", K::create,
       [](auto& e, auto& o) {
         e.is_folder = o.is_folder = true;
         e.fingerprint.reset();
         o.fingerprint.reset();
       },
       EchoMatch::matched},

      {"update echoed, fingerprint case ignored", K::content_update, none, EchoMatch::matched},
      {"update answered by a tombstone", K::content_update, [](auto&, auto& o) { o.tombstone = true; },
       EchoMatch::differs},
      {"update of another item", K::content_update, [](auto&, auto& o) { o.item_id = "item-2"; },
       EchoMatch::differs},
      {"update at the base revision", K::content_update, [](auto&, auto& o) { o.revision = 7; },
       EchoMatch::differs},
      {"update without floor at revision 0", K::content_update,
       [](auto& e, auto& o) {
         e.base_revision.reset();
         o.revision = 0;
       },
       EchoMatch::differs},
      {"update without floor at revision 1", K::content_update,
       [](auto& e, auto& o) {
         e.base_revision.reset();
         o.revision = 1;
       },
       EchoMatch::matched},
      {"update of other content", K::content_update,
       [](auto&, auto& o) { o.fingerprint = "0123456789abcdef0123456789abcdee"; }, EchoMatch::differs},
      {"update of another size", K::content_update, [](auto&, auto& o) { o.size.reset(); }, EchoMatch::differs},
      {"update seen as a folder", K::content_update, [](auto&, auto& o) { o.is_folder = true; },
       EchoMatch::differs},
      {"update ignores the place", K::content_update, [](auto&, auto& o) { o.parent_and_name.reset(); },
       EchoMatch::matched},
      {"no expected item counts as empty", K::content_update,
       [](auto& e, auto& o) {
         e.item_id.reset();
         o.item_id.clear();
       },
       EchoMatch::matched},

      {"rename echoed, content ignored", K::rename, none, EchoMatch::matched},
      {"rename to another name", K::rename, [](auto&, auto& o) { o.parent_and_name->name = "Report.txt"; },
       EchoMatch::differs},
      {"rename at an older revision", K::rename, [](auto&, auto& o) { o.revision = 6; }, EchoMatch::differs},
      {"rename answered by a tombstone", K::rename, [](auto&, auto& o) { o.tombstone = true; }, EchoMatch::differs},
      {"move echoed", K::move, none, EchoMatch::matched},
      {"move under another parent", K::move, [](auto&, auto& o) { o.parent_and_name->parent_item_id = "p9"; },
       EchoMatch::differs},
      {"move of another item", K::move, [](auto&, auto& o) { o.item_id = "item-2"; }, EchoMatch::differs},
      {"move seen as a folder", K::move, [](auto&, auto& o) { o.is_folder = true; }, EchoMatch::differs},

      {"delete echoed", K::deletion, none, EchoMatch::matched},
      {"delete answered by an upsert", K::deletion, [](auto&, auto& o) { o.tombstone = false; },
       EchoMatch::differs},
      {"delete of another item", K::deletion, [](auto&, auto& o) { o.item_id = "item-2"; }, EchoMatch::differs},
      {"delete at the base revision", K::deletion, [](auto&, auto& o) { o.revision = 7; }, EchoMatch::differs},
      {"delete of a folder, tombstone of a folder", K::deletion,
       [](auto& e, auto& o) {
         e.is_folder = true;
         o.tombstone_is_folder = true;
       },
       EchoMatch::matched},
      {"delete of a folder, tombstone of a file", K::deletion, [](auto& e, auto&) { e.is_folder = true; },
       EchoMatch::differs},
      {"delete of unknown kind counts as a file", K::deletion, [](auto& e, auto&) { e.is_folder.reset(); },
       EchoMatch::matched},
      {"delete of unknown kind, tombstone of a folder", K::deletion,
       [](auto& e, auto& o) {
         e.is_folder.reset();
         o.tombstone_is_folder = true;
       },
       EchoMatch::differs},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EchoPair p = echo_pair(c.kind);
    c.change(p.expected, p.observed);
    EXPECT_EQ(classify_expected_echo(p.expected, p.observed), c.result);
  }
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::core
