#include "remote_apply/content_cache.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "sim/sim_test.h"
#include "support/prepared_artifact.h"
#include "wide_text.h"

namespace velmora::windows {
namespace {
namespace VELMORA_UNITY_ID {

constexpr std::size_t mib = 1024 * 1024;

class ContentCache : public winsim::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    sim().make_directory(u"C:\\AppData");
  }
  std::filesystem::path host(const std::u16string& path) { return *sim().host_path(path); }
  bool exists(const std::u16string& path) { return std::filesystem::exists(host(path)); }
  std::uintmax_t size_of(const std::u16string& path) { return std::filesystem::file_size(host(path)); }
  std::string read(const std::u16string& path) { return sim().read_host_file(path); }
  void append_host(const std::u16string& path, std::string_view bytes) {
    std::ofstream(host(path), std::ios::binary | std::ios::app).write(bytes.data(), std::streamsize(bytes.size()));
  }

  std::optional<std::u16string> base = u"C:\\AppData\\hydration";
  std::vector<std::uint8_t> content = test::content_bytes(2 * mib + 5);
  PreparedArtifact artifact = test::refresh_artifact(content);
  core::PreparedArtifactSeal seal = test::seal_of(artifact);
};

TEST(ContentCacheNames, the_stem_hashes_the_domain_tag_a_zero_byte_and_the_key) {
  // Known answers from an independent SHA-256 of the 32-byte input.
  const std::string abc = "abc";
  EXPECT_EQ(remote_content_cache_key(std::span(reinterpret_cast<const std::uint8_t*>(abc.data()), abc.size())),
            "866c91c10c7925bf21d1678008a9f1f00191dee8f65309eb64a7814766914ace");
  EXPECT_EQ(remote_content_cache_folder(u"C:\\Base\\"), u"C:\\Base\\cache\\remote-content");
}

TEST_F(ContentCache, content_is_written_in_bounded_chunks_sealed_and_found_again) {
  auto writer = open_cache_writer(base, artifact, seal);
  ASSERT_TRUE(writer.has_value());
  EXPECT_EQ(writer->part_path(),
            u"C:\\AppData\\hydration\\cache\\remote-content\\"
            u"1c840ff66ee6d8d4b23cc65ebba4dc9c01f091df7c04c50bb996999002b44ccb.part");
  EXPECT_EQ(size_of(writer->part_path()), cache_header_bytes);
  const std::string header = read(writer->part_path());
  EXPECT_EQ(header.substr(0, 8), "VLWRC001");
  EXPECT_EQ(header.substr(8, 8), std::string("\x05\x00\x20\x00\x00\x00\x00\x00", 8));  // 2 MiB + 5, little-endian
  EXPECT_EQ(header.substr(16), std::string(seal.owner_seal.begin(), seal.owner_seal.end()));

  const std::vector<std::uint8_t> too_long(mib + 1, 0);
  const auto refused = write_cache_chunk(*writer, too_long);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, CacheWriteError::Kind::invalid_data);
  EXPECT_EQ(refused.error().text, "bounded cache write");
  EXPECT_EQ(size_of(writer->part_path()), cache_header_bytes);  // nothing written
  ASSERT_EQ(write_cache_chunk(*writer, std::span(content).first(mib)), mib);
  ASSERT_TRUE(write_all_to_cache(*writer, std::span(content).subspan(mib)).has_value());
  EXPECT_EQ(writer->bytes_written(), content.size());
  const std::uint8_t one = 0;
  EXPECT_EQ(write_cache_chunk(*writer, std::span(&one, 1)).error().text, "bounded cache write");  // past the length

  const auto part = writer->part_path();
  auto sealed = seal_cache_writer(std::move(*writer), artifact);
  ASSERT_TRUE(sealed.has_value());
  EXPECT_FALSE(exists(part));
  EXPECT_EQ(size_of(sealed->path()), cache_header_bytes + content.size());
  EXPECT_EQ(sealed->content_length(), content.size());
  EXPECT_EQ(sealed->binding_stamp(), 3u);
  keep_sealed_cache_file(*sealed);

  auto found = find_sealed_cache_file(base, artifact, seal);
  ASSERT_TRUE(found.has_value() && found->has_value());
  EXPECT_EQ((*found)->path(), sealed->path());
  EXPECT_TRUE((*found)->remove_on_drop());
  const auto path = (*found)->path();
  found->reset();  // a lookup result that is not kept removes the file
  EXPECT_FALSE(exists(path));
  const auto missing = find_sealed_cache_file(base, artifact, seal);
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());
}

