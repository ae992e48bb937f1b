#pragma once

// A store file holding one planned upload of a new file, claimed so that its
// attempt 1 runs under lease 1, written the way the engine writes it so that
// the file opens again through every open-time check.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "model/digest.h"
#include "model/operation/journal_values.h"
#include "model/operation/payload_bodies.h"
#include "store/operation_store/journal_attempts.h"
#include "store/operation_store/journal_insert.h"
#include "store/operation_store/upload_task_fixture.h"
#include "store/db/schema/echo.h"
#include "store/db/schema/journal.h"
#include "store/db/state_store.h"
#include "support/byte_arrays.h"
#include "support/checked_keys.h"
#include "support/removed_item_fixture.h"
#include "support/schema_db.h"
#include "support/store_file_test.h"
#include "support/temp_dir.h"

namespace velmora::test {

// A well-formed platform key: "VLWK", format 1, kind file (2 for a folder).
inline std::string platform_key_blob(std::uint8_t kind) {
  std::array<std::uint8_t, 32> k{'V', 'L', 'W', 'K', 1, kind, 0, 0};
  k[31] = 0xb1;
  return "X'" + core::hex_lower(k) + "'";
}

inline core::PlatformKey file_platform_key() {
  std::array<std::uint8_t, 32> k{'V', 'L', 'W', 'K', 1, 1, 0, 0};
  k[31] = 0xb1;
  return core::PlatformKey(k);
}

// root-a with folder-1 and item-1 (revision 7) in its tree, its root
// directory named by a folder key.
inline std::string reopenable_root_sql() {
  std::string sql = removed_item::seed_sql();
  sql.resize(sql.find("INSERT INTO item_runtime_states"));
  const auto at = sql.find("zeroblob(32), zeroblob(32), zeroblob(32)", sql.find("INSERT INTO root_authority_generations"));
  return sql.replace(at + 28, 12, platform_key_blob(2));
}

// Local object 0xa1 of `size` bytes at a.txt, whose journal event "e1" is
// pending.
inline std::string reopenable_file_object_sql(std::uint64_t size) {
  std::string object = new_file_object_sql();
  object = replaced(object, blob(32, 0xb1), platform_key_blob(1));
  object = replaced(object, blob(32, 0xb1), platform_key_blob(1));
  const std::string bytes = std::to_string(size);
  object = replaced(object, placement("a.txt") + ", 10, 0, 1, ", placement("a.txt") + ", " + bytes + ", 0, 1, ");
  return replaced(object, ", 1, 0, 10, 0, ", ", 1, 0, " + bytes + ", 0, ");
}

// The root with the object as a new file.
inline std::string reopenable_new_file_sql(std::uint64_t size = 10) {
  return reopenable_root_sql() + reopenable_file_object_sql(size);
}

// The upload of that file, `size` bytes long.
inline core::UploadContentPayloadV1 reopenable_new_file_upload(std::uint64_t size = 10) {
  core::UploadContentPayloadV1 u = new_file_upload(size);
  u.snapshot_provenance.platform_key = file_platform_key();
  u.unlinked_create_request_components = std::vector<std::string>{"a.txt"};
  return u;
}

// The same file uploaded in parts of 250 MiB under a checksum contract whose
// parts have the MD5s `part_md5s`.
inline core::UploadContentPayloadV1 contract_upload(std::uint64_t size, const std::vector<core::Digest16>& part_md5s) {
  core::UploadContentPayloadV1 u = reopenable_new_file_upload(size);
  core::Md5 storage;
  for (const core::Digest16& m : part_md5s) storage.update(m);
  core::OrderedMultipartMd5V1 contract;
  contract.whole_md5 = u.snapshot_md5;
  contract.storage_md5 = storage.finish();
  contract.size = size;
  contract.part_bytes = 262'144'000;
  contract.part_count = static_cast<std::uint32_t>(part_md5s.size());
  u.checksum_contract = core::UploadChecksumContract(contract);
  u.storage_checksum = core::hex_lower(contract.storage_md5) + "-" + std::to_string(contract.part_count);
  return u;
}

// The same file as an update of item-1 (revision 7 in folder-1), which the
// object is linked to.
// Turns the planned new file "upload-1" into the update of item-1 that
// `linked_update_upload` describes: the object linked to the item, the task
// and its echo expectation rewritten in place (their triggers set aside and
// put back as the schema declares them). Writing an update through the
// journal needs the update plan it was made by, which these tests do not
// exercise.
inline std::string link_planned_upload_sql() {
  return "INSERT INTO item_runtime_states(root_key, item_id, scope_id, applied_revision, remote_lifecycle, "
         "placeholder_presence, content_presence, local_mutation_state, pending_remote_action, conflict_state, "
         "pin_intent, platform_identity_generation) VALUES ('root-a', 'item-1', 'scope-1', 7, 'active', "
         "'present', 'online_only', 'clean', 'none', 'none', 'unspecified', 1);"
         "UPDATE local_objects SET linked_item_id='item-1', linked_scope_id='scope-1';"
         "DROP TRIGGER operation_tasks_immutable; DROP TRIGGER mutation_echo_expectations_immutable;"
         "UPDATE operation_tasks SET expected_revision=7, payload=json_set(json_remove(payload,"
         "'$.payload.UploadContent.unlinked_file_create','$.payload.UploadContent.unlinked_create_request_components'),"
         "'$.payload.UploadContent.expected_item_id','item-1','$.payload.UploadContent.expected_revision',7) "
         "WHERE operation_id='upload-1';"
         "UPDATE mutation_echo_expectations SET expected_mutation_kind='file_update', expected_item_id='item-1', "
         "expected_revision=7 WHERE operation_id='upload-1';" +
         std::string(core::schema::operation_tasks_immutable) + ";" +
         std::string(core::schema::mutation_echo_expectations_immutable) + ";";
}

inline core::UploadContentPayloadV1 linked_update_upload(std::uint64_t size = 10) {
  core::UploadContentPayloadV1 u = new_file_upload(size);
  u.snapshot_provenance.platform_key = file_platform_key();
  u.unlinked_file_create = false;
  u.expected_item_id = "item-1";
  u.expected_revision = 7;
  return u;
}

class RunningUploadTest : public ::testing::Test {
 protected:
  void SetUp() override { open(); }

