#include "store/roots/cancellation_listings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/db/sql.h"
#include "support/store_file_test.h"

namespace velmora::core {
namespace {
namespace VELMORA_UNITY_ID {

std::string task(const std::string& id, const std::string& intent, const std::string& payload) {
  return "INSERT INTO operation_tasks VALUES ('root-a','" + id + "','p',1,'" + intent + "','metadata',"
         "'p4_background','[\"ev-" + id + "\"]','[]',NULL,'[]','" + payload + "','idem-" + id + "',1);";
}

std::string attempt0(const std::string& id, const std::string& state, const std::string& started = "NULL",
                     const std::string& finished = "NULL") {
  return "INSERT INTO operation_attempts VALUES ('root-a','" + id + "',0,'" + state + "',NULL,NULL," + started +
         "," + finished + ",0,NULL,0);";
}

// A cancellation page of the folder delete `parent`; `more` adds its pass
// and position members.
std::string page(const std::string& id, const std::string& parent, const std::string& children,
                 const std::string& more = "") {
  std::string kids;
  for (char c : children) {
    if (!kids.empty()) kids += ",";
    kids += std::string("{\"source_operation_id\":\"c") + c + "\"}";
  }
  return task(id, "reconcile_local_observation",
              "{\"payload\":{\"DirectoryDeleteCancellationV1\":{\"parent_source_operation_id\":\"" + parent +
                  "\",\"children\":[" + kids + "]" + more + "}}}");
}

std::string plan_payload(const std::string& draft) {
  return "{\"payload\":{\"LocalMutationPlanV1\":{\"draft_intent\":\"" + draft + "\"}}}";
}

class CancellationListings : public test::StoreFileTest {
 protected:
  std::vector<std::string> tail_pages(const std::string& parent) {
    auto rows = conn().query_rows(listing_sql::directory_delete_cancellation_pages,
                                  {std::string_view("root-a"), parent}, &read_directory_delete_cancellation_page_row);
    EXPECT_TRUE(rows.has_value()) << rows.error().describe();
    std::vector<std::string> ids;
    if (rows) {
      for (const auto& r : *rows) ids.push_back(r.operation_id + " " + r.source_event_ids);
    }
    return ids;
  }

  // "operation role mutation" per candidate row.
  std::vector<std::string> candidates(sql::Param after) {
    auto rows = conn().query_rows(listing_sql::namespace_mutation_candidates,
                                  {std::string_view("root-a"), std::string_view("del-1"), 1, after},
                                  &read_namespace_mutation_candidate_row);
    EXPECT_TRUE(rows.has_value()) << rows.error().describe();
    std::vector<std::string> out;
    if (rows) {
      for (const auto& r : *rows) {
        out.push_back(r.operation_id + " " + r.candidate_role + " " + r.mutation_operation_id.value_or("-"));
      }
    }
    return out;
  }
};

TEST_F(CancellationListings, only_the_tail_page_of_a_cancellation_chain_is_listed) {
  seed_unchecked(page("p1", "del-1", "12"));
  EXPECT_EQ(tail_pages("del-1"), std::vector<std::string>{"p1 [\"ev-p1\"]"});
  // The next page of the same pass starts after p1's last child.
  seed_unchecked(page("p2", "del-1", "3", ",\"page_after_source_operation_id\":\"c2\""));
  EXPECT_EQ(tail_pages("del-1"), std::vector<std::string>{"p2 [\"ev-p2\"]"});
  // A new pass starts from p2; a page of another folder delete is no link.
  seed_unchecked(page("p3", "del-1", "4", ",\"scan_predecessor_operation_id\":\"p2\"") +
                 page("q1", "del-2", "9"));
  EXPECT_EQ(tail_pages("del-1"), std::vector<std::string>{"p3 [\"ev-p3\"]"});
  EXPECT_EQ(tail_pages("del-2"), std::vector<std::string>{"q1 [\"ev-q1\"]"});
  // A page that starts after another child continues nothing: two tails.
  seed_unchecked(page("p4", "del-1", "5",
                      ",\"scan_predecessor_operation_id\":\"p2\",\"page_after_source_operation_id\":\"c9\""));
  EXPECT_EQ(tail_pages("del-1"), (std::vector<std::string>{"p3 [\"ev-p3\"]", "p4 [\"ev-p4\"]"}));
}

TEST_F(CancellationListings, candidates_carry_their_role_and_only_a_target_its_mutation) {
  // op-b's create was handed to mut-b, whose create has not started; op-g's
  // likewise to mut-g, but under another authority generation.
  const auto handed_off = [](const std::string& plan, const std::string& mutation, int generation) {
    const std::string g = std::to_string(generation);
    return task(plan, "reconcile_local_observation", plan_payload("create_folder")) +
           attempt0(plan, "succeeded", "NULL", "0") + task(mutation, "create_remote_folder", "{}") +
           attempt0(mutation, "runnable") +
           "INSERT INTO mutation_echo_expectations(root_key,authority_generation,operation_id,client_mutation_id,"
           "local_object_id,sequence,expected_mutation_kind,expected_item_kind,expected_size,response_state,"
           "scan_state,echo_state,created_unix_ms) VALUES ('root-a'," + g + ",'" + plan + "',randomblob(32),"
           "zeroblob(32),2,'folder_create','folder',0,'pending','pending','pending',0);"
           "INSERT INTO mutation_echo_handoffs VALUES ('root-a'," + g + ",'" + plan + "','" + mutation + "',0);";
  };
  seed_unchecked(
      // The folder delete itself is never its own candidate.
      task("del-1", "reconcile_local_observation", plan_payload("delete")) + attempt0("del-1", "runnable") +
      task("op-a", "reconcile_local_observation", plan_payload("create_folder")) + attempt0("op-a", "pending") +
      handed_off("op-b", "mut-b", 1) + handed_off("op-g", "mut-g", 2) +
      task("op-c", "upload_content", "{\"payload\":{\"UploadContent\":{\"namespace_content_followup\":{}}}}") +
      attempt0("op-c", "runnable") +
      // Started, a content update, an upload without follow-up: none listed.
      task("op-d", "reconcile_local_observation", plan_payload("create_folder")) +
      attempt0("op-d", "running", "5") +
      task("op-e", "reconcile_local_observation", plan_payload("update_content")) + attempt0("op-e", "pending") +
      task("op-f", "upload_content", "{\"payload\":{\"UploadContent\":{}}}") + attempt0("op-f", "pending"));

  EXPECT_EQ(candidates(std::nullopt), (std::vector<std::string>{"op-a source -", "op-b namespace_target mut-b",
                                                                 "op-c namespace_followup_upload -"}));
  EXPECT_EQ(candidates(std::string_view("op-a")),
            (std::vector<std::string>{"op-b namespace_target mut-b", "op-c namespace_followup_upload -"}));
  EXPECT_EQ(candidates(std::string_view("op-b")), std::vector<std::string>{"op-c namespace_followup_upload -"});
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::core
