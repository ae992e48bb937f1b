// The one reader of a remote-apply checkpoint row, fed by statements that
// select literal rows so that values the schema's checks refuse can be read.

#include "store/operation_store/remote_apply_checkpoint_row.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/checked_keys.h"
#include "support/temp_dir.h"

namespace velmora::test {
namespace {
namespace VELMORA_UNITY_ID {

using core::StoreErrorCategory;

// operation, idempotency key, attempt, item, revision, link token,
// generation, effect, presence, phase: the reader's column order.
std::string row(std::string_view attempt = "2", std::string_view token = "zeroblob(32)",
                std::string_view generation = "5", std::string_view effect = "'refresh_resident'",
                std::string_view phase = "'effect_started'", std::string_view key = "'idem-key-1'") {
  return "('apply-op-1'," + std::string(key) + "," + std::string(attempt) + ",'item-1',8," + std::string(token) +
         "," + std::string(generation) + "," + std::string(effect) + ",'resident'," + std::string(phase) + ")";
}

class RemoteApplyCheckpointRow : public TempDirTest {
 protected:
  void SetUp() override {
    auto s = core::create_state_store_file(dir_.file("sync-state.sqlite"));
    ASSERT_TRUE(s) << s.error().describe();
    store_.emplace(std::move(*s));
  }
  std::expected<std::vector<core::RemoteApplyCheckpointRecord>, core::StoreError> read(const std::string& rows) {
    return core::read_remote_apply_checkpoints(*store_, "SELECT * FROM (VALUES " + rows + ")", {});
  }
  std::optional<core::StateStore> store_;
};

TEST_F(RemoteApplyCheckpointRow, a_row_reads_into_its_record_with_its_words_as_enums) {
  auto rows = read(row());
  ASSERT_TRUE(rows) << rows.error().describe();
  ASSERT_EQ(rows->size(), 1u);
  const auto& c = rows->front();
  EXPECT_EQ(c.operation_id, "apply-op-1");
  EXPECT_EQ(c.idempotency_key, "idem-key-1");
  EXPECT_EQ(c.attempt_number, 2u);
  EXPECT_EQ(c.item_id, "item-1");
  EXPECT_EQ(c.revision, 8u);
  EXPECT_EQ(c.link_token, core::LinkToken{});
  EXPECT_EQ(c.identity_generation, 5u);
  EXPECT_EQ(c.effect, core::RemoteApplyEffect::refresh_resident);
  EXPECT_EQ(c.expected_prior_presence, core::ContentPresence::resident);
  EXPECT_EQ(c.phase, core::RemoteApplyPhase::effect_started);

  // The key binds the record's ten identifying values in statement order.
  // The key views the root's text, so the root outlives it.
  const auto root = as_root("root-a");
  auto key = core::remote_apply_checkpoint_key(root, c);
  auto echoed = store_->connection().query_single_row(
      "SELECT ?1||'|'||?2||'|'||?3||'|'||?4||'|'||?5||'|'||?6||'|'||length(?7)||'|'||?8||'|'||?9||'|'||?10", key,
      [](const core::sql::Row& r) { return r.text(0); }, core::sql::Caching::uncached);
  ASSERT_TRUE(echoed);
  EXPECT_EQ(*echoed, "root-a|apply-op-1|idem-key-1|2|item-1|8|32|5|refresh_resident|resident");
}

TEST_F(RemoteApplyCheckpointRow, a_row_that_makes_no_record_fails_the_read) {
  struct Case {
    const char* name;
    std::string rows;
    StoreErrorCategory category;
  };
  const Case cases[] = {
      {"attempt 0", row("0"), StoreErrorCategory::invalid_stored_data},
      {"negative attempt", row("-1"), StoreErrorCategory::invalid_stored_data},
      {"short link token", row("2", "zeroblob(31)"), StoreErrorCategory::invalid_stored_data},
      {"generation 0", row("2", "zeroblob(32)", "0"), StoreErrorCategory::invalid_stored_data},
      {"placeholder creation", row("2", "zeroblob(32)", "5", "'create_placeholder'"),
       StoreErrorCategory::invalid_stored_data},
      {"unknown phase", row("2", "zeroblob(32)", "5", "'refresh_resident'", "'finished'"),
       StoreErrorCategory::invalid_stored_data},
      {"short idempotency key", row("2", "zeroblob(32)", "5", "'refresh_resident'", "'effect_started'", "'idem'"),
       StoreErrorCategory::invalid_stored_data},
      {"second row broken", row() + "," + row("0"), StoreErrorCategory::invalid_stored_data},
      {"token as text", row("2", "'token'"), StoreErrorCategory::database},
      {"attempt as text", row("'two'"), StoreErrorCategory::database},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rows = read(c.rows);
    ASSERT_FALSE(rows);
    EXPECT_EQ(rows.error().category, c.category);
  }
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test
