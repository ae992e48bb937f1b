#include "store/root_switch_store/registry_document.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <utility>
#include <limits>
#include <string>
#include <vector>

#include "model/json/codec.h"
#include "store/root_switch_store/registry_fixtures.h"

namespace velmora::core {
namespace {
namespace VELMORA_UNITY_ID {

using namespace test_registry;
using P = RootPlatformState;
using K = RootSwitchErrorKind;

// "[v,v,...]" with `count` elements.
std::string repeated(int v, int count) {
  std::string out = "[";
  for (int i = 0; i < count; ++i) out += (i ? "," : "") + std::to_string(v);
  return out + "]";
}

std::string folder_key_json(int fill) { return "[86,76,87,75,1,2,0,0," + repeated(fill, 24).substr(1); }

// The text with its first `from` replaced; the test fails when it is absent.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << "no " << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// ---- stored form ----

TEST(RootSwitchDocument, writes_compact_json_with_every_key_in_order) {
  RootSwitchRegistry r;
  r.revision = 1;
  r.roots = {binding("k", "C:\\Sync", 9, P::registration_pending)};
  r.roots[0].ancestor_identities = {users_folder};
  auto text = serialize_root_switch_registry(r);
  ASSERT_TRUE(text);
  // sha256(b"k") = 8254c329a92850f6d539dd376f4816ee2764517da5e0235514af433164480d7a
  const std::string digest =
      "[130,84,195,41,169,40,80,246,213,57,221,55,111,72,22,238,39,100,81,125,165,224,35,85,20,175,67,49,100,72,13,"
      "122]";
  const std::string expected =
      "{\"version\":1,\"revision\":1,\"roots\":[{\"root_key_digest\":" + digest +
      ",\"canonical_path\":\"C:\\\\Sync\",\"directory_identity\":" + folder_key_json(9) +
      ",\"ancestor_identities\":[" + folder_key_json(0xf0) + "],\"account_binding\":" + repeated(0xa1, 32) +
      ",\"environment_binding\":" + repeated(0xb2, 32) + ",\"registration_tag\":" + repeated(9, 16) +
      ",\"provider_version\":1,\"phase\":\"registration_pending\",\"operation\":" + repeated(0, 16) +
      ",\"retirement_receipt\":null,\"retirement_facts\":null,\"normal_disconnect\":null}]}";
  EXPECT_EQ(*text, expected);
}

TEST(RootSwitchDocument, round_trips_byte_for_byte) {
  const RootSwitchRegistry r = sample();
  auto text = serialize_root_switch_registry(r);
  ASSERT_TRUE(text) << word(text.error());
  auto back = decode_root_switch_registry(*text);
  ASSERT_TRUE(back) << word(back.error());
  EXPECT_EQ(*back, r);
  auto again = serialize_root_switch_registry(*back);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *text);
}

TEST(RootSwitchDocument, reads_the_other_accepted_forms_and_writes_the_canonical_one) {
  const std::string canonical = *serialize_root_switch_registry(sample());
  struct Case {
    const char* name;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"phase as a one-key object", replaced(canonical, "\"phase\":\"current\"", "\"phase\":{\"current\":null}")},
      {"optional key left out", replaced(canonical, ",\"normal_disconnect\":null}]}", "}]}")},
      {"whitespace between tokens", replaced(canonical, "{\"version\":1,", "{ \"version\" : 1 ,\n")},
      {"keys in another order", replaced(canonical, "{\"version\":1,\"revision\":4,", "{\"revision\":4,\"version\":1,")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decode_root_switch_registry(c.text);
    ASSERT_TRUE(r) << word(r.error());
    EXPECT_EQ(*serialize_root_switch_registry(*r), canonical);
  }
}

TEST(RootSwitchDocument, reads_records_written_as_arrays) {
  RootSwitchRegistry r;
  r.revision = 2;
  r.roots = {binding("k", "C:\\Sync", 9, P::current)};
  r.roots[0].ancestor_identities = {};
  r.roots[0].normal_disconnect = facts("k", 1, 1, 1, 1);
  r.roots[0].normal_disconnect->operation = {};
  const std::string facts_array = "[\"k\",1,1,1," + repeated(0xc3, 32) + ",1," + repeated(0, 16) + "]";
  const std::string text = "[1,2,[[" + json::write(sha256("k")) + ",\"C:\\\\Sync\"," + folder_key_json(9) + ",[]," +
                           repeated(0xa1, 32) + "," + repeated(0xb2, 32) + "," + repeated(9, 16) +
                           ",1,\"current\"," + repeated(0, 16) + ",null,null," + facts_array + "]]]";
  auto read = decode_root_switch_registry(text);
  ASSERT_TRUE(read) << word(read.error());
  EXPECT_EQ(*read, r);
}

TEST(RootSwitchDocument, refuses_unreadable_texts) {
  const std::string good = *serialize_root_switch_registry(sample());
  struct Case {
    const char* name;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"not json", "root switch registry"},
      {"empty object", "{}"},
      {"unknown key in the document", replaced(good, "{\"version\":1,", "{\"version\":1,\"extra\":0,")},
      {"unknown key in an entry", replaced(good, "\"normal_disconnect\":null}", "\"normal_disconnect\":null,\"x\":1}")},
      {"unknown key in the facts", replaced(good, "\"registry_revision\":2,", "\"registry_revision\":2,\"x\":0,")},
      {"key given twice", replaced(good, "{\"version\":1,", "{\"version\":1,\"version\":1,")},
      {"required key missing", replaced(good, "\"provider_version\":1,", "")},
      {"required facts key missing", replaced(good, "\"registry_revision\":2,", "")},
      {"31-byte digest", replaced(good, "\"account_binding\":[161,", "\"account_binding\":[")},
      {"33-byte digest", replaced(good, "\"account_binding\":[161,", "\"account_binding\":[161,161,")},
      {"byte above 255", replaced(good, "\"account_binding\":[161,", "\"account_binding\":[256,")},
      {"15-byte tag", replaced(good, "\"registration_tag\":[1,", "\"registration_tag\":[")},
      {"unknown phase", replaced(good, "\"phase\":\"current\"", "\"phase\":\"Current\"")},
      {"phase object with a value", replaced(good, "\"phase\":\"current\"", "\"phase\":{\"current\":1}")},
      {"version 256", replaced(good, "{\"version\":1,", "{\"version\":256,")},
      {"negative revision", replaced(good, "\"revision\":4,", "\"revision\":-4,")},
      {"fractional revision", replaced(good, "\"revision\":4,", "\"revision\":4.0,")},
      {"provider version beyond 32 bits", replaced(good, "\"provider_version\":1,", "\"provider_version\":4294967296,")},
      {"roots not a list", "{\"version\":1,\"revision\":4,\"roots\":{}}"},
      {"trailing text", good + "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decode_root_switch_registry(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), K::registry_invalid);
  }
}

// ---- validity rules ----

struct RuleCase {
  const char* name;
  std::function<void(RootSwitchRegistry&)> bend;
  std::optional<K> refusal;  // nothing: still valid
};

// Entry 0 is retired, entry 1 current with a normal disconnect, entry 2 pending.
std::vector<RuleCase> rule_cases() {
  const auto many = [](std::size_t n) {
    return [n](RootSwitchRegistry& r) {
      r.roots.clear();
      for (std::size_t i = 0; i < n; ++i) {
        r.roots.push_back(binding("root-" + std::to_string(i), "C:\\R" + std::to_string(i),
                                  static_cast<std::uint8_t>(i), P::registration_pending));
      }
    };
  };
  const std::string key_2048(2048, 'k');
  return {
      {"no roots", [](auto& r) { r.roots.clear(); }, K::registry_invalid},
      {"64 roots", many(64), std::nullopt},
      {"65 roots", many(65), K::registry_capacity},
      {"65 roots and version 2: the count is checked first",
       [many](auto& r) {
         many(65)(r);
         r.version = 2;
       },
       K::registry_capacity},
      {"version 0", [](auto& r) { r.version = 0; }, K::registry_invalid},
      {"version 2", [](auto& r) { r.version = 2; }, K::registry_invalid},
      {"revision 0", [](auto& r) { r.revision = 0; }, K::registry_invalid},
      {"largest signed revision", [](auto& r) { r.revision = std::numeric_limits<std::int64_t>::max(); },
       std::nullopt},
      {"revision past the signed range",
       [](auto& r) { r.revision = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1; },
       K::registry_invalid},
      {"provider version 0", [](auto& r) { r.roots[2].provider_version = 0; }, K::registry_invalid},
      {"empty path", [](auto& r) { r.roots[2].canonical_path.clear(); }, K::registry_invalid},
      {"path with a NUL byte", [](auto& r) { r.roots[2].canonical_path = std::string("D:\\a\0b", 6); },
       K::registry_invalid},
      {"path of 32768 bytes", [](auto& r) { r.roots[2].canonical_path = "D:\\" + std::string(32765, 'a'); },
       std::nullopt},
      {"path of 32769 bytes", [](auto& r) { r.roots[2].canonical_path = "D:\\" + std::string(32766, 'a'); },
       K::registry_invalid},
      {"path with forward slashes", [](auto& r) { r.roots[2].canonical_path = "D:/Pending"; }, K::registry_invalid},
      {"relative path", [](auto& r) { r.roots[2].canonical_path = "Pending"; }, K::registry_invalid},
      {"path through ..", [](auto& r) { r.roots[2].canonical_path = "D:\\a\\..\\Pending"; }, K::registry_invalid},
      {"path ending in a space", [](auto& r) { r.roots[2].canonical_path = "D:\\Pending "; }, K::registry_invalid},
      {"verbatim path with a trailing separator", [](auto& r) { r.roots[2].canonical_path = "\\\\?\\D:\\Pending\\"; },
       std::nullopt},
      {"256 ancestors", [](auto& r) { r.roots[2].ancestor_identities.assign(256, users_folder); }, std::nullopt},
      {"257 ancestors", [](auto& r) { r.roots[2].ancestor_identities.assign(257, users_folder); }, K::registry_invalid},
      {"directory identity repeated", [](auto& r) { r.roots[2].directory_identity = r.roots[0].directory_identity; },
       K::registry_invalid},
      {"root key digest repeated", [](auto& r) { r.roots[2].root_key_digest = r.roots[1].root_key_digest; },
       K::registry_invalid},
      {"registration tag repeated", [](auto& r) { r.roots[2].registration_tag = r.roots[0].registration_tag; },
       K::registry_invalid},
      {"two current entries", [](auto& r) { r.roots[2].phase = P::current; }, K::registry_invalid},
      {"receipt on a current entry", [](auto& r) { r.roots[1].retirement_receipt = filled32(1); },
       K::registry_invalid},
      {"retired without a receipt", [](auto& r) { r.roots[0].retirement_receipt.reset(); }, K::registry_invalid},
      {"retired without facts", [](auto& r) { r.roots[0].retirement_facts.reset(); }, K::registry_invalid},
      {"facts on a pending entry",
       [](auto& r) {
         r.roots[2].retirement_facts = facts("pending-root", 1, 1, 1, 1);
         r.roots[2].operation = switch_operation;
       },
       K::registry_invalid},
      {"receipt one byte off", [](auto& r) { r.roots[0].retirement_receipt->at(31) ^= 1; }, K::registry_invalid},
      {"facts prepared at the document's revision",
       [](auto& r) {
         r.roots[0].retirement_facts->registry_revision = 4;
         reseal(r.roots[0]);
       },
       K::registry_invalid},
      {"facts prepared one revision earlier",
       [](auto& r) {
         r.roots[0].retirement_facts->registry_revision = 3;
         reseal(r.roots[0]);
       },
       std::nullopt},
      {"facts naming another root",
       [](auto& r) {
         r.roots[0].retirement_facts->root_key = "new-root";
         reseal(r.roots[0]);
       },
       K::registry_invalid},
      {"facts with an empty root key",
       [](auto& r) {
         r.roots[0].retirement_facts->root_key.clear();
         reseal(r.roots[0]);
       },
       K::registry_invalid},
      {"facts root key of 2048 bytes",
       [key_2048](auto& r) {
         r.roots[0].root_key_digest = sha256(key_2048);
         r.roots[0].retirement_facts->root_key = key_2048;
         reseal(r.roots[0]);
       },
       std::nullopt},
      {"facts root key of 2049 bytes",
       [key_2048](auto& r) {
         r.roots[0].root_key_digest = sha256(key_2048 + "k");
         r.roots[0].retirement_facts->root_key = key_2048 + "k";
         reseal(r.roots[0]);
       },
       K::registry_invalid},
      {"facts with session generation 0",
       [](auto& r) {
         r.roots[0].retirement_facts->session_generation = 0;
         reseal(r.roots[0]);
       },
       K::registry_invalid},
      {"facts with provider generation 0",
       [](auto& r) {
         r.roots[0].retirement_facts->provider_generation = 0;
         reseal(r.roots[0]);
       },
       K::registry_invalid},
      {"facts with authority generation 0",
       [](auto& r) {
         r.roots[0].retirement_facts->authority_generation = 0;
         reseal(r.roots[0]);
       },
       K::registry_invalid},
      {"facts of another operation",
       [](auto& r) {
         r.roots[0].retirement_facts->operation = filled16(6);
         reseal(r.roots[0]);
       },
       K::registry_invalid},
      {"normal disconnect on a pending entry",
       [](auto& r) {
         r.roots[2].normal_disconnect = facts("pending-root", 1, 1, 1, 1);
         r.roots[2].operation = switch_operation;
       },
       K::registry_invalid},
      {"normal disconnect on a retired entry",
       [](auto& r) { r.roots[0].normal_disconnect = r.roots[0].retirement_facts; }, K::registry_invalid},
      {"normal disconnect at the document's revision",
       [](auto& r) { r.roots[1].normal_disconnect->registry_revision = 4; }, K::registry_invalid},
      {"normal disconnect naming another root", [](auto& r) { r.roots[1].normal_disconnect->root_key = "old-root"; },
       K::registry_invalid},
      {"normal disconnect with a zero generation",
       [](auto& r) { r.roots[1].normal_disconnect->provider_generation = 0; }, K::registry_invalid},
      {"normal disconnect of another operation",
       [](auto& r) { r.roots[1].normal_disconnect->operation = filled16(6); }, K::registry_invalid},
  };
}

TEST(RootSwitchDocument, validity_rules) {
  ASSERT_TRUE(validate_root_switch_registry_document(sample()));
  for (const auto& c : rule_cases()) {
    SCOPED_TRACE(c.name);
    RootSwitchRegistry r = sample();
    c.bend(r);
    const auto valid = validate_root_switch_registry_document(r);
    ASSERT_EQ(valid.has_value(), !c.refusal.has_value());
    if (!valid) EXPECT_EQ(valid.error(), *c.refusal);

    // The writer refuses what the rules refuse, with the same kind, and the
    // reader applies the same rules to a stored text.
    const auto written = serialize_root_switch_registry(r);
    ASSERT_EQ(written.has_value(), !c.refusal.has_value());
    if (!written) EXPECT_EQ(written.error(), *c.refusal);
    const auto read = decode_root_switch_registry(json::write(r));
    ASSERT_EQ(read.has_value(), !c.refusal.has_value());
    if (read) EXPECT_EQ(*read, r);
    if (!read) EXPECT_EQ(read.error(), *c.refusal);
  }
}

TEST(RootSwitchDocument, writer_refuses_a_root_key_that_is_not_utf8) {
  RootSwitchRegistry r = sample();
  const std::string key = "new-\xff";
  r.roots[1].root_key_digest = sha256(key);
  r.roots[1].normal_disconnect->root_key = key;
  ASSERT_TRUE(validate_root_switch_registry_document(r));
  const auto written = serialize_root_switch_registry(r);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), K::registry_invalid);
}

