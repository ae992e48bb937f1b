#include "store/operation_tasks/cancelled_child_proofs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model/json/codec.h"
#include "model/operation/echo_placement_text.h"
#include "model/operation/local_mutation_plan_digest.h"
#include "store/operation_store/journal_insert.h"
#include "store/operation_tasks/linked_item_rows.h"
#include "support/checked_keys.h"
#include "support/fresh_store.h"
#include "support/filled_identity.h"
#include "support/schema_db.h"
#include "support/written_rows_store.h"

namespace velmora::test {
namespace {
namespace VELMORA_UNITY_ID {

using namespace velmora::core;

const LocalObjectId object = filled<LocalObjectId>(0x02);
const std::string where = [] {
  const std::string literal = placement("a.txt");
  return literal.substr(1, literal.size() - 2);
}();
const Digest32 facts_digest = [] {
  Digest32 d{};
  d.fill(0x61);
  return d;
}();

std::string payload_row(const std::string& id, const OperationPayload& payload) {
  const std::string document = json::write(StoredOperationPayloadDocument{payload, {}, OperationDurability::durable});
  return "INSERT INTO operation_tasks VALUES ('root-a','" + id +
         "','p',1,'reconcile_local_observation','metadata','p2_safety','[]','[]',NULL,'[]'," + sql_quoted(document) +
         ",'idem-" + id + "',1);";
}
std::string attempt(const std::string& id, int number, const std::string& state, const std::string& lease,
                    const std::string& finished, const std::string& category) {
  return "INSERT INTO operation_attempts VALUES ('root-a','" + id + "'," + std::to_string(number) + ",'" + state +
         "'," + lease + ",NULL,NULL," + finished + ",0," + category + ",0);";
}

DigestPart part(const std::string& s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// The terminal create of item-9 in scope-1 under folder-1, bound to where
// the object was.
DirectoryDeleteTerminalCreateV1 terminal_create() {
  const auto texts = read_echo_placement_texts(where);
  EXPECT_TRUE(texts);
  DirectoryDeleteTerminalCreateV1 c{"item-9", "scope-1", "folder-1", {}};
  c.reservation_binding_digest = local_mutation_plan_reservation_digest(
      {part("scope-1"), part("folder-1"), part(texts->collision_key), part(texts->component), part("item-9")});
  return c;
}

DirectoryDeleteCancelledChildV1 listed_child() {
  DirectoryDeleteCancelledChildV1 c;
  c.source_operation_id = "cdel-1";
  c.local_object_id = object;
  c.sequence = 4;
  c.placement_digest.fill(0x44);
  c.ancestry_digest.fill(0x45);
  c.ancestry_witness = {object};
  c.terminal_deletion_facts_digest = facts_digest;
  c.terminal_create = terminal_create();
  return c;
}

std::string page_row(const std::string& id, const DirectoryDeleteCancelledChildV1& child,
                     const std::string& page_attempt_finished = "0") {
  EncodedCancellation page;
  page.parent_source_operation_id = "fdel-1";
  page.parent_sequence = 3;
  page.authority_generation = 1;
  page.children = {child};
  return payload_row(id, OperationPayload(page)) + attempt(id, 0, "succeeded", "NULL", page_attempt_finished, "NULL");
}

// The child delete cdel-1 of item-9 at sequence 4, cancelled untouched, after
// the create cre-1 whose echo came back and whose hand-off target ran.
std::string child_rows(const std::string& echo_state = "echoed") {
  EncodedPayload plan;
  plan.draft_intent = LocalMutationKind::deletion;
  plan.object_kind = ItemKind::file;
  plan.lane = LinkedLane{"item-9"};
  plan.local_object_id = object;
  plan.first_sequence = 4;
  plan.terminal_sequence = 4;
  plan.identity_generation = 1;
  plan.source_authority_generation = 1;
  return authority_generation_row("root-a", 1) + ";" + payload_row("cdel-1", OperationPayload(plan)) +
         attempt("cdel-1", 0, "cancelled", "NULL", "NULL", "'directory_delete_cancelled'") +
         "INSERT INTO operation_dependencies VALUES ('root-a','cdel-1','cre-1');"
         "INSERT INTO mutation_echo_handoffs VALUES ('root-a',1,'cre-1','cre-mut-1',0);"
         "INSERT INTO mutation_echo_expectations(root_key,authority_generation,operation_id,client_mutation_id,"
         "local_object_id,sequence,expected_mutation_kind,expected_item_kind,expected_parent_item_id,"
         "expected_placement,response_state,scan_state,echo_state,authoritative_echo_revision,created_unix_ms) "
         "VALUES ('root-a',1,'cre-1'," + blob(32, 3) + "," + blob(32, 2) + ",1,'file_create','file','folder-1'," +
         sql_quoted(where) + ",'responded','observed','" + echo_state + "',2,0);" +
         attempt("cre-mut-1", 1, "succeeded", "1", "5", "NULL");
}

class CancelledChildProofs : public WrittenRowsStoreTest {
 protected:
  std::expected<bool, StoreError> covers(std::int64_t sequence = 4, const std::string& at = where) {
    auto c = sql::Connection::open(path(), sql::OpenMode::read_only);
    EXPECT_TRUE(c);
    return cancelled_directory_delete_covers_object(*c, as_root("root-a"), object, sequence, facts_digest, at);
  }
};

TEST_F(CancelledChildProofs, one_settled_page_lists_the_object_with_its_terminal_create) {
  DirectoryDeleteCancelledChildV1 other_digest = listed_child();
  other_digest.terminal_deletion_facts_digest->fill(0x62);
  DirectoryDeleteCancelledChildV1 other_binding = listed_child();
  other_binding.terminal_create->created_item_id = "item-8";
  DirectoryDeleteCancelledChildV1 without_create = listed_child();
  without_create.terminal_create.reset();
  without_create.terminal_deletion_facts_digest.reset();
  struct Case {
    const char* name;
    std::string rows;
    bool covered;
  };
  const std::vector<Case> cases = {
      {"listed and proven", page_row("page-1", listed_child()) + child_rows(), true},
      {"no page lists it", child_rows(), false},
      {"two pages list it", page_row("page-1", listed_child()) + page_row("page-2", listed_child()) + child_rows(),
       false},
      {"page not settled", page_row("page-1", listed_child(), "NULL") + child_rows(), false},
      {"listed with other facts", page_row("page-1", other_digest) + child_rows(), false},
      {"terminal create bound to another item", page_row("page-1", other_binding) + child_rows(), false},
      {"listed without a terminal create", page_row("page-1", without_create) + child_rows(), false},
      {"create not echoed", page_row("page-1", listed_child()) + child_rows("pending"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    write(c.rows);
    auto r = covers();
    ASSERT_TRUE(r) << r.error().describe();
    EXPECT_EQ(*r, c.covered);
  }
  SetUp();
  write(page_row("page-1", listed_child()) + child_rows());
  auto other_sequence = covers(5);
  ASSERT_TRUE(other_sequence);
  EXPECT_FALSE(*other_sequence);
  auto unreadable_placement = covers(4, "{}");
  ASSERT_TRUE(unreadable_placement);
  EXPECT_FALSE(*unreadable_placement);
}

class FolderMoveEchoes : public FreshStoreTest {};

// The walk itself is the lookup's (its depth cases are tested there); here a
// quiet folder answers no and a read that fails is a store failure.
TEST_F(FolderMoveEchoes, a_failed_walk_is_a_store_failure) {
  auto quiet = folder_has_unechoed_descendant_move(store(), as_root("root-a"), "folder-1");
  ASSERT_TRUE(quiet);
  EXPECT_FALSE(*quiet);
  exec("PRAGMA foreign_keys=OFF; DROP TABLE sync_tree_items;");
  auto failed = folder_has_unechoed_descendant_move(store(), as_root("root-a"), "folder-1");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), StoreCheckFailure::store_failure);
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test
