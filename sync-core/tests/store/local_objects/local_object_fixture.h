#pragma once

// A store holding one linked file whose remote removal (or observed USN) is
// being applied: root "root-a" with an active authority generation and a
// Windows registration, scope "scope-1", the file "item-1" ("a.txt",
// revision 8 removed by attempt 1 of "remove-op-1") and its present, clean
// local object at USN 500. The object sits directly under the scope root or,
// with `under_folder`, in the linked folder "folder-1" ("docs").

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "model/item_state/identity.h"
#include "store/local_objects/remote_remove_retirement.h"
#include "store/db/sql.h"
#include "store/db/state_store.h"
#include "support/schema_db.h"
#include "support/temp_dir.h"

namespace velmora::test {

// Lower-case hex of a valid platform key: "VLWK", format 1, the kind, two
// zero bytes and 24 bytes of `fill`.
inline std::string key_hex(core::PlatformKeyKind kind, std::uint8_t fill) {
  std::string out = "564c574b01";
  out += kind == core::PlatformKeyKind::file ? "01" : "02";
  out += "0000";
  return out + hex(24, fill);
}

inline core::PlatformKey key_of(core::PlatformKeyKind kind, std::uint8_t fill) {
  core::PlatformKey::Bytes b{'V', 'L', 'W', 'K', 1, static_cast<std::uint8_t>(kind), 0, 0};
  for (std::size_t i = 8; i < b.size(); ++i) b[i] = fill;
  return core::PlatformKey(b);
}

inline std::string x(const std::string& hex_text) { return "X'" + hex_text + "'"; }

// Bytes of the fixture's identities.
inline const std::string root_dir_hex = key_hex(core::PlatformKeyKind::folder, 0x5a);
inline const std::string file_key_hex = key_hex(core::PlatformKeyKind::file, 0x4b);
inline const std::string folder_key_hex = key_hex(core::PlatformKeyKind::folder, 0x50);
inline const std::string object_id_hex = hex(32, 0x0a);
inline const std::string folder_object_hex = hex(32, 0x0f);
inline const std::string tag_hex = hex(16, 0x77);
inline const std::string token_hex = hex(32, 0x11);
inline const std::string folder_token_hex = hex(32, 0x22);

// An EchoPlacement text as the store writes it (compact, keys in byte order).
inline std::string placement_json(std::string_view collision_key, std::string_view component,
                                  std::string_view parent_kind, std::string_view parent_key,
                                  std::int64_t creation_100ns = 0) {
  return std::string("{\"collision_key\":\"") + std::string(collision_key) + "\",\"component\":\"" +
         std::string(component) + "\",\"stable_parent\":{\"creation_100ns\":" + std::to_string(creation_100ns) +
         ",\"kind\":\"" + std::string(parent_kind) + "\",\"platform_key\":\"" + std::string(parent_key) +
         "\"},\"version\":1}";
}

// The placeholder identity folder-1's placeholder carries: "VLD2", version 1,
// three zero bytes, the registration tag, the folder's link token and its
// generation 1 big-endian.
inline const std::string folder_identity_hex = "564c443201000000" + tag_hex + folder_token_hex + "0000000000000001";

// Where the fixture's file sits: under the scope root, or in docs.
inline std::string object_placement(bool under_folder) {
  return under_folder ? placement_json("docs/a.txt", "a.txt", "platform_directory", folder_key_hex, 555)
                      : placement_json("a.txt", "a.txt", "root_anchor", root_dir_hex);
}

// Root "root-a" registered on Windows under tag_hex, with its active
// authority generation 1 over the root directory root_dir_hex.
inline std::string root_authority_rows() {
  return "INSERT INTO sync_roots(root_key) VALUES ('root-a');"
         "INSERT INTO sync_root_platforms VALUES ('root-a','windows'," + x(tag_hex) + ",1);"
         "INSERT INTO root_authority_generations VALUES ('root-a',1," + x(hex(32, 1)) + "," + x(hex(32, 2)) + "," +
         x(root_dir_hex) + "," + x(hex(32, 3)) + "," + x(tag_hex) + ",1,1);"
         "INSERT INTO root_authority_state VALUES ('root-a',1,0);";
}

// The owner scope "scope-1" whose root folder "scope-root" holds the folder
// "docs" (folder-1) in the tree.
inline std::string scope_folder_rows() {
  return "INSERT INTO sync_scopes VALUES ('root-a','scope-1','/','owner');"
         "INSERT INTO sync_tree_items VALUES ('root-a','scope-root',NULL,'scope-1','folder','',1,0,0,1,NULL,NULL);"
         "INSERT INTO sync_tree_items VALUES ('root-a','folder-1','scope-root','scope-1','folder','docs',2,0,0,1,"
         "NULL,NULL);";
}

// folder-1 settled and linked: its runtime state, its link (generation 1,
// validated at USN 300) and its clean local object under the root anchor.
inline std::string linked_folder_rows() {
  return "INSERT INTO item_runtime_states(root_key,item_id,scope_id,applied_revision,remote_lifecycle,"
         "placeholder_presence,content_presence,local_mutation_state,pending_remote_action,conflict_state,pin_intent,"
         "pending_revision,platform_identity_generation) VALUES ('root-a','folder-1','scope-1',2,'active','present',"
         "'online_only','clean','none','none','unspecified',NULL,1);"
         "INSERT INTO platform_item_links VALUES ('root-a','folder-1','scope-1'," + x(folder_token_hex) + ",1," +
         x(folder_key_hex) + ",300,'present');"
         "INSERT INTO local_objects VALUES ('root-a'," + x(folder_object_hex) + "," + x(folder_key_hex) +
         ",1,555,X'0102030405060708',300,'folder','present','clean','folder-1','scope-1','" +
         placement_json("docs", "docs", "root_anchor", root_dir_hex) + "',0,0,1,NULL,NULL,NULL,NULL,'ev-f',0,2);";
}

class LocalObjectStoreTest : public TempDirTest {
 protected:
  void SetUp() override {
    auto s = core::create_state_store_file(dir_.file("sync-state.sqlite"));
    ASSERT_TRUE(s.has_value()) << s.error().describe();
    store_.emplace(std::move(*s));
  }