TEST(RootSwitchDocument, size_limit_is_four_mebibytes_inclusive) {
  // 64 entries with 256 ancestors each and long paths come just past 4 MiB;
  // the last path is then shortened to land exactly on the limit. Seven
  // paths are made of one-letter components, whose separators the JSON
  // writer doubles.
  RootSwitchRegistry r;
  r.revision = 1;
  for (int i = 0; i < 64; ++i) {
    const auto n = static_cast<std::uint8_t>(i);
    std::string path = "C:";
    if (i < 7) {
      for (int k = 0; k < 16383; ++k) path += "\\a";
    } else {
      path += "\\" + std::string(32765, 'a');
    }
    r.roots.push_back(binding("root-" + std::to_string(i), path, n, P::registration_pending));
    r.roots.back().ancestor_identities.assign(256, folder_key(0xff));
  }
  const std::size_t full = json::write(r).size();
  ASSERT_GT(full, max_registry_document_bytes);
  const std::size_t excess = full - max_registry_document_bytes;
  ASSERT_LT(excess, 32000u);
  r.roots.back().canonical_path.resize(r.roots.back().canonical_path.size() - excess);

  const auto at_limit = serialize_root_switch_registry(r);
  ASSERT_TRUE(at_limit) << word(at_limit.error());
  EXPECT_EQ(at_limit->size(), max_registry_document_bytes);
  EXPECT_TRUE(decode_root_switch_registry(*at_limit));

  r.roots.back().canonical_path += "a";
  const auto over = serialize_root_switch_registry(r);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), K::registry_capacity);
  const auto read_over = decode_root_switch_registry(json::write(r));
  ASSERT_FALSE(read_over);
  EXPECT_EQ(read_over.error(), K::registry_capacity);
}

