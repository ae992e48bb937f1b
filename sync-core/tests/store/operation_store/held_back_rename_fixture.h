#pragma once

// The system's own rename of "item-1" ("a.txt" under the scope root) as it
// stands when its remote mutation "ns-mut-1" was held back: the plan (its
// operation id derived from it, as the planner writes it) handed it off, the echo is still pending, the file is dirty at
// USN 480 and its link validated there, the remote item unchanged at
// revision 7. The rename is a letter-case one ("a.txt" to "A.txt") so the
// user may also undo it.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "store/db/state_store.h"
#include "store/open/store_file_openers.h"
#include "store/local_objects/local_object_fixture.h"
#include "store/operation_store/namespace_restoration_checkpoints.h"
#include "store/echo/echo_handoff_checks.h"
#include "store/echo/local_plan_certification.h"
#include "store/open/store_file_openers.h"
#include "store/reservations/attempt_failure_states.h"
#include "store/observations/namespace_echo_chain.h"
#include "store/observations/terminal_facts_digest.h"
#include "support/schema_db.h"
#include "support/temp_dir.h"

namespace velmora::test {

inline const std::string case_renamed_placement = placement_json("a.txt", "A.txt", "root_anchor", root_dir_hex);

class HeldBackRenameTest : public TempDirTest {
 protected:
  void SetUp() override {
    fresh_store();
    chain_.echo_parent = "'scope-root'";
    chain_.target_state = "'blocked'";
    chain_.target_failure = "'namespace_changes_required'";
    chain_.journal_after = quoted(case_renamed_placement);
    chain_.proposal_destination = quoted(case_renamed_placement);
    chain_.echo_placement = quoted(case_renamed_placement);
    chain_.as_written();
  }

  void close() { store_.reset(); }
  bool is_open() const { return store_.has_value(); }

  // The rows the chain hangs from, without the chain.
  void seed() { run(seed_rows(parent_)); }

  // The rows, with the hand-off's attempt 1 in `state` (and `category`).
  void write(const std::string& state = "'blocked'", const std::string& category = "'namespace_changes_required'") {
    chain_.echo_parent = "'" + parent_ + "'";
    chain_.target_state = state;
    chain_.target_failure = category;
    chain_.target_finished = state == "'succeeded'" ? "2000" : "NULL";
    run(seed_rows(parent_) + chain_.sql());
  }

  // The same change as a held-back delete: the object missing with its
  // deletion pending, the link validated at the acknowledgement (USN 470)
  // that came before it, and the facts of the file before the delete.
  void write_held_back_delete() {
    chain_.echo_kind = "'delete'";
    chain_.journal_kind = "'deleted'";
    chain_.child_intent = "'delete_remote_item'";
    chain_.proposed = false;
    write();
    run("UPDATE local_objects SET lifecycle='missing', dirty_state='delete_pending', "
        "current_placement='" + before_placement + "' WHERE local_object_id=" + x(object_id_hex) + ";"
        "UPDATE platform_item_links SET last_validated_usn=470 WHERE item_id='item-1';"
        "INSERT INTO local_observation_journal(root_key,event_id,local_object_id,sequence,source,kind,"
        "observed_platform_key,observed_generation,observed_creation_evidence,observed_journal_id,observed_usn,"
        "observed_size,observed_modified_100ns,status,observed_unix_ms,durable_order,replay_facts_digest) VALUES "
        "('root-a','ev-ack'," + x(object_id_hex) + ",1,'cfapi','platform_acknowledgement'," + x(file_key_hex) +
        ",2,100,X'0102030405060709',470,5,0,'settled',0,1,zeroblob(32));"
        "INSERT INTO local_terminal_deletion_facts(root_key,local_object_id,deletion_sequence,preterminal_clean,"
        "preterminal_lifecycle,preterminal_dirty_state,preterminal_identity_generation,preterminal_linked_item_id,"
        "preterminal_linked_scope_id,preterminal_placement,preterminal_facts_digest) VALUES ('root-a'," +
        x(object_id_hex) + ",2,1,'present','clean',2,'item-1','scope-1','" + before_placement + "'," +
        x(held_back_facts_digest()) + ");");
  }

