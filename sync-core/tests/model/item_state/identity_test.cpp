#include "model/item_state/identity.h"

#include <gtest/gtest.h>

#include <concepts>
#include <string>
#include <type_traits>
#include <vector>

namespace velmora::core {
namespace {
namespace VELMORA_UNITY_ID {

// The three identity values must not mix: no conversion, no comparison.
static_assert(!std::is_convertible_v<PlatformKey, LinkToken>);
static_assert(!std::is_convertible_v<LinkToken, LocalObjectId>);
static_assert(!std::is_convertible_v<LocalObjectId, PlatformKey>);
static_assert(!std::is_constructible_v<PlatformKey, LinkToken>);
static_assert(!std::equality_comparable_with<PlatformKey, LocalObjectId>);
static_assert(!std::equality_comparable_with<LinkToken, PlatformKey>);
static_assert(std::totally_ordered<LocalObjectId>);
static_assert(sizeof(PlatformKey) == 32);

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

PlatformKey::Bytes key_bytes(std::uint8_t kind) {
  PlatformKey::Bytes b{'V', 'L', 'W', 'K', 1, kind, 0, 0};
  for (std::size_t i = 8; i < 32; ++i) b[i] = static_cast<std::uint8_t>(i);
  return b;
}

PlaceholderIdentityBlob valid_blob() {
  PlaceholderIdentityBlob b{'V', 'L', 'D', '2', 1, 0, 0, 0};
  for (std::size_t i = 8; i < 56; ++i) b[i] = static_cast<std::uint8_t>(0x80 + i);
  b[63] = 9;
  return b;
}

TEST(ItemIdentity, identity_values_are_checked_for_length_and_show_as_hex) {
  std::vector<std::uint8_t> raw(32);
  for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<std::uint8_t>(i * 8);
  const auto id = LocalObjectId::from_bytes(raw);
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(id->hex(), "0008101820283038404850586068707880889098a0a8b0b8c0c8d0d8e0e8f0f8");
  EXPECT_TRUE(std::equal(raw.begin(), raw.end(), id->bytes().begin()));

  raw.push_back(0);
  EXPECT_FALSE(LinkToken::from_bytes(raw).has_value());
  raw.resize(31);
  EXPECT_FALSE(PlatformKey::from_bytes(raw).has_value());
  EXPECT_FALSE(PlatformKey::from_bytes({}).has_value());

  // Ordered by bytes, first byte most significant.
  LocalObjectId::Bytes low{};
  LocalObjectId::Bytes high{};
  low[31] = 0xFF;
  high[0] = 0x01;
  EXPECT_LT(LocalObjectId(low), LocalObjectId(high));
}

TEST(ItemIdentity, logical_object_identity_known_answers) {
  // Each digest: sha256(b"R9/logical-object/v1" + b"\0" + for each part len64be(part) + part).
  struct Case {
    const char* name;
    std::vector<std::string_view> parts;
    const char* digest_hex;
  };
  const Case cases[] = {
      {"no parts", {}, "15b9f0b9b1bc2050a5e4334e55de4b1a6bae97703f1bf38b8dadac05a6d7455c"},
      {"ab|c", {"ab", "c"}, "1a06f4ba55d56a3130840fb08c5d4cb52f916c9e5e55992eab0f751f837530a7"},
      {"a|bc", {"a", "bc"}, "46c176181060e4546aab24e2719d1e9b0f7ab51162a81c100827c75bb6312e95"},
      {"one empty part", {""}, "f1edecf32755f2bab12ca06d6b329abfcb4a095bc54bc0e0a4c5075de60bf11b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::span<const std::uint8_t>> parts;
    for (const auto p : c.parts) parts.push_back(bytes_of(p));
    const LogicalObjectIdentity id = derive_logical_object_identity(parts);
    EXPECT_EQ(id.hex(), std::string("564c4f4401") + c.digest_hex);
    EXPECT_EQ(hex_lower(id.digest()), c.digest_hex);
  }
  EXPECT_EQ(derive_logical_object_identity({bytes_of("ab"), bytes_of("c")}),
            derive_logical_object_identity(std::vector<std::span<const std::uint8_t>>{bytes_of("ab"), bytes_of("c")}));
}

TEST(ItemIdentity, logical_object_identity_reads_back_only_with_its_magic_and_version) {
  const LogicalObjectIdentity id = derive_logical_object_identity({bytes_of("x")});
  const auto again = LogicalObjectIdentity::from_bytes(id.bytes());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, id);

  auto wrong_magic = id.bytes();
  wrong_magic[3] = 'X';
  auto wrong_version = id.bytes();
  wrong_version[4] = 2;
  EXPECT_FALSE(LogicalObjectIdentity::from_bytes(wrong_magic).has_value());
  EXPECT_FALSE(LogicalObjectIdentity::from_bytes(wrong_version).has_value());
  EXPECT_FALSE(LogicalObjectIdentity::from_bytes(std::span(id.bytes()).first(36)).has_value());
}

TEST(ItemIdentity, placeholder_blob_parse_refuses_in_check_order) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    PlaceholderIdentityError error;
  };
  const PlaceholderIdentityBlob good = valid_blob();
  auto with = [&](std::size_t at, std::uint8_t v) {
    std::vector<std::uint8_t> b(good.begin(), good.end());
    b[at] = v;
    return b;
  };
  std::vector<std::uint8_t> zero_generation(good.begin(), good.end());
  std::fill(zero_generation.begin() + 56, zero_generation.end(), 0);
  std::vector<std::uint8_t> too_long(good.begin(), good.end());
  too_long.push_back(0);
  // A bad magic outranks a bad version, which outranks reserved bytes.
  auto bad_everything = with(0, 'X');
  bad_everything[4] = 2;
  bad_everything[5] = 1;