// ---- owned-root retirement digest ----

TEST(RootSwitchDigest, known_answers) {
  RetainedRootBinding e = binding("old-root", "C:\\Users\\me\\Old", 0x11, P::retired);
  e.registration_tag = filled16(7);
  const DurableRootRetirement f = facts("old-root", 3, 4, 2, 1);

  // sha256(b"Velmora/owned-root-retirement/v1" + b"\0" + sha256(b"old-root") + b"VLWK\1\2\0\0" + 24 x 11
  //        + 32 x a1 + 32 x b2 + 16 x 07 + u32le(1)
  //        + b'{"root_key":"old-root","session_generation":3,"provider_generation":4,"authority_generation":2,'
  //          b'"writer_incarnation":[195 x 32],"registry_revision":1,"operation":[5 x 16]}')
  auto d = owned_root_retirement_digest(e, f);
  ASSERT_TRUE(d);
  EXPECT_EQ(hex_lower(*d), "f941b23611981c1869679ea9be877cb0e38e0bd96f6354db8dd69c6009663be5");

  // The same with u32le(256): the little-endian bytes differ.
  e.provider_version = 256;
  EXPECT_EQ(hex_lower(*owned_root_retirement_digest(e, f)),
            "1a8d67ae94ed3a5de791677e73533225d5bd73928ff7586d4275cdeefb66d95c");

  // Root key 'r\u00e9"\t' (its own sha256 as root_key_digest), provider version 1: the
  // JSON keeps é as UTF-8 and escapes the quote and the tab as \" and \t.
  e.provider_version = 1;
  const std::string key = "r\xc3\xa9\"\t";
  e.root_key_digest = sha256(key);
  DurableRootRetirement g = f;
  g.root_key = key;
  EXPECT_EQ(hex_lower(*owned_root_retirement_digest(e, g)),
            "c3cdff45b73a48f30787621ce9d8b8eeb59ee755ed78c8139806c0622829f4c9");
}

