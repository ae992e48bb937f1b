#include "model/operation/namespace_request_digest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora::core {
namespace {
namespace VELMORA_UNITY_ID {

// Known answers were computed outside this code base (Python hashlib over the
// framing written out by hand).
TEST(NamespaceRequestDigest, known_answers) {
  NamespaceRequest rename;
  rename.operation_id = "ns-mut-1";
  rename.kind = NamespaceRequestKind::rename;
  rename.client_mutation_id.fill(0x31);
  rename.sequence = 2;
  rename.expected_item_id = "item-1";
  rename.expected_parent_item_id = "sroot";
  rename.expected_revision = 7;
  rename.selected_name = "b.txt";
  rename.collision_key = "b.txt";
  rename.source_placement = std::vector<std::string>{"a.txt"};
  rename.target_placement = std::vector<std::string>{"b.txt"};
  EXPECT_EQ(hex_lower(namespace_request_digest(rename)),
            "16db977d139dbe2fcd7378bd13b064cbbd23cf7b1bdd4f21b12f2d2995bb98c1");

  // An empty present text and an empty present list are not absent ones.
  NamespaceRequest create;
  create.operation_id = "op";
  create.kind = NamespaceRequestKind::create_folder;
  create.sequence = 1;
  create.expected_parent_item_id = "p";
  create.selected_name = "";
  create.collision_key = "k";
  create.is_folder = 1;
  create.source_placement = std::vector<std::string>{};
  EXPECT_EQ(hex_lower(namespace_request_digest(create)),
            "665f3935acac9d0f4f3b9f08bc70dec08f4ab05a1a8f20a7c122986e27f7c074");

  NamespaceRequest moved = rename;
  moved.kind = NamespaceRequestKind::move;
  EXPECT_NE(namespace_request_digest(moved), namespace_request_digest(rename));
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::core
