// The list rows of the local conflict store: each reader converts its row in
// column order, unsigned columns refuse negative values, and the lists whose
// texts live beside the readers page and filter as their callers rely on.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "store/local_conflict_store/local_conflict_rows.h"
#include "support/fresh_store.h"
#include "support/loose_rows.h"
#include "support/statement_shapes.h"

namespace velmora::test {
namespace {
namespace VELMORA_UNITY_ID {

using namespace velmora::core;
namespace q = local_conflict_row_sql;

using LocalConflictRows = FreshStoreTest;

TEST_F(LocalConflictRows, texts_compile_to_their_parameters_and_columns) {
  using Case = StatementShape;
  const Case cases[] = {
      {"completed child sources", q::completed_child_sources, 3, 4},
      {"recovery reservations", q::recovery_reservations, 2, 4},
      {"recovery parent reservations", q::recovery_parent_reservations, 3, 3},
      {"recovery collision keys", q::recovery_collision_keys, 5, 1},
      {"retired projection observations", q::retired_projection_observations, 2, 2},
  };
  expect_statement_shapes(conn(), cases);
}

std::string source(const std::string& conflict, int generation, int sequence) {
  return "INSERT INTO local_conflict_sources(root_key,conflict_id,generation,authority_generation,local_object_id,"
         "platform_key,identity_generation,sequence,creation_evidence,modified_100ns,size,journal_id,usn,placement,"
         "canonical_snapshot,source_relationship,phase) VALUES('r','" + conflict + "'," + std::to_string(generation) +
         ",1,zeroblob(32),zeroblob(32),1," + std::to_string(sequence) +
         ",0,0,0,zeroblob(8),1,'{}','{}','ordinary','original_completed');";
}
std::string child(const std::string& conflict, int generation, const std::string& phase) {
  const std::string id = conflict + "-" + std::to_string(generation);
  return "INSERT INTO local_conflict_business_children(root_key,conflict_id,generation,retirement_turn,"
         "business_operation_id,business_lease_generation,child_operation_id,child_definition,canonical_snapshot,"
         "phase) VALUES('r','" + conflict + "'," + std::to_string(generation) + ",1,'b-" + id + "',1,'c-" + id +
         "','{}','{}','" + phase + "');";
}

TEST_F(LocalConflictRows, completed_child_sources_page_after_their_cursor) {
  exec(loose(source("c1", 1, 1) + child("c1", 1, "completed") + source("c1", 2, 2) + child("c1", 2, "completed") +
             source("c2", 1, 3) + child("c2", 1, "completed") + source("c3", 1, 4) + child("c3", 1, "bound") +
             source("c4", 1, 5)));
  auto page = [&](std::string_view after_conflict, std::int64_t after_generation) {
    std::vector<std::string> out;
    auto rows = conn().query_rows(q::completed_child_sources, {"r", after_conflict, after_generation},
                                  &read_completed_child_source_row);
    EXPECT_TRUE(rows) << rows.error().describe();
    if (rows)
      for (const auto& r : *rows) out.push_back(r.conflict_id + "/" + std::to_string(r.generation) + "@" +
                                                std::to_string(r.sequence));
    return out;
  };
  EXPECT_EQ(page("", 0), (std::vector<std::string>{"c1/1@1", "c1/2@2", "c2/1@3"}));
  EXPECT_EQ(page("c1", 1), (std::vector<std::string>{"c1/2@2", "c2/1@3"}));
  EXPECT_EQ(page("c1", 2), (std::vector<std::string>{"c2/1@3"}));
  EXPECT_TRUE(page("c2", 1).empty());
}

TEST_F(LocalConflictRows, unsigned_columns_refuse_negative_values_and_null_fails_plain_columns) {
  struct Case {
    const char* name;
    std::string select;
    bool reads;
    sql::DatabaseErrorKind failure;
  };
  const Case cases[] = {
      {"completed source", "SELECT 'c',1,0,0,5,x'0000000000000001',9,'{}'", true, {}},
      {"negative size", "SELECT 'c',1,0,0,-5,x'0000000000000001',9,'{}'", false,
       sql::DatabaseErrorKind::integral_value_out_of_range},
      {"negative generation", "SELECT 'c',-1,0,0,5,x'0000000000000001',9,'{}'", false,
       sql::DatabaseErrorKind::integral_value_out_of_range},
      {"no journal id", "SELECT 'c',1,0,0,5,NULL,9,'{}'", false, sql::DatabaseErrorKind::invalid_column_type},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = conn().query_single_row(c.select, {}, &read_completed_source_facts);
    ASSERT_EQ(r.has_value(), c.reads);
    if (c.reads) {
      EXPECT_EQ(r->size, 5u);
      EXPECT_EQ(r->usn, 9u);
    } else {
      EXPECT_EQ(r.error().kind, c.failure);
    }
  }

  auto candidate = conn().query_single_row(
      "SELECT zeroblob(32),zeroblob(32),1,4,0,0,0,NULL,7,'{}',NULL,NULL,NULL", {}, &read_saved_copy_source_candidate);
  ASSERT_FALSE(candidate);
  EXPECT_EQ(candidate.error().kind, sql::DatabaseErrorKind::invalid_column_type);
  EXPECT_EQ(candidate.error().column, 7);

  // One task may come back once per attempt, each with its own answer.
  auto uploads = conn().query_rows("SELECT 'up-1',1 UNION ALL SELECT 'up-1',0", {}, &read_lineage_upload_row);
  ASSERT_TRUE(uploads) << uploads.error().describe();
  ASSERT_EQ(uploads->size(), 2u);
  EXPECT_TRUE((*uploads)[0].upload_unstarted);
  EXPECT_FALSE((*uploads)[1].upload_unstarted);
}

TEST_F(LocalConflictRows, taken_recovery_keys_come_once_and_only_from_the_candidates) {
  const std::string dir = std::string(62, '0') + "0a";
  exec(loose(
      "INSERT INTO namespace_reservations(root_key,scope_id,parent_identity,collision_key,reservation_owner_kind,"
      "reservation_owner_id,selected_name) VALUES('r','s','p1','k1','recovery','w1','a'),"
      "('r','s','p2','k4','recovery','w1','d'),('r','s','p3','k3','recovery','w1','c');"
      "INSERT INTO conflict_records(conflict_id,root_key,item_id,scope_id,conflict_kind,conflict_state,"
      "source_events_json,selected_conflict_placement_json) VALUES('c1','r','i','s','content','detected','[]',"
      "'{\"collision_key\":\"k1\"}'),('c2','r','j','s','content','detected','[]','{\"collision_key\":\"k2\"}');"
      "INSERT INTO preservation_checkpoints(root_key,operation_id,attempt_number,attempt_identity,family_id,"
      "family_generation,operation_revision,lease_generation,frozen_local_sequence,frozen_source_identity,"
      "frozen_fingerprint,phase,checkpoint_order,selected_parent_kind,selected_parent_identity) VALUES"
      "('r','keep-1',1,x'00','c1',1,1,1,1,x'00','f','local_copy_durable',0,'recovery_directory',x'" + dir + "'),"
      "('r','keep-2',1,x'00','c2',1,1,1,1,x'00','f','local_copy_durable',1,'recovery_directory',x'" + dir + "');"
      "INSERT INTO recovery_records(recovery_id,root_key,conflict_id,family_generation,operation_id,"
      "operation_revision,record_kind,destination_identity,new_local_object_identity,notification_state,"
      "link_validity,resolution_state) VALUES('rec-1','r','c1',1,'keep-1',1,'copy',x'00',x'00','pending','valid',"
      "'durable'),('rec-2','r','c2',1,'keep-2',1,'copy',x'00',x'00','pending','valid','durable');"));
  auto taken = [&](std::string_view candidates, const std::string& directory) {
    std::vector<std::string> out;
    auto rows = conn().query_rows(q::recovery_collision_keys, {"r", "p1", "p2", directory, candidates},
                                  &read_recovery_collision_key);
    EXPECT_TRUE(rows) << rows.error().describe();
    if (rows) out = *rows;
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(taken(R"(["k1","k2","k3","k4","k5"])", dir), (std::vector<std::string>{"k1", "k2", "k4"}));
  EXPECT_EQ(taken(R"(["k2","k5"])", dir), (std::vector<std::string>{"k2"}));
  EXPECT_EQ(taken(R"(["k1","k2"])", std::string(64, 'f')), (std::vector<std::string>{"k1"}));
  EXPECT_TRUE(taken("[]", dir).empty());

  // A copy whose conflict still has a local source holds no name here.
  exec(loose(source("c2", 1, 1)));
  EXPECT_EQ(taken(R"(["k2"])", dir), std::vector<std::string>{});
}

TEST_F(LocalConflictRows, reservations_and_retired_observations_list_their_root_only) {
  exec(loose("INSERT INTO namespace_reservations(root_key,scope_id,parent_identity,collision_key,"
             "reservation_owner_kind,reservation_owner_id,selected_name) VALUES"
             "('r','s','p1','k1','recovery','w1','a'),('r','s','p2','k2','recovery','w1','b'),"
             "('r','s','p1','k3','conflict','w1','c'),('other','s','p1','k4','recovery','w1','d');"));
  auto all = conn().query_rows(q::recovery_reservations, {"r", "w1"}, &read_recovery_reservation_row);
  ASSERT_TRUE(all) << all.error().describe();
  EXPECT_EQ(all->size(), 2u);
  auto under = conn().query_rows(q::recovery_parent_reservations, {"r", "p1", "w1"},
                                 &read_recovery_parent_reservation_row);
  ASSERT_TRUE(under) << under.error().describe();
  ASSERT_EQ(under->size(), 1u);
  EXPECT_EQ(under->front().selected_name, "a");
  EXPECT_EQ(under->front().collision_key, "k1");

  std::string rows;
  for (int i = 0; i < 40; ++i) {
    char id[8];
    std::snprintf(id, sizeof id, "op-%02d", i);
    rows += std::string(i ? "," : "") + "('r','" + id + "','installed_original')";
  }
  exec("INSERT INTO temp.local_conflict_retired_projection_observations(root_key,operation_id,kind) VALUES" + rows +
       ",('other','op-00','pristine_cancelled');");
  auto first = conn().query_rows(q::retired_projection_observations, {"r", ""},
                                 &read_retired_projection_observation_row);
  ASSERT_TRUE(first) << first.error().describe();
  ASSERT_EQ(first->size(), 32u);
  EXPECT_EQ(first->front().operation_id, "op-00");
  auto rest = conn().query_rows(q::retired_projection_observations, {"r", first->back().operation_id},
                                &read_retired_projection_observation_row);
  ASSERT_TRUE(rest) << rest.error().describe();
  ASSERT_EQ(rest->size(), 8u);
  EXPECT_EQ(rest->back().operation_id, "op-39");
  EXPECT_EQ(rest->back().kind, "installed_original");
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test