TEST(RootSwitchDigest, covers_identity_and_facts_but_not_path_phase_or_entry_operation) {
  const RootSwitchRegistry r = sample();
  const RetainedRootBinding& e = r.roots[0];
  const DurableRootRetirement& f = *e.retirement_facts;
  const Digest32 base = *owned_root_retirement_digest(e, f);

  struct Case {
    const char* name;
    std::function<void(RetainedRootBinding&, DurableRootRetirement&)> bend;
    bool changes;
  };
  const std::vector<Case> cases = {
      {"canonical path", [](auto& x, auto&) { x.canonical_path = "E:\\Elsewhere"; }, false},
      {"ancestors", [](auto& x, auto&) { x.ancestor_identities.clear(); }, false},
      {"phase", [](auto& x, auto&) { x.phase = P::current; }, false},
      {"entry operation", [](auto& x, auto&) { x.operation = filled16(9); }, false},
      {"receipt and disconnect record",
       [](auto& x, auto& y) {
         x.retirement_receipt = filled32(0);
         x.normal_disconnect = y;
       },
       false},
      {"root key digest", [](auto& x, auto&) { x.root_key_digest[0] ^= 1; }, true},
      {"directory identity", [](auto& x, auto&) { x.directory_identity = folder_key(0x42); }, true},
      {"account binding", [](auto& x, auto&) { x.account_binding[5] ^= 1; }, true},
      {"environment binding", [](auto& x, auto&) { x.environment_binding[5] ^= 1; }, true},
      {"registration tag", [](auto& x, auto&) { x.registration_tag[15] ^= 1; }, true},
      {"provider version", [](auto& x, auto&) { x.provider_version = 2; }, true},
      {"facts operation", [](auto&, auto& y) { y.operation[0] ^= 1; }, true},
      {"writer incarnation", [](auto&, auto& y) { y.writer_incarnation[0] ^= 1; }, true},
      {"registry revision", [](auto&, auto& y) { y.registry_revision += 1; }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RetainedRootBinding x = e;
    DurableRootRetirement y = f;
    c.bend(x, y);
    EXPECT_EQ(*owned_root_retirement_digest(x, y) != base, c.changes);
  }
}

TEST(RootSwitchDigest, refuses_facts_it_cannot_write) {
  RootSwitchRegistry r = sample();
  DurableRootRetirement f = *r.roots[0].retirement_facts;
  f.root_key = "old-\xc3";
  const auto d = owned_root_retirement_digest(r.roots[0], f);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error(), K::registry_invalid);
}

