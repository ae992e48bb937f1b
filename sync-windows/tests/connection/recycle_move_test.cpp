#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "connection/sync_root_connection.h"
#include "scanner_identity/recorded_chain.h"
#include "scanner_identity/source_chain.h"
#include "sim/sim_test.h"
#include "support/sync_root.h"

namespace velmora::windows {
namespace {
namespace VELMORA_UNITY_ID {

using RecycleMoveTest = winsim::SimTest;

TEST_F(RecycleMoveTest, a_users_recycled_placeholder_is_proven_acknowledged_and_confirmed_gone) {
  auto connection = test::registered_connection(sim(), u"C:\\Sync", 5);
  ASSERT_TRUE(connection);
  const std::vector<std::uint8_t> identity(64, 7);
  sim().make_directory(u"C:\\Sync\\d");
  sim().make_placeholder(u"C:\\Sync\\d\\p.bin", 4096, identity, true);
  sim().write_file(u"C:\\junk.txt", "j");
  ASSERT_EQ(sim().explorer_recycle(u"C:\\junk.txt"), win::ERROR_SUCCESS);  // the bin exists, $R100001 taken
  auto anchor = open_root_anchor("C:\\Sync");
  ASSERT_TRUE(anchor);

  // What the engine recorded for the item while it was in place.
  RecordedChain recorded;
  {
    const auto source = open_source_under_root(*anchor, "d\\p.bin", OpenOptions{});
    ASSERT_TRUE(source);
    const auto chain = reopen_chain_by_file_id(*anchor, file_id64_of(source->identity.key), identity);
    ASSERT_TRUE(chain);
    recorded.relative_path = "d\\p.bin";
    recorded.item_key = chain->source.identity.key;
    const OpenedSource& folder = chain->ancestors.at(0);
    recorded.entries.push_back(
        {"d", folder.identity.key, folder.identity.created, folder.identity.usn->journal_id, folder.identity.usn->usn});
  }

  // The user moves it to the recycle bin: the platform waits for the answer.
  win::DWORD moved = 0;
  std::thread user([&] { moved = sim().explorer_recycle(u"C:\\Sync\\d\\p.bin"); });
  const CallbackRequest rename = test::next_request(*connection);
  ASSERT_EQ(rename.kind, CallbackKind::rename);
  ASSERT_TRUE(rename.file_id);
  EXPECT_TRUE(std::holds_alternative<NoPreoperationData>(rename.target));

  // The host proves the target against the item's chain and acknowledges.
  const auto chain = reopen_chain_by_file_id(*anchor, static_cast<std::uint64_t>(*rename.file_id),
                                             rename.file_identity);
  ASSERT_TRUE(chain) << int(chain.error());
  ASSERT_EQ(connection->ingress().prepare_recycle_destination(rename.sequence, *chain), 255);
  EXPECT_EQ(connection->ingress().prepare_recycle_destination(rename.sequence + 1, *chain), 11);
  const auto destination = connection->ingress().recycle_destinations()->find(rename.sequence);
  ASSERT_TRUE(destination);
  ASSERT_TRUE(destination->registration);
  EXPECT_EQ(destination->registration->request_id, rename.sequence);
  EXPECT_TRUE(destination->target_path.ends_with("\\$Recycle.Bin\\" + destination->user_sid + "\\$R100002"));
  ASSERT_EQ(connection->ingress().accept_prepared_rename(rename.sequence), 255);
  user.join();
  ASSERT_EQ(moved, win::ERROR_SUCCESS);

  const std::int64_t created = chain->source.identity.created;
  const RecycleBinTest in_bin = [&](win::HANDLE item, const PathComponentList& components) {
    return recycle_destination_holds_arrival(*destination, item, components, created);
  };
  EXPECT_EQ(confirm_recorded_delete(*anchor, recorded, in_bin), DeleteVerdict::gone);
  EXPECT_EQ(confirm_recorded_delete(*anchor, recorded, nullptr), DeleteVerdict::undetermined);

  // Withdrawn after the connection closed: nothing happens.
  EXPECT_EQ(connection->disconnect(), 255);
  RecycleDestination copy = std::move(*clone_recycle_destination(*destination));
  withdraw_recycle_destination(copy);
  EXPECT_EQ(connection->ingress().recycle_destinations()->size(), 0u);
}

TEST_F(RecycleMoveTest, a_rename_without_a_proven_destination_is_not_acknowledged) {
  auto connection = test::registered_connection(sim(), u"C:\\Sync", 5);
  ASSERT_TRUE(connection);
  sim().make_placeholder(u"C:\\Sync\\p.bin", 4096, std::vector<std::uint8_t>(64, 7), true);
  sim().set_fetch_timeout(std::chrono::milliseconds(1000));
  win::DWORD moved = 0;
  std::thread user([&] { moved = sim().explorer_recycle(u"C:\\Sync\\p.bin"); });
  const CallbackRequest rename = test::next_request(*connection);
  EXPECT_EQ(connection->ingress().accept_prepared_rename(rename.sequence), 11);
  sim().advance_clock(std::chrono::milliseconds(1500));
  user.join();
  EXPECT_NE(moved, win::ERROR_SUCCESS);
  EXPECT_TRUE(std::filesystem::exists(*sim().host_path(u"C:\\Sync\\p.bin")));
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::windows
