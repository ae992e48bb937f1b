#include "preservation/tree_copy.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "preservation/native_operations.h"
#include "sim/sim_test.h"

namespace velmora::windows {
namespace {
namespace VELMORA_UNITY_ID {

using namespace preservation_code;

class TreeCopy : public winsim::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    sim().make_directory(u"C:\\Src");
    sim().make_directory(u"C:\\Dst");
  }
  OwnedHandle folder(std::string_view path) {
    auto opened = open_plain_folder_path(path);
    EXPECT_TRUE(opened.has_value());
    return opened ? std::move(*opened) : OwnedHandle{};
  }
  // Folders opened to receive new entries.
  OwnedHandle writable(std::string_view path) {
    auto opened = open_handle_for_identity(path);
    EXPECT_TRUE(opened.has_value());
    return opened ? std::move(*opened) : OwnedHandle{};
  }
  std::string digest_of(std::string_view path) {
    auto handle = folder(path);
    const auto digest = tree_digest_hex(handle.get(), true);
    EXPECT_TRUE(digest.has_value()) << path;
    return digest.value_or("");
  }
};

TEST_F(TreeCopy, directory_digests_have_their_known_values_and_ignore_listing_order) {
  EXPECT_EQ(digest_of("C:\\Src"), "72cba1434cbbb23e320c060d2117c575c7e8caa787f35e4dee0e7c80aace34df");
  sim().write_file(u"C:\\Src\\abc.txt", "abc");
  EXPECT_EQ(digest_of("C:\\Src"), "bfde0387d496689651266db6765d88da2d8891cd4dea10b1943394a651932e1f");
  auto file = open_child_file_for_read(folder("C:\\Src").get(), "abc.txt");
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(tree_digest_hex(file->get(), false), core::hex_lower(core::sha256(std::string_view("abc"))));
  const auto digests = content_digests(file->get());
  ASSERT_TRUE(digests.has_value());
  EXPECT_EQ(digests->length, 3u);
  EXPECT_EQ(digests->md5, core::md5(std::span(reinterpret_cast<const std::uint8_t*>("abc"), 3)));

  // The same entries made in two orders give one digest; a renamed entry,
  // one changed byte, or an empty folder in place of an empty file do not.
  sim().make_directory(u"C:\\A");
  sim().write_file(u"C:\\A\\z", "1");
  sim().write_file(u"C:\\A\\a", "2");
  sim().make_directory(u"C:\\B");
  sim().write_file(u"C:\\B\\a", "2");
  sim().write_file(u"C:\\B\\z", "1");
  EXPECT_EQ(digest_of("C:\\A"), digest_of("C:\\B"));
  sim().write_file(u"C:\\B\\z", "3");
  EXPECT_NE(digest_of("C:\\A"), digest_of("C:\\B"));
  sim().make_directory(u"C:\\E1");
  sim().write_file(u"C:\\E1\\x", "");
  sim().make_directory(u"C:\\E2");
  sim().make_directory(u"C:\\E2\\x");
  EXPECT_NE(digest_of("C:\\E1"), digest_of("C:\\E2"));
  EXPECT_NE(directory_leaf_digest(u"x", 0, 0, core::Digest32{}), directory_leaf_digest(u"x", 1, 0, core::Digest32{}));

  core::Digest32 sum{};
  sum.fill(0xFF);
  core::Digest32 one{};
  one[31] = 1;
  accumulate_u256(sum, one);  // wraps to zero, the carry out of byte 0 dropped
  EXPECT_EQ(sum, core::Digest32{});
}

TEST_F(TreeCopy, a_tree_is_copied_depth_first_and_digests_alike) {
  sim().make_directory(u"C:\\Src\\Docs");
  sim().make_directory(u"C:\\Src\\Docs\\Deep");
  sim().write_file(u"C:\\Src\\Docs\\Deep\\exact.bin", std::string(65536, 'q'));
  sim().write_file(u"C:\\Src\\Docs\\b.txt", "bravo");
  sim().write_file(u"C:\\Src\\a.txt", "alpha");
  sim().make_directory(u"C:\\Src\\Empty");
  const std::string long_name(255, 'n');
  sim().write_file(u"C:\\Src\\" + std::u16string(255, u'n'), "long");
  {
    auto src = folder("C:\\Src");
    auto dst = writable("C:\\Dst");
    EXPECT_EQ(copy_tree(src.get(), dst.get()), success);
  }
  EXPECT_EQ(sim().read_host_file(u"C:\\Dst\\Docs\\Deep\\exact.bin"), std::string(65536, 'q'));
  EXPECT_EQ(sim().read_host_file(u"C:\\Dst\\a.txt"), "alpha");
  EXPECT_EQ(digest_of("C:\\Dst"), digest_of("C:\\Src"));

  // A second copy meets the first one's entries and stops without touching them.
  sim().make_directory(u"C:\\Again");
  sim().write_file(u"C:\\Again\\a.txt", "mine");
  {
    auto src = folder("C:\\Src");
    auto dst = writable("C:\\Again");
    EXPECT_EQ(copy_tree(src.get(), dst.get()), destination_collision);
  }
  EXPECT_EQ(sim().read_host_file(u"C:\\Again\\a.txt"), "mine");
}

TEST_F(TreeCopy, links_and_nesting_past_128_stop_the_walk) {
  sim().make_directory(u"C:\\Target");
  sim().write_file(u"C:\\Src\\a.txt", "alpha");
  sim().make_link(u"C:\\Src\\b-link", u"C:\\Target", true);
  {
    auto src = folder("C:\\Src");
    auto dst = writable("C:\\Dst");
    EXPECT_EQ(copy_tree(src.get(), dst.get()), verification_failed);
    EXPECT_EQ(tree_digest_hex(src.get(), true).error(), verification_failed);
  }
  EXPECT_EQ(sim().read_host_file(u"C:\\Dst\\a.txt"), "alpha");  // copied before the link was met

  std::u16string path = u"C:\\Deep";
  sim().make_directory(path);
  for (int depth = 0; depth < 128; ++depth) {
    path += u"\\d";
    sim().make_directory(path);
  }
  sim().write_file(path + u"\\leaf.txt", "x");  // a file in a folder of depth 128
  EXPECT_EQ(digest_of("C:\\Deep").size(), 64u);
  sim().make_directory(path + u"\\d");
  auto deep = folder("C:\\Deep");
  EXPECT_EQ(tree_digest_hex(deep.get(), true).error(), verification_failed);
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::windows