  const Case cases[] = {
      {"63 bytes", std::vector<std::uint8_t>(good.begin(), good.end() - 1), PlaceholderIdentityError::invalid_length},
      {"65 bytes", too_long, PlaceholderIdentityError::invalid_length},
      {"empty", {}, PlaceholderIdentityError::invalid_length},
      {"64 zero bytes", std::vector<std::uint8_t>(64, 0), PlaceholderIdentityError::bad_magic},
      {"magic VLD1", with(3, '1'), PlaceholderIdentityError::bad_magic},
      {"bad magic first", bad_everything, PlaceholderIdentityError::bad_magic},
      {"version 2", with(4, 2), PlaceholderIdentityError::unsupported_version},
      {"version 0", with(4, 0), PlaceholderIdentityError::unsupported_version},
      {"byte 5 set", with(5, 1), PlaceholderIdentityError::reserved_bytes},
      {"byte 7 set", with(7, 0x80), PlaceholderIdentityError::reserved_bytes},
      {"generation zero", zero_generation, PlaceholderIdentityError::zero_generation},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = parse_placeholder_identity_blob(c.bytes);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(ItemIdentity, placeholder_blob_fields_and_big_endian_generation) {
  PlaceholderIdentityBlob b = valid_blob();
  std::fill(b.begin() + 56, b.end(), 0);
  b[62] = 1;  // 00 .. 00 01 00
  const auto r = parse_placeholder_identity_blob(b);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->identity_generation, 256U);
  EXPECT_EQ(r->root_tag[0], 0x88);
  EXPECT_EQ(r->root_tag[15], 0x97);
  EXPECT_EQ(r->link_token.bytes()[0], 0x98);
  EXPECT_EQ(r->link_token.bytes()[31], 0xB7);
}

TEST(ItemIdentity, placeholder_blob_is_written_in_its_layout_and_restamped_in_place) {
  PlaceholderIdentity id;
  for (std::size_t i = 0; i < 16; ++i) id.root_tag[i] = static_cast<std::uint8_t>(0x10 + i);
  LinkToken::Bytes token{};
  for (std::size_t i = 0; i < 32; ++i) token[i] = static_cast<std::uint8_t>(0x40 + i);
  id.link_token = LinkToken(token);
  id.identity_generation = 0x0102030405060708ULL;

  const PlaceholderIdentityBlob blob = write_placeholder_identity_blob(id);
  PlaceholderIdentityBlob expected{'V', 'L', 'D', '2', 1, 0, 0, 0};
  std::copy(id.root_tag.begin(), id.root_tag.end(), expected.begin() + 8);
  std::copy(token.begin(), token.end(), expected.begin() + 24);
  for (std::size_t i = 0; i < 8; ++i) expected[56 + i] = static_cast<std::uint8_t>(i + 1);
  EXPECT_EQ(blob, expected);

  const auto parsed = parse_placeholder_identity_blob(blob);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(*parsed, id);

  const PlaceholderIdentityBlob restamped = with_identity_generation(blob, 7);
  EXPECT_TRUE(std::equal(blob.begin(), blob.begin() + 56, restamped.begin()));
  EXPECT_EQ(parse_placeholder_identity_blob(restamped)->identity_generation, 7U);
}

TEST(ItemIdentityDeathTest, writing_a_zero_generation_stops) {
  PlaceholderIdentity id;
  EXPECT_DEATH((void)write_placeholder_identity_blob(id), "placeholder identity generation is never zero");
  EXPECT_DEATH((void)with_identity_generation(valid_blob(), 0), "placeholder identity generation is never zero");
}

TEST(ItemIdentity, platform_key_checks_run_in_order) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::expected<PlatformKeyKind, PlatformKeyRefusal> result;
  };
  auto key = [](std::uint8_t kind, std::size_t at = 0, std::uint8_t v = 0, bool patch = false) {
    auto b = key_bytes(kind);
    if (patch) b[at] = v;
    return std::vector<std::uint8_t>(b.begin(), b.end());
  };
  auto short_key = key(1);
  short_key.pop_back();
  const Case cases[] = {
      {"file", key(1), PlatformKeyKind::file},
      {"folder", key(2), PlatformKeyKind::folder},
      {"31 bytes", short_key, std::unexpected(PlatformKeyRefusal::invalid_length)},
      {"magic", key(1, 0, 'v', true), std::unexpected(PlatformKeyRefusal::bad_magic)},
      {"format 2", key(1, 4, 2, true), std::unexpected(PlatformKeyRefusal::unsupported_format)},
      {"kind 0", key(0), std::unexpected(PlatformKeyRefusal::unknown_kind)},
      {"kind 3", key(3), std::unexpected(PlatformKeyRefusal::unknown_kind)},
      {"byte 6", key(2, 6, 1, true), std::unexpected(PlatformKeyRefusal::reserved_bytes)},
      {"byte 7", key(1, 7, 1, true), std::unexpected(PlatformKeyRefusal::reserved_bytes)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(check_platform_key(c.bytes), c.result);
  }
}

TEST(ItemIdentity, make_platform_key_lays_out_volume_serial_big_endian) {
  std::array<std::uint8_t, 16> file_id{};
  file_id[0] = 0xAA;
  file_id[15] = 0xBB;
  const PlatformKey key = make_platform_key(PlatformKeyKind::folder, 0x1122334455667788ULL, file_id);
  EXPECT_EQ(key.hex(), "564c574b01020000" "1122334455667788" "aa0000000000000000000000000000bb");
  EXPECT_TRUE(is_valid_platform_key(key));
  EXPECT_EQ(preservation_identity_kind(key), PlatformKeyKind::folder);
}

TEST(ItemIdentityDeathTest, kind_of_an_unchecked_key_stops) {
  const PlatformKey key(key_bytes(3));
  EXPECT_DEATH((void)preservation_identity_kind(key), "internal error: entered unreachable code");
}

TEST(ItemIdentity, recovery_record_keys_are_returned_only_for_their_kind) {
  const auto file = key_bytes(1);
  const auto folder = key_bytes(2);
  RecoveryRecordKeys record{{file.begin(), file.end()}, {folder.begin(), folder.end()}, 42};

  const auto file_key = record_file_key(record);
  ASSERT_TRUE(file_key.has_value());
  EXPECT_EQ(*file_key, PlatformKey(file));
  const auto folder_key = record_folder_key(record);
  ASSERT_TRUE(folder_key.has_value());
  EXPECT_EQ(*folder_key, (RecordFolderKey{PlatformKey(folder), 42}));

  // Swapped kinds, and broken keys, are refused.
  RecoveryRecordKeys swapped{record.folder_key, record.file_key, 42};
  EXPECT_EQ(record_file_key(swapped), std::unexpected(PlatformKeyRefusal::wrong_kind));
  EXPECT_EQ(record_folder_key(swapped), std::unexpected(PlatformKeyRefusal::wrong_kind));
  RecoveryRecordKeys broken = record;
  broken.file_key.resize(33);
  broken.folder_key[6] = 1;
  EXPECT_EQ(record_file_key(broken), std::unexpected(PlatformKeyRefusal::invalid_length));
  EXPECT_EQ(record_folder_key(broken), std::unexpected(PlatformKeyRefusal::reserved_bytes));
}

TEST(ItemIdentity, folder_link_identity_only_for_valid_folder_keys) {
  const std::vector<std::uint8_t> identity = {9, 8, 7};
  const auto r = folder_link_identity(identity, PlatformKey(key_bytes(2)));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->folder_key, PlatformKey(key_bytes(2)));
  EXPECT_EQ(r->identity, identity);

