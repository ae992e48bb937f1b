#include "store/echo/upload_source_finders.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "store/echo/post_create_bind_fixture.h"
#include "store/observations/namespace_echo_chain.h"
#include "support/checked_keys.h"
#include "support/filled_identity.h"

namespace velmora::test {
namespace {
namespace VELMORA_UNITY_ID {

using core::LocalPlanningFailureKind;

// The chain's rename (a.txt to b.txt, echoed at 9, its target finished) and
// the save that followed it: sequence 3, 12 bytes at USN 490, the object
// dirty on base revision 9 (content version 2, "fp-9", 5 bytes).
const std::string saved_after_rename =
    "UPDATE sync_tree_items SET revision=9 WHERE item_id='item-1';"
    "INSERT INTO local_observation_journal(root_key,event_id,local_object_id,sequence,source,kind,"
    "observed_platform_key,observed_generation,observed_creation_evidence,observed_journal_id,observed_usn,"
    "observed_size,observed_modified_100ns,after_placement,status,observed_unix_ms,durable_order,"
    "replay_facts_digest) VALUES ('root-a','ev-c'," + x(object_id_hex) + ",3,'watcher_scan','content_modified'," +
    x(file_key_hex) + ",2,100,X'0102030405060709',490,12,3," + quoted(after_placement) +
    ",'pending',0,3,zeroblob(32));"
    "UPDATE local_objects SET current_placement=" + quoted(after_placement) +
    ",dirty_state='dirty',local_change_sequence=3,current_size=12,current_modified_100ns=3,observed_usn=490,"
    "last_event_id='ev-c',base_remote_revision=9,base_content_size=5,base_fingerprint='fp-9',base_content_version=2"
    " WHERE local_object_id=" + x(object_id_hex) + ";";

// The sealed state of that save.
core::UploadObservationFacts saved_state() {
  core::UploadObservationFacts f;
  f.platform_key = key_of(core::PlatformKeyKind::file, 0x4b);
  f.platform_identity_generation = 2;
  f.sequence = 3;
  f.creation_evidence = 100;
  f.modified_100ns = 3;
  f.size = 12;
  f.usn_position = core::UsnJournalPosition{{1, 2, 3, 4, 5, 6, 7, 9}, 490};
  f.stable_parent_platform_key = key_of(core::PlatformKeyKind::folder, 0x5a);
  f.stable_parent_creation_100ns = 0;
  f.stable_parent_kind = core::StableParentKind::root_anchor;
  return f;
}

class UploadSourceFinderTest : public NamespaceEchoChainTest {
 protected:
  std::expected<std::optional<core::UploadSourceResolution>, core::LocalPlanningFailure> find(
      const Chain& chain, const std::string& change, const core::UploadObservationFacts& facts = saved_state()) {
    std::expected<std::optional<core::UploadSourceResolution>, core::LocalPlanningFailure> r =
        std::optional<core::UploadSourceResolution>{};
    with_chain(chain, saved_after_rename + change, [&] {
      const std::string before = snapshot();
      r = core::find_namespace_content_followup(store(), as_root("root-a"), facts);
      EXPECT_EQ(snapshot(), before);
    });
    return r;
  }
  static Chain settled_rename() { return Chain(/*target_succeeded=*/true, /*pending=*/false); }
};

TEST_F(UploadSourceFinderTest, a_save_after_an_echoed_rename_follows_it) {
  auto r = find(settled_rename(), "");
  ASSERT_TRUE(r.has_value()) << static_cast<int>(r.error().kind);
  ASSERT_TRUE(*r);
  const core::UploadSourceResolution& found = **r;
  EXPECT_EQ(found.followup, (core::NamespaceContentFollowupV1{"ns-plan-1", "ns-mut-1", 9, 9, 2, "fp-9", 5}));
  EXPECT_FALSE(found.source_plan_operation_id);
  EXPECT_EQ(found.provenance.facts(), saved_state());
  EXPECT_EQ(found.provenance.provenance().local_object_id, filled<core::LocalObjectId>(0x0a));
  EXPECT_EQ(found.provenance.provenance().sequence, 3u);
}

TEST_F(UploadSourceFinderTest, a_state_the_rename_does_not_explain_is_not_found) {
  struct Case {
    const char* name;
    Chain chain;
    std::string change;
    core::UploadObservationFacts facts;
  };
  const auto other_size = [] {
    auto f = saved_state();
    f.size = 13;
    return f;
  }();
  const auto without_journal = [] {
    auto f = saved_state();
    f.usn_position.reset();
    return f;
  }();
  const auto under_a_folder = [] {
    auto f = saved_state();
    f.stable_parent_kind = core::StableParentKind::platform_directory;
    return f;
  }();
  const std::vector<Case> cases = {
      {"the rename still running", Chain(false, false), "", saved_state()},
      {"the rename not echoed", Chain(true, true), "", saved_state()},
      {"the item at another revision", settled_rename(), "UPDATE sync_tree_items SET revision=10 "
                                                         "WHERE item_id='item-1';",
       saved_state()},
      {"the object clean", settled_rename(), "UPDATE local_objects SET dirty_state='clean';", saved_state()},
      {"the object without a base", settled_rename(),
       "UPDATE local_objects SET base_remote_revision=NULL,base_content_size=NULL,base_fingerprint=NULL,"
       "base_content_version=NULL;",
       saved_state()},
      {"a viewer's scope", settled_rename(), "UPDATE sync_scopes SET role='viewer';", saved_state()},
      {"another size than sealed", settled_rename(), "", other_size},
      {"no journal position where the object has one", settled_rename(), "", without_journal},
      {"another stable parent kind", settled_rename(), "", under_a_folder},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = find(c.chain, c.change, c.facts);
    ASSERT_TRUE(r.has_value()) << static_cast<int>(r.error().kind);
    EXPECT_FALSE(*r);
  }
}

TEST_F(UploadSourceFinderTest, numbers_or_texts_out_of_range_are_invalid_input) {
  auto beyond = saved_state();
  beyond.sequence = std::numeric_limits<std::uint64_t>::max();
  auto r = find(settled_rename(), "", beyond);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, LocalPlanningFailureKind::invalid_input);

