#include "model/digest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora::core {
namespace {
namespace VELMORA_UNITY_ID {

// Known answers are the published test vectors of each algorithm.
TEST(Digest, known_answers) {
  EXPECT_EQ(hex_lower(sha256(std::string_view(""))),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hex_lower(sha256(std::string_view("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  const std::string abc = "abc";
  EXPECT_EQ(hex_lower(md5(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(abc.data()), 3))),
            "900150983cd24fb0d6963f7d28e17f72");
}

TEST(Digest, writer_frames_bytes_exactly) {
  // The writer must feed exactly the bytes a manual framing would.
  Sha256Writer w;
  const std::vector<std::uint8_t> data = {1, 2, 3};
  w.tag("t").zero().u64_be(0x0102030405060708ULL).u64_le(0x0102030405060708ULL).framed_be(data).framed_le(
      std::string_view("xy"));
  const std::vector<std::uint8_t> expected = {
      't', 0, 1, 2, 3, 4, 5, 6, 7, 8, 8, 7, 6, 5, 4, 3, 2, 1, 0, 0, 0, 0, 0, 0, 0, 3, 1, 2, 3,
      2,   0, 0, 0, 0, 0, 0, 0, 'x', 'y'};
  EXPECT_EQ(w.finish(), sha256(expected));
}

TEST(Digest, clone_forks_a_running_state) {
  Sha256 a;
  a.update(std::string_view("ab"));
  Sha256 b = a.clone();
  a.update(std::string_view("c"));
  b.update(std::string_view("c"));
  EXPECT_EQ(a.finish(), b.finish());
  EXPECT_EQ(hex_lower(std::vector<std::uint8_t>{0x0a, 0xff}), "0aff");
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::core