  // The digest the delete recorded over those facts.
  static std::string held_back_facts_digest() {
    core::PreterminalFacts f;
    f.deletion_sequence = 2;
    f.clean = 1;
    f.lifecycle = "present";
    f.dirty_state = "clean";
    f.identity_generation = 2;
    f.linked_item_id = "item-1";
    f.linked_scope_id = "scope-1";
    f.placement = before_placement;
    return core::hex_lower(core::terminal_deletion_facts_digest(f));
  }

  // A new, empty store file in place of the current one.
  void fresh_store() {
    store_.reset();
    ++files_;
    auto s = core::create_state_store_file(path());
    ASSERT_TRUE(s.has_value()) << s.error().describe();
    store_.emplace(std::move(*s));
  }

  // Closes the store and opens its file again as a restart would. The open
  // may still refuse rows it cannot prove yet (echo hand-offs, local plans),
  // never for any other reason; after such a refusal the store stays closed.
  void reopen_unless_unproven() {
    store_.reset();
    auto s = core::open_state_store_file(path());
    if (!s) {
      const std::string refusal = s.error().describe();
      EXPECT_NE(refusal.find("rows present that this build cannot yet prove"), std::string::npos) << refusal;
      return;
    }
    store_.emplace(std::move(*s));
  }

  std::string path() const { return dir_.file("sync-state-" + std::to_string(files_) + ".sqlite"); }
  core::StateStore& store() { return *store_; }
  core::sql::Connection& conn() { return store_->connection(); }

  void run(const std::string& sql) {
    auto r = conn().execute_batch(sql);
    ASSERT_TRUE(r.has_value()) << r.error().describe() << "\n" << sql;
  }
  std::string text(const std::string& sql) {
    auto r = conn().query_single_row(sql, {}, [](const core::sql::Row& row) { return row.text(0); },
                                     core::sql::Caching::uncached);
    return r ? *r : std::string("<none>");
  }
  std::string snapshot() { return image(conn()); }

  // The store, closed and opened again through the application's opener,
  // passes every open-time check: the rows the restoration roads write are
  // ones the store can prove.
  void open_checks_pass() {
    store_.reset();
    auto reopened = core::open_state_store_file(path());
    ASSERT_TRUE(reopened) << reopened.error().describe();
    store_.emplace(std::move(*reopened));
  }


  // The plan task's operation id.
  const std::string& plan_id() const { return chain_.plan_id; }

  // state|category|lease of an attempt.
  std::string attempt(const std::string& op, int number) {
    return text("SELECT state||'|'||COALESCE(failure_category,'-')||'|'||COALESCE(lease_generation,'-') "
                "FROM operation_attempts WHERE operation_id='" + op + "' AND attempt_number=" +
                std::to_string(number));
  }

  Chain chain_{false, true};
  // The renamed file's parent: the scope root, or the linked folder
  // "folder-1".
  std::string parent_ = "scope-root";

 private:
  // The local object fixture's store, with the object renamed and the remote
  // removal it was written for taken away.
  static std::string seed_rows(const std::string& parent) {
    return root_authority_rows() + scope_folder_rows() +
           "INSERT INTO scope_root_identities VALUES ('root-a','scope-1','scope-root');"
           "INSERT INTO sync_tree_items VALUES ('root-a','item-1','" + parent + "','scope-1','file','a.txt',7,0,0,1,5,"
           "'fp');"
           "INSERT INTO item_runtime_states(root_key,item_id,scope_id,applied_revision,remote_lifecycle,"
           "placeholder_presence,content_presence,local_mutation_state,pending_remote_action,conflict_state,"
           "pin_intent,pending_revision,platform_identity_generation) VALUES ('root-a','item-1','scope-1',7,"
           "'active','present','online_only','clean','none','none','unspecified',NULL,2);"
           "INSERT INTO platform_item_links VALUES ('root-a','item-1','scope-1'," + x(token_hex) + ",2," +
           x(file_key_hex) + ",480,'present');" + linked_folder_rows() +
           "INSERT INTO local_objects VALUES ('root-a'," + x(object_id_hex) + "," + x(file_key_hex) +
           ",2,100,X'0102030405060709',480,'file','present','dirty','item-1','scope-1','" +
           case_renamed_placement + "',5,0,2,NULL,NULL,NULL,NULL,'ev-ns',0,2);"
           "INSERT INTO namespace_reservations VALUES ('root-a','scope-1','" + parent + "','a.txt','item','item-1',"
           "NULL,'a.txt');";
  }

  std::optional<core::StateStore> store_;
  int files_ = 0;
};

}  // namespace velmora::test