  // The table keeps 1 to 1024 bytes; a blank fingerprint cannot make a follow-up.
  auto blank_base = find(settled_rename(), "UPDATE local_objects SET base_fingerprint='   ' WHERE local_object_id=" +
                                               x(object_id_hex) + ";");
  ASSERT_FALSE(blank_base.has_value());
  EXPECT_EQ(blank_base.error().kind, LocalPlanningFailureKind::invalid_input);
}

// Until the settlement of a follow-up's rename can be proven, the confirmed
// form finds nothing where the plain form finds the follow-up.
TEST_F(UploadSourceFinderTest, the_settled_form_keeps_no_follow_up_whose_rename_is_not_proven_settled) {
  std::expected<std::optional<core::UploadSourceResolution>, core::LocalPlanningFailure> r =
      std::unexpected(core::LocalPlanningFailure{});
  with_chain(settled_rename(), saved_after_rename, [&] {
    const std::string before = snapshot();
    ASSERT_TRUE(*core::find_namespace_content_followup(store(), as_root("root-a"), saved_state()));
    r = core::find_settled_namespace_content_followup(store(), as_root("root-a"), saved_state());
    EXPECT_EQ(snapshot(), before);
  });
  ASSERT_TRUE(r.has_value()) << static_cast<int>(r.error().kind);
  EXPECT_FALSE(*r);
}

// The fixture's created-then-renamed file once the rename ren-1 echoed at the
// item's revision 6 and its mutation mut-1 succeeded.
class PostCreateBindSourceTest : public PostCreateBindTest {
 protected:
  void SetUp() override {
    PostCreateBindTest::SetUp();
    exec(rename_echo_rows());
  }
  // Echo rows cannot change once written: a case sets these before SetUp().
  std::string rename_echo_state = "'echoed'";
  std::string rename_echo_revision = "6";
  std::string rename_echo_rows() const {
    return "INSERT INTO mutation_echo_expectations(root_key,authority_generation,operation_id,client_mutation_id,"
           "local_object_id,sequence,expected_mutation_kind,expected_item_kind,expected_item_id,expected_revision,"
           "expected_placement,response_state,scan_state,echo_state,authoritative_echo_revision,created_unix_ms)"
           " VALUES ('root-a',1,'ren-1'," + x(hex(32, 0x02)) + "," + x(hex(32, 0xa1)) +
           ",2,'rename','file','item-new',5,'" + object_placement(false) + "','responded','observed'," +
           rename_echo_state + "," + rename_echo_revision + ",0);"
           "INSERT INTO operation_tasks VALUES ('root-a','mut-1','plan',1,'rename_remote_item','namespace',"
           "'p3_user_mutation','[]','[\"item-new\"]',5,'[]','{}','idem-mut-1',9);"
           "INSERT INTO operation_attempts VALUES ('root-a','mut-1',1,'succeeded',4,NULL,1,2,0,NULL,0);"
           "INSERT INTO mutation_echo_handoffs VALUES ('root-a',1,'ren-1','mut-1',0);";
  }
  std::expected<std::optional<core::UploadSourceResolution>, core::LocalPlanningFailure> find(
      const core::UploadObservationFacts& f = facts()) {
    const std::string before = tables();
    auto r = core::find_post_create_namespace_bind_source(store(), as_root("root-a"), f);
    EXPECT_EQ(tables(), before);
    return r;
  }
};

TEST_F(PostCreateBindSourceTest, the_waiting_created_file_names_its_rename_plan) {
  auto r = find();
  ASSERT_TRUE(r.has_value()) << core::word(r.error().kind);
  ASSERT_TRUE(*r);
  EXPECT_EQ((*r)->source_plan_operation_id, "ren-1");
  EXPECT_FALSE((*r)->followup);
  EXPECT_EQ((*r)->provenance.provenance().local_object_id, filled<core::LocalObjectId>(0xa1));
  EXPECT_EQ((*r)->provenance.facts(), facts());
}

TEST_F(PostCreateBindSourceTest, anything_short_of_the_waiting_file_is_not_found) {
  struct Case {
    const char* name;
    std::string change;
  };
  const std::vector<Case> cases = {
      {"mutation still running", "UPDATE operation_attempts SET state='running',finished_unix_ms=NULL "
                                 "WHERE operation_id='mut-1';"},
      {"link bound already", "UPDATE platform_item_links SET link_state='present',platform_local_identity=" +
                                 x(file_key_hex) + ",last_validated_usn=500;"},
      {"placeholder present", "UPDATE item_runtime_states SET placeholder_presence='present';"},
      {"object dirty again", "UPDATE local_objects SET dirty_state='dirty';"},
      {"another save", "UPDATE local_objects SET local_change_sequence=3;"},
      {"two echoed renames of the file",
       "INSERT INTO operation_tasks VALUES ('root-a','ren-2','plan',1,'reconcile_local_observation','metadata',"
       "'p4_background','[]','[]',NULL,'[]','{}','idem-ren-2',10);"
       "INSERT INTO mutation_echo_expectations(root_key,authority_generation,operation_id,client_mutation_id,"
       "local_object_id,sequence,expected_mutation_kind,expected_item_kind,expected_item_id,expected_revision,"
       "expected_placement,response_state,scan_state,echo_state,authoritative_echo_revision,created_unix_ms)"
       " VALUES ('root-a',1,'ren-2'," + x(hex(32, 0x03)) + "," + x(hex(32, 0xa1)) +
       ",2,'move','file','item-new',5,'" + object_placement(false) + "','responded','observed','echoed',6,0);"
       "INSERT INTO operation_tasks VALUES ('root-a','mut-2','plan',1,'move_remote_item','namespace',"
       "'p3_user_mutation','[]','[\"item-new\"]',5,'[]','{}','idem-mut-2',11);"
       "INSERT INTO operation_attempts VALUES ('root-a','mut-2',1,'succeeded',4,NULL,1,2,0,NULL,0);"
       "INSERT INTO mutation_echo_handoffs VALUES ('root-a',1,'ren-2','mut-2',0);"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    exec(c.change);
    auto r = find();
    ASSERT_TRUE(r.has_value()) << core::word(r.error().kind);
    EXPECT_FALSE(*r);
  }
  const std::pair<std::string, std::string> echoes[] = {{"'pending'", "NULL"}, {"'echoed'", "7"}};
  for (const auto& [state, revision] : echoes) {
    SCOPED_TRACE("rename echo " + state + " at " + revision);
    rename_echo_state = state;
    rename_echo_revision = revision;
    SetUp();
    auto r = find();
    ASSERT_TRUE(r.has_value()) << core::word(r.error().kind);
    EXPECT_FALSE(*r);
  }
}

TEST_F(PostCreateBindSourceTest, facts_without_a_journal_position_or_out_of_range_are_answered_apart) {
  auto unjournaled = facts();
  unjournaled.usn_position.reset();
  auto r = find(unjournaled);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(*r);

  auto negative_usn = facts();
  negative_usn.usn_position->usn = std::uint64_t{1} << 63;
  r = find(negative_usn);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, LocalPlanningFailureKind::invalid_input);
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test