// ---- target overlap ----

TEST(RootSwitchOverlap, target_must_lie_apart_from_every_retained_root) {
  // The sample retains C:\Users\me\Old (folder 1), C:\Users\me\New (folder 2)
  // and D:\Pending (folder 3); both C: roots name C:\Users and C:\Users\me as
  // ancestors.
  const RootSwitchRegistry r = sample();
  const PlatformKey fresh = folder_key(0x40);
  struct Case {
    const char* name;
    std::string path;
    PlatformKey directory;
    std::vector<PlatformKey> ancestors;
    std::optional<K> refusal;
  };
  const std::vector<Case> cases = {
      {"another drive", "E:\\Fresh", fresh, {folder_key(0x41)}, std::nullopt},
      {"a sibling folder", "C:\\Users\\me\\Fresh", fresh, {users_folder, home_folder}, std::nullopt},
      {"a name that merely starts like a root", "C:\\Users\\me\\Newer", fresh, {users_folder, home_folder},
       std::nullopt},
      {"the same folder", "C:\\Users\\me\\New", fresh, {}, K::target_overlap},
      {"inside a root", "C:\\Users\\me\\New\\Inner", fresh, {}, K::target_overlap},
      {"containing a root", "C:\\Users", fresh, {}, K::target_overlap},
      {"a whole drive holding a root", "D:\\", fresh, {}, K::target_overlap},
      {"the same folder in verbatim form", "\\\\?\\C:\\Users\\me\\New\\", fresh, {}, K::target_overlap},
      // Components compare byte for byte; a differently spelled path to a
      // retained folder is caught by its identity instead.
      {"other case, other folder", "c:\\users\\me\\new", fresh, {}, std::nullopt},
      {"other case, same folder", "c:\\users\\me\\new", folder_key(2), {}, K::target_overlap},
      {"a retained root's identity elsewhere", "E:\\Moved", folder_key(1), {}, K::target_overlap},
      {"a retained root above the target by identity", "E:\\Mount\\Below", fresh, {folder_key(3)},
       K::target_overlap},
      {"the target above a retained root by identity", "E:\\Mount", home_folder, {}, K::target_overlap},
      {"256 ancestors", "E:\\Deep", fresh, std::vector<PlatformKey>(256, folder_key(0x41)), std::nullopt},
      {"257 ancestors", "E:\\Deep", fresh, std::vector<PlatformKey>(257, folder_key(0x41)), K::registry_capacity},
      {"a path that does not split", "E:/Fresh", fresh, {}, K::registry_invalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = check_root_switch_target_overlap(r, c.path, c.directory, c.ancestors, true);
    ASSERT_EQ(result.has_value(), !c.refusal.has_value());
    if (!result) EXPECT_EQ(result.error(), *c.refusal);
  }
}

TEST(RootSwitchOverlap, document_then_emptiness_then_target) {
  const PlatformKey fresh = folder_key(0x40);
  const std::vector<PlatformKey> too_many(257, folder_key(0x41));

  // A folder with content is refused even where it would also overlap or
  // carry too many ancestors.
  auto not_empty = check_root_switch_target_overlap(sample(), "C:\\Users\\me\\New", fresh, too_many, false);
  ASSERT_FALSE(not_empty);
  EXPECT_EQ(not_empty.error(), K::target_not_empty);

  // A broken document is reported before anything about the target.
  RootSwitchRegistry broken = sample();
  broken.roots[0].retirement_receipt->at(0) ^= 1;
  auto invalid = check_root_switch_target_overlap(broken, "E:\\Fresh", fresh, {}, false);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error(), K::registry_invalid);

  RootSwitchRegistry full = sample();
  while (full.roots.size() < 65) {
    const auto n = static_cast<std::uint8_t>(0x80 + full.roots.size());
    full.roots.push_back(binding("extra-" + std::to_string(n), "F:\\X" + std::to_string(n), n,
                                 P::registration_pending));
  }
  auto capacity = check_root_switch_target_overlap(full, "E:\\Fresh", fresh, {}, false);
  ASSERT_FALSE(capacity);
  EXPECT_EQ(capacity.error(), K::registry_capacity);
}