TEST_F(ContentCache, a_suspended_part_resumes_where_it_stopped_and_foreign_parts_are_left_alone) {
  const auto sha_artifact = test::refresh_artifact(content, false);
  const auto sha_seal = test::seal_of(sha_artifact);
  std::u16string part;
  {
    auto writer = open_cache_writer(base, sha_artifact, sha_seal);
    ASSERT_TRUE(writer.has_value());
    part = writer->part_path();
    ASSERT_TRUE(write_all_to_cache(*writer, std::span(content).first(mib + 3)).has_value());
    ASSERT_TRUE(suspend_cache_writer(std::move(*writer)).has_value());
  }
  EXPECT_EQ(size_of(part), cache_header_bytes + mib + 3);
  // Incomplete: the leftover is suspended again and stays.
  const auto leftover = finish_leftover_cache_part(base, sha_artifact, sha_seal);
  ASSERT_TRUE(leftover.has_value());
  EXPECT_FALSE(leftover->has_value());
  EXPECT_TRUE(exists(part));

  auto resumed = open_cache_writer(base, sha_artifact, sha_seal);
  ASSERT_TRUE(resumed.has_value());
  EXPECT_EQ(resumed->bytes_written(), mib + 3);
  ASSERT_TRUE(write_all_to_cache(*resumed, std::span(content).subspan(mib + 3)).has_value());
  ASSERT_TRUE(suspend_cache_writer(std::move(*resumed)).has_value());
  // Complete: the leftover is sealed, its digest covering every byte.
  auto finished = finish_leftover_cache_part(base, sha_artifact, sha_seal);
  ASSERT_TRUE(finished.has_value() && finished->has_value());
  EXPECT_EQ(read((*finished)->path()).substr(cache_header_bytes),
            std::string(content.begin(), content.end()));
  EXPECT_FALSE(exists(part));
  const auto nothing_left = finish_leftover_cache_part(base, sha_artifact, sha_seal);
  ASSERT_TRUE(nothing_left.has_value());
  EXPECT_FALSE(nothing_left->has_value());

  // A part written for another apply, or longer than the content, or shorter
  // than a header, is never resumed and stays where it is.
  const auto other = test::refresh_artifact(content, true, "idem-0002");
  auto other_writer = open_cache_writer(base, other, test::seal_of(other));
  ASSERT_TRUE(other_writer.has_value());
  const auto other_part = other_writer->part_path();
  ASSERT_TRUE(suspend_cache_writer(std::move(*other_writer)).has_value());
  auto reseal = test::seal_of(other);
  reseal.owner_seal = test::seal_of(artifact).owner_seal;  // the artifact half still matches
  EXPECT_EQ(open_cache_writer(base, other, reseal).error(), RemoteApplyFailure::invalid);
  EXPECT_TRUE(exists(other_part));
  append_host(other_part, std::string(content.size() + 1, 'x'));
  EXPECT_EQ(open_cache_writer(base, other, test::seal_of(other)).error(), RemoteApplyFailure::invalid);
  std::filesystem::resize_file(host(other_part), 47);
  EXPECT_EQ(open_cache_writer(base, other, test::seal_of(other)).error(), RemoteApplyFailure::invalid);
  EXPECT_TRUE(exists(other_part));
}

