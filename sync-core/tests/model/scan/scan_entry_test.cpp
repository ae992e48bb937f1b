#include "model/scan/scan_entry.h"

#include <gtest/gtest.h>

#include <limits>

namespace velmora::core {
namespace {
namespace VELMORA_UNITY_ID {

PlatformKey file_key() {
  PlatformKey::Bytes b{'V', 'L', 'W', 'K', 1, 1, 0, 0};
  for (std::size_t i = 8; i < 32; ++i) b[i] = static_cast<std::uint8_t>(i);
  return PlatformKey(b);
}

LocalScanEntry bare_entry() {
  LocalScanEntry e;
  e.relative_placement = "docs/a.txt";
  e.local_identity = "local-1";
  e.size = 1234;
  e.modified_unix_ms = 1'700'000'000'000;
  e.kind = ScanEntryKind::file;
  return e;
}

ScanIdentityFacts full_facts() {
  ScanIdentityFacts f;
  f.platform_key = file_key();
  f.creation_100ns = 111;
  f.modified_100ns = 222;
  f.usn_facts = UsnFacts{{0, 0, 0, 0, 0, 0, 1, 2}, 99};
  f.placement = R"({"version":1})";
  f.scan_state_flags = {true, false, true, false};
  f.zero_storage_cloud_proof = true;
  return f;
}

// The visible columns of bare_entry(), V = LP(b"docs/a.txt") LP(b"file") LP(b"local-1")
// be64(1234) be64(1700000000000), where LP(x) = be64(len(x)) + x.
constexpr const char* bare_collision = "3f1e81c37f2cbfc03fea333315f45a0b1511e7c8c2cd30308cf86ae9924ea2d8";

TEST(ScanEntry, digest_known_answers) {
  struct Case {
    const char* name;
    LocalScanEntry entry;
    const char* terminal;
  };
  ScanIdentityFacts bare_facts = full_facts();
  bare_facts.usn_facts.reset();
  bare_facts.scan_state_flags = {false, false, false, true};
  bare_facts.zero_storage_cloud_proof = false;

  const Case cases[] = {
      // sha256(b"sync-local-scan-entry-v4\0" + V + b"\0\0\0")
      {"no key, facts or failure", bare_entry(), "6bff99a4d63c7d966c5ebf5b8ab53e9bc4fbebaae6ffd15d135f717c8cef1569"},
      // ... + V + 01 LP(key) + 01 LP(key) be64(111) be64(222) + 01 LP(00..0102) be64(99)
      //     + LP(b'{"version":1}') + 01 00 01 00 + b"zero-storage-cloud-proof-v1" + 00
      {"full facts", scan_entry_with_digest(bare_entry(), full_facts()),
       "51418f42239b417f33d6244e9fae9994862745d8112b15eaadac3a36e7c75a6b"},
      // ... + V + 01 LP(key) + 01 LP(key) be64(111) be64(222) + 00 + LP(placement) + 00 00 00 01 + 00
      {"facts without usn or proof", scan_entry_with_digest(bare_entry(), bare_facts),
       "19c602a3c829197a3b457f29a4982ca37be00deb0fe53bb9477ea8d48a8f128b"},
      // ... + V + 00 00 + 01 LP(b"access_denied")
      {"failed", reset_scan_entry(bare_entry(), ScanEntryFailure::access_denied),
       "6c2090957485ca4cebac0d6788a48245a734346c56a2eb028c1a206e93ef1e6b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hex_lower(scan_entry_terminal_digest(c.entry)), c.terminal);
    // sha256(b"sync-local-scan-entry-v1\0" + V): facts and failures do not reach it.
    EXPECT_EQ(hex_lower(scan_entry_collision_digest(c.entry)), bare_collision);
  }
}

TEST(ScanEntry, collision_digest_covers_kind_and_signed_fields) {
  LocalScanEntry folder;
  folder.relative_placement = "docs";
  folder.kind = ScanEntryKind::folder;
  // sha256(b"sync-local-scan-entry-v1\0" + LP(b"docs") LP(b"folder") LP(b"") be64(0) be64(0))
  EXPECT_EQ(hex_lower(scan_entry_collision_digest(folder)),
            "b1ff025214e38e8d0f14f788da86e94c3ba68b00677625209f31208bd8c93c34");

  LocalScanEntry negative;
  negative.relative_placement = "x";
  negative.local_identity = "id";
  negative.size = -1;
  negative.modified_unix_ms = -2;
  // ... + LP(b"x") LP(b"file") LP(b"id") + two's complement be64(-1) be64(-2)
  EXPECT_EQ(hex_lower(scan_entry_collision_digest(negative)),
            "0f3aa5d2e60b55b1ab6c49ded33ac6578507693e552eb28891006e4ab36509a8");
}

TEST(ScanEntry, every_identity_fact_and_failure_kind_changes_the_terminal_digest) {
  const LocalScanEntry base = scan_entry_with_digest(bare_entry(), full_facts());
  const Digest32 base_digest = scan_entry_terminal_digest(base);
  std::vector<std::pair<const char*, LocalScanEntry>> variants;
  auto vary = [&](const char* name, auto change) {
    LocalScanEntry e = base;
    change(*e.identity_facts);
    variants.emplace_back(name, e);
  };
  vary("creation", [](ScanIdentityFacts& f) { f.creation_100ns++; });
  vary("modified", [](ScanIdentityFacts& f) { f.modified_100ns++; });
  vary("usn", [](ScanIdentityFacts& f) { f.usn_facts->usn++; });
  vary("journal", [](ScanIdentityFacts& f) { f.usn_facts->journal_id[0] = 1; });
  vary("no usn", [](ScanIdentityFacts& f) { f.usn_facts.reset(); });
  vary("placement", [](ScanIdentityFacts& f) { f.placement += " "; });
  vary("fourth flag", [](ScanIdentityFacts& f) { f.scan_state_flags[3] = true; });
  vary("no proof", [](ScanIdentityFacts& f) { f.zero_storage_cloud_proof = false; });
  LocalScanEntry no_key = base;
  no_key.platform_key.reset();
  variants.emplace_back("entry key absent", no_key);
  for (const auto& [name, e] : variants) {
    SCOPED_TRACE(name);
    EXPECT_NE(scan_entry_terminal_digest(e), base_digest);
    EXPECT_EQ(hex_lower(scan_entry_collision_digest(e)), bare_collision);
  }

  std::vector<Digest32> failed;
  for (std::uint8_t code = 0; code < 8; ++code) {
    const auto kind = scan_entry_failure_from_code(code);
    ASSERT_TRUE(kind.has_value());
    const LocalScanEntry e = reset_scan_entry(bare_entry(), *kind);
    EXPECT_EQ(hex_lower(scan_entry_collision_digest(e)), bare_collision);
    const Digest32 d = scan_entry_terminal_digest(e);
    EXPECT_EQ(std::find(failed.begin(), failed.end(), d), failed.end()) << word(*kind);
    failed.push_back(d);
  }
  EXPECT_FALSE(scan_entry_failure_from_code(8).has_value());
}

TEST(ScanEntry, failure_names_and_codes) {
  const std::pair<ScanEntryFailure, std::string_view> names[] = {
      {ScanEntryFailure::invalid_relative_path, "invalid_relative_path"},
      {ScanEntryFailure::access_denied, "access_denied"},
      {ScanEntryFailure::disappeared, "disappeared"},
      {ScanEntryFailure::unsupported, "unsupported"},
      {ScanEntryFailure::reparse, "reparse"},
      {ScanEntryFailure::ambiguous_hardlink, "ambiguous_hardlink"},
      {ScanEntryFailure::containment, "containment"},
      {ScanEntryFailure::mismatch, "mismatch"},
  };
  for (std::size_t i = 0; i < std::size(names); ++i) {
    EXPECT_EQ(static_cast<std::size_t>(names[i].first), i);
    EXPECT_EQ(word(names[i].first), names[i].second);
  }
}

TEST(ScanEntry, attaching_facts_and_resetting_keep_the_entry_consistent) {
  const LocalScanEntry failed = reset_scan_entry(bare_entry(), ScanEntryFailure::reparse);
  const LocalScanEntry with = scan_entry_with_digest(failed, full_facts());
  EXPECT_FALSE(with.failure.has_value());
  ASSERT_TRUE(with.platform_key.has_value());
  EXPECT_EQ(*with.platform_key, full_facts().platform_key);
  EXPECT_EQ(with.identity_facts, full_facts());

  // New facts replace the old ones and their key.
  ScanIdentityFacts other = full_facts();
  PlatformKey::Bytes folder = other.platform_key.bytes();
  folder[5] = 2;
  other.platform_key = PlatformKey(folder);
  const LocalScanEntry replaced = scan_entry_with_digest(with, other);
  EXPECT_EQ(replaced.platform_key, PlatformKey(folder));
  EXPECT_EQ(replaced.identity_facts, other);

  const LocalScanEntry reset = reset_scan_entry(replaced, ScanEntryFailure::disappeared);
  EXPECT_FALSE(reset.platform_key.has_value());
  EXPECT_FALSE(reset.identity_facts.has_value());
  EXPECT_EQ(reset.failure, ScanEntryFailure::disappeared);
  EXPECT_EQ(reset.relative_placement, bare_entry().relative_placement);
  EXPECT_EQ(reset.size, bare_entry().size);
}

TEST(ScanEntry, set_digest_sums_independently_of_order) {
  const LocalScanEntry a = bare_entry();
  const LocalScanEntry b = reset_scan_entry(bare_entry(), ScanEntryFailure::access_denied);

  ScanDigestAccumulator ab;
  ASSERT_TRUE(scan_entry_digest(ab, a).has_value());
  ASSERT_TRUE(scan_entry_digest(ab, b).has_value());
  ScanDigestAccumulator ba;
  ASSERT_TRUE(scan_entry_digest(ba, b).has_value());
  ASSERT_TRUE(scan_entry_digest(ba, a).has_value());
  EXPECT_EQ(ab, ba);
  EXPECT_EQ(ab.entry_count, 2U);
  // (terminal(a) + terminal(b)) mod 2^256 and 2 * collision(a) mod 2^256, as 256-bit integers.
  EXPECT_EQ(hex_lower(ab.terminal_digest), "d8202a3a4ac247e3580accc31359c0e16c3020173da2bc5f9f7991eb20de33d4");
  EXPECT_EQ(hex_lower(ab.collision_digest), "7e3d0386fe597f807fd466662be8b4162a23cf91859a606119f0d5d3249d45b0");

  // An entry summed twice counts twice.
  ScanDigestAccumulator once;
  ASSERT_TRUE(scan_entry_digest(once, a).has_value());
  ScanDigestAccumulator twice = once;
  ASSERT_TRUE(scan_entry_digest(twice, a).has_value());
  EXPECT_NE(once.terminal_digest, twice.terminal_digest);
  EXPECT_EQ(twice.entry_count, 2U);
}

TEST(ScanEntry, exhausted_count_fails_after_the_sums_moved) {
  ScanDigestAccumulator acc;
  acc.entry_count = std::numeric_limits<std::uint64_t>::max();
  const auto r = scan_entry_digest(acc, bare_entry());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), ScanDigestError::entry_count_overflow);
  EXPECT_EQ(acc.entry_count, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(hex_lower(acc.terminal_digest), "6bff99a4d63c7d966c5ebf5b8ab53e9bc4fbebaae6ffd15d135f717c8cef1569");
  EXPECT_EQ(hex_lower(acc.collision_digest), bare_collision);
}

TEST(ScanEntry, batch_identity_needs_three_non_zero_words) {
  auto batch = [] {
    LocalScanBatch b;
    b.scan_id = "scan-1";
    b.entries = {bare_entry(), reset_scan_entry(bare_entry(), ScanEntryFailure::mismatch)};
    b.final = true;
    return b;
  };
  const auto ok = attach_scan_identity_facts(batch(), 1, 2, 3);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->batch_identity, (ScanBatchIdentity{1, 2, 3}));
  EXPECT_EQ(ok->entries.size(), 2U);
  EXPECT_TRUE(ok->final);

  const std::array<std::array<std::uint64_t, 3>, 3> zero_words = {{{0, 2, 3}, {1, 0, 3}, {1, 2, 0}}};
  for (const auto& w : zero_words) {
    const auto r = attach_scan_identity_facts(batch(), w[0], w[1], w[2]);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), ScanBatchRefusal::invalid_input);
  }
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::core