// ---- successor rules ----

TEST(RootSwitchCovers, phase_moves_of_one_entry) {
  // Rows: stored phase; columns: the counterpart's phase, same operation.
  constexpr P phases[] = {P::current, P::registration_pending, P::retirement_pending, P::retired,
                          P::disconnect_uncertain};
  constexpr bool allowed[5][5] = {
      /* current              */ {true, false, true, false, false},
      /* registration_pending */ {true, true, false, false, true},
      /* retirement_pending   */ {false, false, true, true, true},
      /* retired              */ {false, false, false, true, false},
      /* disconnect_uncertain */ {false, false, true, true, true},
  };
  for (int i = 0; i < 5; ++i) {
    for (int j = 0; j < 5; ++j) {
      SCOPED_TRACE(std::string(json::variant_name(phases[i])) + " -> " + std::string(json::variant_name(phases[j])));
      RootSwitchRegistry stored;
      stored.revision = 1;
      stored.roots = {binding("k", "C:\\Sync", 1, phases[i])};
      RootSwitchRegistry next = stored;
      next.revision = 2;
      next.roots[0].phase = phases[j];
      EXPECT_EQ(root_switch_registry_covers(next, stored), allowed[i][j]);
    }
  }
}

TEST(RootSwitchCovers, operation_identity_and_retained_records) {
  const RootSwitchRegistry stored = sample();
  struct Case {
    const char* name;
    std::function<void(RootSwitchRegistry&)> bend;
    bool covers;
  };
  const std::vector<Case> cases = {
      {"unchanged", [](auto&) {}, true},
      {"entries reordered", [](auto& r) { std::swap(r.roots[0], r.roots[2]); }, true},
      {"an entry added",
       [](auto& r) { r.roots.push_back(binding("x", "E:\\X", 9, P::registration_pending)); }, true},
      {"an entry dropped", [](auto& r) { r.roots.pop_back(); }, false},
      {"no entries", [](auto& r) { r.roots.clear(); }, false},
      {"current entry's operation changed", [](auto& r) { r.roots[1].operation = filled16(9); }, true},
      {"current entry's disconnect record cleared", [](auto& r) { r.roots[1].normal_disconnect.reset(); }, true},
      {"pending entry's operation changed", [](auto& r) { r.roots[2].operation = filled16(9); }, false},
      {"retired entry's facts changed", [](auto& r) { r.roots[0].retirement_facts->session_generation = 9; },
       false},
      {"retired entry's receipt changed", [](auto& r) { r.roots[0].retirement_receipt->at(0) ^= 1; }, false},
      {"retired entry given a disconnect record",
       [](auto& r) { r.roots[0].normal_disconnect = r.roots[0].retirement_facts; }, false},
      {"path changed", [](auto& r) { r.roots[2].canonical_path = "D:\\Other"; }, false},
      {"ancestors reordered", [](auto& r) { std::swap(r.roots[1].ancestor_identities[0], r.roots[1].ancestor_identities[1]); },
       false},
      {"account changed", [](auto& r) { r.roots[2].account_binding[0] ^= 1; }, false},
      {"environment changed", [](auto& r) { r.roots[2].environment_binding[0] ^= 1; }, false},
      {"tag changed", [](auto& r) { r.roots[2].registration_tag[0] ^= 1; }, false},
      {"provider version changed", [](auto& r) { r.roots[2].provider_version = 2; }, false},
      {"directory changed", [](auto& r) { r.roots[2].directory_identity = folder_key(0x33); }, false},
      {"root key digest changed", [](auto& r) { r.roots[2].root_key_digest[0] ^= 1; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RootSwitchRegistry next = stored;
    c.bend(next);
    EXPECT_EQ(root_switch_registry_covers(next, stored), c.covers);
  }

  const RootSwitchRegistry empty;
  EXPECT_TRUE(root_switch_registry_covers(stored, empty));
  EXPECT_TRUE(root_switch_registry_covers(empty, empty));
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::core