  auto bad_reserved = key_bytes(2);
  bad_reserved[6] = 1;
  EXPECT_FALSE(folder_link_identity(identity, PlatformKey(key_bytes(1))).has_value());
  EXPECT_FALSE(folder_link_identity(identity, PlatformKey(bad_reserved)).has_value());
  EXPECT_FALSE(folder_link_identity(identity, PlatformKey()).has_value());
}

TEST(ItemIdentity, correlation_binding_mixes_at_most_sixteen_identity_bytes) {
  Correlation16 correlation{};
  for (std::size_t i = 0; i < 16; ++i) correlation[i] = static_cast<std::uint8_t>(0xF0 + i);
  const PlatformKey key(key_bytes(1));

  struct Case {
    const char* name;
    std::size_t identity_length;
    std::size_t changed;  // leading bytes that differ from the input
  };
  const Case cases[] = {{"no identity", 0, 0}, {"4 bytes", 4, 4}, {"16 bytes", 16, 16}, {"40 bytes", 40, 16}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> identity(c.identity_length);
    for (std::size_t i = 0; i < identity.size(); ++i) identity[i] = static_cast<std::uint8_t>(i + 1);
    const auto r = bind_correlation_to_platform_key(correlation, key, identity);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->key, key);
    for (std::size_t i = 0; i < 16; ++i) {
      const auto expected = i < c.changed ? static_cast<std::uint8_t>(correlation[i] ^ (i + 1)) : correlation[i];
      EXPECT_EQ(r->correlation[i], expected) << "byte " << i;
    }
  }
  auto bad = key_bytes(1);
  bad[4] = 0;
  EXPECT_FALSE(bind_correlation_to_platform_key(correlation, PlatformKey(bad), std::vector<std::uint8_t>{1}));
}

TEST(ItemIdentity, refusal_words) {
  EXPECT_EQ(word(PlaceholderIdentityError::invalid_length), "invalid_length");
  EXPECT_EQ(word(PlaceholderIdentityError::stale_generation), "stale_generation");
  EXPECT_EQ(word(PlatformKeyRefusal::wrong_kind), "wrong_kind");
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::core