TEST_F(ContentCache, sealing_refuses_short_content_a_zero_stamp_and_a_wrong_digest) {
  const auto write_and_seal = [&](const PreparedArtifact& for_artifact, std::size_t bytes,
                                  const PreparedArtifact& seal_with, std::u16string& part) {
    auto writer = open_cache_writer(base, for_artifact, test::seal_of(for_artifact));
    EXPECT_TRUE(writer.has_value());
    part = writer->part_path();
    EXPECT_TRUE(write_all_to_cache(*writer, std::span(content).first(bytes)).has_value());
    return seal_cache_writer(std::move(*writer), seal_with);
  };
  std::u16string part;
  EXPECT_EQ(write_and_seal(artifact, content.size() - 1, artifact, part).error(), RemoteApplyFailure::invalid);
  EXPECT_FALSE(exists(part));

  auto unstamped = artifact;
  unstamped.facts.exact_content_binding->content_version = 0;
  EXPECT_EQ(write_and_seal(unstamped, content.size(), unstamped, part).error(), RemoteApplyFailure::invalid);

  auto other_digest = artifact;
  auto wrong = content;
  wrong[0] ^= 1;
  other_digest.facts.exact_content_binding->fingerprint = core::ContentFingerprint::md5(core::md5(wrong));
  EXPECT_EQ(write_and_seal(other_digest, content.size(), other_digest, part).error(), RemoteApplyFailure::invalid);
  EXPECT_FALSE(exists(part));
  // Sealed for another apply than the one it was opened for.
  EXPECT_EQ(write_and_seal(artifact, content.size(), other_digest, part).error(), RemoteApplyFailure::invalid);
  EXPECT_FALSE(exists(part));
  EXPECT_FALSE(exists(part.substr(0, part.size() - 5) + u".cache"));

  // A failed flush removes the part; a failed rename keeps the verified part.
  sim().fail_next("FlushFileBuffers", 1, win::FALSE);
  EXPECT_EQ(write_and_seal(artifact, content.size(), artifact, part).error(), RemoteApplyFailure::io);
  EXPECT_FALSE(exists(part));
  sim().fail_next("MoveFileExW", 1, win::FALSE, win::ERROR_ACCESS_DENIED);
  EXPECT_EQ(write_and_seal(artifact, content.size(), artifact, part).error(), RemoteApplyFailure::io);
  EXPECT_TRUE(exists(part));
  const auto sealed = finish_leftover_cache_part(base, artifact, seal);
  ASSERT_TRUE(sealed.has_value() && sealed->has_value());
}

TEST_F(ContentCache, artifacts_keys_and_files_a_lookup_refuses) {
  auto moved = artifact;
  moved.facts.checkpoint.effect = core::RemoteApplyEffect::relocate_same_link;
  auto no_content = artifact;
  no_content.facts.exact_content_binding.reset();
  auto forged = seal;
  forged.artifact_seal[0] ^= 1;
  EXPECT_EQ(open_cache_writer(base, moved, test::seal_of(moved)).error(), RemoteApplyFailure::invalid);
  EXPECT_EQ(open_cache_writer(base, no_content, seal).error(), RemoteApplyFailure::invalid);
  EXPECT_EQ(open_cache_writer(base, artifact, forged).error(), RemoteApplyFailure::invalid);
  EXPECT_EQ(open_cache_writer(std::nullopt, artifact, seal).error(), RemoteApplyFailure::unavailable);
  EXPECT_EQ(find_sealed_cache_file(std::nullopt, artifact, seal).error(), RemoteApplyFailure::unavailable);
  EXPECT_EQ(finish_leftover_cache_part(base, moved, test::seal_of(moved)).error(), RemoteApplyFailure::invalid);

  for (const std::size_t length : {7u, 1025u}) {
    const auto odd = test::refresh_artifact(content, true, std::string(length, 'k'));
    EXPECT_EQ(find_sealed_cache_file(base, odd, test::seal_of(odd)).error(), RemoteApplyFailure::invalid) << length;
  }
  for (const std::size_t length : {8u, 1024u}) {
    const auto fine = test::refresh_artifact(content, true, std::string(length, 'k'));
    const auto none = find_sealed_cache_file(base, fine, test::seal_of(fine));
    ASSERT_TRUE(none.has_value()) << length;
    EXPECT_FALSE(none->has_value());
  }

  auto writer = open_cache_writer(base, artifact, seal);
  ASSERT_TRUE(writer.has_value() && write_all_to_cache(*writer, content).has_value());
  auto sealed = seal_cache_writer(std::move(*writer), artifact);
  ASSERT_TRUE(sealed.has_value());
  sealed->keep();
  const auto path = sealed->path();
  append_host(path, "x");  // one byte more than the header and the content
  EXPECT_EQ(find_sealed_cache_file(base, artifact, seal).error(), RemoteApplyFailure::invalid);
  std::filesystem::resize_file(host(path), cache_header_bytes + content.size());
  {
    std::fstream file(host(path), std::ios::binary | std::ios::in | std::ios::out);
    file.seekp(100);
    file.put('\x7f');
  }
  EXPECT_EQ(find_sealed_cache_file(base, artifact, seal).error(), RemoteApplyFailure::invalid);
  EXPECT_TRUE(exists(path));  // refused, not removed
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::windows
