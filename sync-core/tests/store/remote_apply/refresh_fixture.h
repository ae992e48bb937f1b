#pragma once

// A store with one root ("root-a", scope "s1", authority generation 1) and
// writers for resident file items, their remote-apply retries and a planned
// refresh of "item-1", for the refresh and retry tests.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "model/json/codec.h"
#include "model/operation/payload.h"
#include "store/operation_store/journal_insert.h"
#include "store/db/state_store.h"
#include "store/remote_apply/refresh_admission.h"
#include "store/remote_apply/retry_wakeup.h"
#include "support/checked_keys.h"
#include "support/fresh_store.h"
#include "support/schema_db.h"
#include "support/temp_dir.h"

namespace velmora::test::refresh_rows {

using namespace velmora::core;

inline std::string q(std::string_view text) { return "'" + std::string(text) + "'"; }

inline std::string refresh_payload() {
  StoredOperationPayloadDocument doc;
  doc.payload = OperationPayload{
      MetadataPayload{TaskPayload{RemoteApplyTask{RemoteApplyTaskEffect::refresh_resident, 10, 1000, std::nullopt}}}};
  return json::write(doc);
}

inline constexpr const char* fingerprint = "0123456789abcdef0123456789abcdef";

class RefreshStoreTest : public FreshStoreTest {
 protected:
  void SetUp() override {
    FreshStoreTest::SetUp();
    exec("INSERT INTO sync_roots(root_key) VALUES ('root-a');"
         "INSERT INTO sync_scopes VALUES ('root-a','s1','/','owner');"
         "INSERT INTO root_authority_generations VALUES ('root-a',1," + blob(32, 1) + "," + blob(32, 2) + "," +
         blob(32, 3) + "," + blob(32, 4) + "," + blob(16, 5) + ",1,1);"
         "INSERT INTO root_authority_state VALUES ('root-a',1,1);"
         "INSERT INTO sync_tree_items VALUES ('root-a','scope-root',NULL,'s1','folder','Shared',1,0,0,1,NULL,NULL);"
         "INSERT INTO scope_root_identities VALUES ('root-a','s1','scope-root');");
  }


  // A file item at revision 5 under the scope root (a tombstone when
  // `tombstone`), present and resident, with its link and its name reserved.
  void item(const std::string& id, bool tombstone = false, std::uint8_t token = 0x21) {
    exec("INSERT INTO sync_tree_items(root_key,item_id,parent_item_id,scope_id,kind,name,revision,modified_unix_ms,"
         "tombstone,owner_id,size,content_hash) VALUES ('root-a'," + q(id) + ",'scope-root','s1','file'," + q(id + ".txt") +
         ",5,0," + (tombstone ? "1" : "0") + ",1,10," + q(fingerprint) + ");"
         "INSERT INTO item_runtime_states(root_key,item_id,scope_id,applied_revision,content_version,"
         "content_bound_revision,content_fingerprint,remote_lifecycle,placeholder_presence,content_presence,"
         "local_mutation_state,pending_remote_action,conflict_state,pin_intent,pending_revision,"
         "pending_content_fingerprint,platform_identity_generation) VALUES ('root-a'," + q(id) + ",'s1',4,1,4,'fp',"
         "'active','present','resident','clean','content','none','unspecified',5," + q(fingerprint) + ",3);"
         "INSERT INTO platform_item_links(root_key,item_id,scope_id,link_token,identity_generation,link_state)"
         " VALUES ('root-a'," + q(id) + ",'s1'," + blob(32, token) + ",3,'present');"
         "INSERT INTO namespace_reservations VALUES ('root-a','s1','scope-root'," + q(id + ".txt") + ",'item'," +
         q(id) + ",NULL," + q(id + ".txt") + ");");
  }

  // A remote-apply operation of `item` whose attempt 1 waits with the given
  // retry record; its checkpoint is in `phase`.
  void waiting(const std::string& op, const std::string& item_id, const std::string& effect,
               const std::string& category, int retries, const std::string& not_before,
               const std::string& phase = "cache_committed") {
    exec("INSERT INTO operation_tasks VALUES ('root-a'," + q(op) + ",'plan',1,'apply_remote_placement','platform',"
         "'p2_safety','[]','[\"" + item_id + "\"]',5,'[]','{}'," + q("key-" + op) + ",0);"
         "INSERT INTO operation_attempts VALUES ('root-a'," + q(op) + ",1,'waiting_retry',7," + not_before +
         ",100,NULL," + std::to_string(retries) + "," + category + ",0);"
         "INSERT INTO remote_apply_checkpoints(root_key,operation_id,idempotency_key,attempt_number,item_id,revision,"
         "link_token,identity_generation,effect,expected_prior_presence,phase) VALUES ('root-a'," + q(op) + "," +
         q("ckpt-" + op) + ",1," + q(item_id) + ",5," + blob(32, 0x77) + ",3," + q(effect) + ",'resident'," +
         q(phase) + ");");
  }

  std::expected<std::optional<std::int64_t>, StoreError> due(std::int64_t now,
                                                              std::optional<RemoteApplyRemovalPin> pin = {}) {
    return next_remote_apply_retry_due(store(), as_root("root-a"), now, pin);
  }

  // The refresh of item-1 planned and not yet started.
  void planned_refresh() {
    item("item-1");
    exec("INSERT INTO operation_tasks VALUES ('root-a','refresh-1','plan',1,'refresh_resident_content','transfer',"
         "'p2_safety','[]','[\"item-1\"]',5,'[]'," + q(refresh_payload()) + ",'key-refresh-1',0);"
         "INSERT INTO operation_attempts(root_key,operation_id,attempt_number,state) VALUES"
         " ('root-a','refresh-1',0,'pending');");
  }
  RefreshContentAdmission admission() {
    RefreshContentAdmission a;
    a.operation_id = "refresh-1";
    a.item_id = "item-1";
    a.content_fingerprint = fingerprint;
    a.link_identity_generation = 3;
    a.pending_revision = 5;
    a.content_size = 10;
    a.link_token = *LinkToken::from_bytes(std::vector<std::uint8_t>(32, 0x21));
    a.authority_generation = 1;
    return a;
  }
  std::expected<bool, StoreError> block(const RefreshContentAdmission& a, std::uint8_t kind = 1,
                                        std::string_view label = "company limit") {
    return block_refresh_for_download_traffic(store(), as_root("root-a"), a, kind, label);
  }
};

}  // namespace velmora::test::refresh_rows