  core::StateStore& store() { return *store_; }
  core::sql::Connection& conn() { return store_->connection(); }

  void run(const std::string& sql) {
    auto r = conn().execute_batch(sql);
    ASSERT_TRUE(r.has_value()) << r.error().describe() << "\n" << sql;
  }
  std::string text(const std::string& sql) {
    auto r = conn().query_single_row(sql, {}, [](const core::sql::Row& row) { return row.text(0); },
                                     core::sql::Caching::uncached);
    EXPECT_TRUE(r.has_value()) << sql;
    return r ? *r : std::string();
  }
  std::string snapshot() { return image(conn()); }

  // Attempt 1 of remove-op-1 as seed() claims it: the link raised to
  // generation 3 and revision 8 removed from an online-only placeholder.
  static core::RemoteApplyAttemptContext removal_context() {
    core::RemoteApplyAttemptContext c;
    c.effect = core::RemoteApplyEffect::remove_same_link;
    c.item_id = "item-1";
    c.operation_id = "remove-op-1";
    c.idempotency_key = "idem-remove-op-1";
    c.attempt_number = 1;
    c.expected_prior_presence = core::ContentPresence::online_only;
    c.identity_generation = 3;
    core::LinkToken::Bytes b{};
    b.fill(0x11);
    c.link_token = core::LinkToken(b);
    c.revision = 8;
    return c;
  }

  // The lifecycle of the file's local object.
  std::string lifecycle() {
    return text("SELECT lifecycle FROM local_objects WHERE local_object_id=" + x(object_id_hex));
  }

  void seed(bool under_folder = false) {
    const std::string parent_item = under_folder ? "folder-1" : "scope-root";
    run(root_authority_rows() + scope_folder_rows() +
        "INSERT INTO sync_tree_items VALUES ('root-a','item-1','" + parent_item +
        "','scope-1','file','a.txt',8,0,0,1,5,'fp');"
        "INSERT INTO item_runtime_states(root_key,item_id,scope_id,applied_revision,remote_lifecycle,"
        "placeholder_presence,content_presence,local_mutation_state,pending_remote_action,conflict_state,pin_intent,"
        "pending_revision,platform_identity_generation) VALUES ('root-a','item-1','scope-1',7,'active','present',"
        "'online_only','clean','tombstone','none','unspecified',8,2);"
        "INSERT INTO platform_item_links VALUES ('root-a','item-1','scope-1'," + x(token_hex) + ",3," +
        x(file_key_hex) + ",500,'present');" +
        linked_folder_rows() +
        "INSERT INTO local_objects VALUES ('root-a'," + x(object_id_hex) + "," + x(file_key_hex) +
        ",2,100,X'0102030405060709',500,'file','present','clean','item-1','scope-1','" +
        object_placement(under_folder) + "',5,0,1,NULL,NULL,NULL,NULL,'ev-1',0,1);"
        "INSERT INTO operation_tasks VALUES ('root-a','remove-op-1','plan',1,'apply_remote_tombstone',"
        "'remote_apply','p2_safety','[]','[\"item-1\"]',8,'[]','{}','idem-remove-op-1',0);"
        "INSERT INTO operation_attempts VALUES ('root-a','remove-op-1',1,'running',4,NULL,1000,NULL,0,NULL,0);"
        "INSERT INTO remote_apply_checkpoints VALUES ('root-a','remove-op-1','idem-remove-op-1',1,'item-1',8," +
        x(token_hex) + ",3,'remove_same_link','online_only','platform_acknowledged',NULL,NULL);"
        "INSERT INTO remote_apply_lease_facts VALUES ('root-a','remove-op-1',1," + x(file_key_hex) + ",2,3," +
        x(tag_hex) + ",X'00'," +
        (under_folder ? "'platform_local_identity',NULL," + x(folder_key_hex) + "," + x(folder_identity_hex)
                      : std::string("'scope_root_relative','/',NULL,NULL")) +
        ",'a.txt','file',5,0,500,NULL,NULL);"
        "INSERT INTO namespace_reservations VALUES ('root-a','scope-1','" + parent_item + "','" +
        (under_folder ? "docs/a.txt" : "a.txt") + "','item','item-1',NULL,'a.txt'),"
        "('root-a','scope-1','" + parent_item + "','b.txt','item','item-2',NULL,'b.txt');");
  }

 private:
  std::optional<core::StateStore> store_;
};

}  // namespace velmora::test
