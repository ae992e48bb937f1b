#include <gtest/gtest.h>

#include "callback/callback_completion_port.h"
#include "connection/sync_root_connection.h"
#include "raw/cloud_filter_table.h"
#include "shell_registration/sync_root_port.h"
#include "sim/sim_test.h"

namespace velmora::windows {
namespace {
namespace VELMORA_UNITY_ID {

ConnectionOptions options_for(std::u16string root_path, std::uint64_t generation) {
  ConnectionOptions options;
  options.root_path = std::move(root_path);
  options.generation = generation;
  return options;
}

// The library of this process lacks one export before the table is first
// asked for: every operation that needs the table fails without a call.
class LayerWithoutTable : public winsim::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    sim().set_cloud_files_module(winsim::CloudFilesModule::without({"CfConvertToPlaceholder"}));
  }
};

TEST_F(LayerWithoutTable, every_table_operation_fails_without_a_platform_call) {
  EXPECT_EQ(cloud_filter_table(), nullptr);
  EXPECT_EQ(cloud_filter_table(), nullptr);
  EXPECT_TRUE(execute_transfer_data(1, 2, 3, 0, "x", 1));
  EXPECT_TRUE(execute_restart_hydration(1, 2, 3));
  const auto port = windows_callback_completion_port();
  EXPECT_TRUE(port->execute_operation(1, 2, 3, CallbackReply::of(ReplyTag::delete_acknowledged)));
  EXPECT_TRUE(port->report_progress(1, 2, 10, 5));
  EXPECT_FALSE(port->execute_operation(1, 2, 3, CallbackReply::of(ReplyTag::nothing)));
  sim().make_directory(u"C:\\Sync");
  EXPECT_EQ(SyncRootConnection::connect(options_for(u"C:\\Sync", 1)).error(),
            connect_code::platform_unavailable);
  EXPECT_TRUE(sim().execute_log().empty());
  // Even once the library is whole again, the absent outcome stays.
  sim().set_cloud_files_module(winsim::CloudFilesModule::complete());
  EXPECT_EQ(cloud_filter_table(), nullptr);
  EXPECT_EQ(sim().cloud_files_loads(), 1);
}

TEST_F(LayerWithoutTable, the_sync_root_port_fails_its_cloud_files_slots_and_still_reads_the_volume) {
  sim().make_directory(u"C:\\Sync");
  const auto port = new_windows_sync_root_port();
  const RegistrationTag tag{1};
  EXPECT_TRUE(port->volume_is_ntfs("C:\\Sync"));
  EXPECT_FALSE(port->query_platform_info());
  EXPECT_EQ(port->query_sync_root_info_at_path("C:\\Sync", provider_identity(), tag),
            SyncRootRegistrationState::Undetermined);
  EXPECT_FALSE(port->register_sync_root("C:\\Sync", provider_identity(), tag, 0));
  EXPECT_FALSE(port->unregister_sync_root("C:\\Sync"));
  EXPECT_FALSE(port->connect_sync_root("C:\\Sync", {}));
  EXPECT_FALSE(port->disconnect_sync_root(1));
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::windows
