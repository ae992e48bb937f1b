#include "model/operation/local_mutation_plan_digest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model/operation/samples.h"

namespace velmora::core {
namespace {
namespace VELMORA_UNITY_ID {

// Known answers were computed outside this code base (Python hashlib over the
// framing written out by hand).

DigestPart text_part(std::string_view t) {
  return DigestPart(reinterpret_cast<const std::uint8_t*>(t.data()), t.size());
}

TEST(LocalMutationPlanDigest, section_digests_match_known_answers) {
  const auto stability = local_mutation_plan_stability_proof(test::op::object_id(1), 3, 7);
  EXPECT_EQ(hex_lower(stability), "7929e1a9aeb662d26e09c79c47f96a36c4428ebf9c971e5ffdbef203ba10428c");

  const std::vector<std::string> events = {"ev-1", "ev-2"};
  EXPECT_EQ(hex_lower(local_mutation_plan_sources_digest(events, 5)),
            "fead2d6c4a448d0f47fe193fef83ef8e58fc0ad90671655ee158aeb386c17fcd");
  EXPECT_EQ(hex_lower(local_mutation_plan_sources_digest(events, std::nullopt)),
            "417832d147fb8e3c6094a412f1cad7a7a60ee5acc32279d5527ce08958c4df51");
  const std::vector<std::string> reordered = {"ev-2", "ev-1"};
  EXPECT_NE(local_mutation_plan_sources_digest(reordered, 5), local_mutation_plan_sources_digest(events, 5));

  EXPECT_EQ(hex_lower(local_mutation_plan_dependencies_digest({})),
            "4b7153aa9a540f01fbfdc054dcde3807d1d765cf349bdff617e2ba004976ac5c");
  const std::vector<std::string> deps = {"op-a", "op-b"};
  EXPECT_EQ(hex_lower(local_mutation_plan_dependencies_digest(deps)),
            "23a091c2fac2c5f0453c3a12f616a890df4d679d00e5c887b2719870905e2f41");

  // An empty part still contributes its eight-byte zero length.
  EXPECT_EQ(hex_lower(local_mutation_plan_reservation_digest(
                {text_part("a"), text_part(""), text_part("c"), text_part("d"), text_part("e")})),
            "21b5b7c6f68b544c927e77e9ec31067d9bff274bd97a8507b6e027a71f4ed032");
  EXPECT_EQ(hex_lower(local_mutation_plan_ancestry_digest({text_part("1"), text_part("2"), text_part("3"),
                                                           text_part("4"), text_part("5"), text_part("6")})),
            "2bbaf2b93bbd218e43dbe9fe23c6290cd570219dbbd50db0170512656d5bcafc");
}

TEST(LocalMutationPlanDigest, tag_ends_in_backslash_zero_not_nul) {
  EXPECT_EQ(local_mutation_plan_tag.substr(34), "\\0");
  const auto stability = local_mutation_plan_stability_proof(test::op::object_id(1), 3, 7);
  // The same framing under a NUL-terminated tag (computed outside).
  EXPECT_NE(hex_lower(stability), "12a0fca58b0ba1d7f1d610ba3655e8e237c0a0929b23879d0d4e5f4a8306f6cf");
}

TEST(LocalMutationPlanDigest, store_record_digests_frame_the_label_as_a_part) {
  EXPECT_EQ(hex_lower(digest_store_record_a("directory-delete-member", {}, {})),
            "0eb14bc675fb04de06d351ed6c37499070bab19e89021ca7e33ae65fde7d79f5");
  EXPECT_EQ(hex_lower(digest_store_record_b("directory-delete-member", {})),
            "c2e2142b395e3c9b84f7653a39f3df84728c3999f8bcf2323b353dfc2b9bfc53");
}

TEST(LocalMutationPlanDigest, idempotency_key_hashes_the_stored_plan_body) {
  const auto plan = test::op::linked_plan();
  const std::vector<std::string> events = {"ev-1", "ev-2"};
  const std::vector<std::string> deps = {"dep-1"};
  EXPECT_EQ(local_mutation_plan_idempotency_key("root-a", plan, events, deps),
            "805eceec512747b8649b83db159164f99454af4a287b8cd14f1441c029ffa7bd");
  // An empty root key still adds its zero length; no dependencies add nothing.
  const std::vector<std::string> one_event = {"ev-1"};
  EXPECT_EQ(local_mutation_plan_idempotency_key("", plan, one_event, {}),
            "8766704a7c56e0dacbfdbf8525c81bb5635d65c33cc3e9c7b5c294ef730772ba");
  const std::vector<std::string> reordered = {"ev-2", "ev-1"};
  EXPECT_NE(local_mutation_plan_idempotency_key("root-a", plan, reordered, deps),
            local_mutation_plan_idempotency_key("root-a", plan, events, deps));
}

TEST(Digest, optional_parts_carry_a_presence_byte) {
  const std::vector<std::string> texts = {"ab"};
  Sha256Writer w;
  w.optional_framed_be(std::nullopt).optional_framed_be(DigestPart{}).optional_texts_be(std::nullopt).optional_texts_be(
      std::span<const std::string>(texts));
  const std::vector<std::uint8_t> expected = {0,                                   // absent bytes
                                              1, 0, 0, 0, 0, 0, 0, 0, 0,           // empty bytes
                                              0,                                   // absent list
                                              1, 0, 0, 0, 0, 0, 0, 0, 1,           // one text
                                              0, 0, 0, 0, 0, 0, 0, 2, 'a', 'b'};
  EXPECT_EQ(w.finish(), sha256(expected));
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::core