  void open() {
    auto opened = core::create_state_store_file(path());
    ASSERT_TRUE(opened) << opened.error().describe() << " " << opened.error().detail;
    store_.emplace(std::move(*opened));
  }
  std::string path() const { return dir_.file("sync-state.sqlite"); }
  core::StateStore& store() { return *store_; }
  void exec(const std::string& sql) { exec_sql(store_->connection(), sql); }
  // The one value the query selects, as text; "<error>" with the reason when it fails.
  std::string text(const std::string& q) {
    auto v = store_->connection().query_single_row(
        "SELECT CAST((" + q + ") AS TEXT)", {}, [](const core::sql::Row& r) { return r.text(0); },
        core::sql::Caching::uncached);
    return v ? *v : "<error> " + v.error().describe();
  }

  // Closes the store and opens its file again, through every open-time check.
  void reopen() {
    store_.reset();
    open();
  }

  // A fresh store file, for the next case of a table.
  void restart() {
    store_.reset();
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) std::filesystem::remove(path() + suffix);
    open();
  }

  // Plans `u` as "upload-1" and claims it: attempt 1 under lease 1.
  void plan_and_claim(const core::UploadContentPayloadV1& u) {
    plan(u);
    auto claimed = core::claim_user_upload(*store_, as_root("root-a"), as_operation("upload-1"), 1000);
    ASSERT_TRUE(claimed) << claimed.error().describe();
    ASSERT_TRUE(*claimed);
    ASSERT_EQ((*claimed)->attempt_number, 1);
    ASSERT_EQ((*claimed)->lease_generation, 1);
  }

  // Plans `u` as "upload-1" for the new file, or for the linked one when `u`
  // names its item; its attempt 0 is pending.
  void plan(const core::UploadContentPayloadV1& u) {
    upload_ = u;
    exec(reopenable_new_file_sql(u.snapshot_size));
    core::UploadContentPayloadV1 planned = u;
    if (!u.unlinked_file_create) planned = reopenable_new_file_upload(u.snapshot_size);
    auto d = upload_definition(planned);
    ASSERT_TRUE(d) << core::word(d.error());
    auto tx = store_->connection().begin();
    ASSERT_TRUE(tx);
    auto inserted = core::insert_operation_task(*store_, as_root("root-a"), "plan-u", std::span(&*d, 1));
    ASSERT_TRUE(inserted) << inserted.error().describe();
    ASSERT_TRUE(tx->commit());
    exec("UPDATE local_observation_journal SET status='planned', planned_operation_id='upload-1'");
    if (!u.unlinked_file_create) exec(link_planned_upload_sql());
  }

  core::UploadAttemptContext attempt(std::uint64_t number = 1, std::uint64_t lease = 1) const {
    return core::UploadAttemptContext{upload_, "upload-1", number, lease, core::InFlightToken(filled<32>(0x7e))};
  }

  // Every journal row of the upload, to compare before and after a refusal.
  std::string journal() {
    return text("SELECT (SELECT group_concat(r, ';') FROM (SELECT quote(json_array(attempt_number, state, "
                "lease_generation, failure_category, not_before_unix_ms, retry_count, checkpoint_revision, "
                "started_unix_ms, finished_unix_ms)) AS r FROM operation_attempts ORDER BY operation_id, "
                "attempt_number)) || '|' || COALESCE((SELECT group_concat(r, ';') FROM (SELECT quote(json_array("
                "checkpoint_kind, segment_ordinal, range_start, range_end_exclusive, logical_bytes, "
                "content_revision, content_fingerprint, committed)) AS r FROM transfer_checkpoints ORDER BY "
                "operation_id, checkpoint_kind, segment_ordinal)), '') || '|' || (SELECT COUNT(*) FROM "
                "mutation_receipts)");
  }

  core::UploadContentPayloadV1 upload_;

 private:
  TempDir dir_;
  std::optional<core::StateStore> store_;
};

}  // namespace velmora::test
