#include "callback/callback_completion_port.h"

#include <gtest/gtest.h>

#include "sim/sim_test.h"
#include "support/sync_root.h"

namespace velmora::windows {
namespace {
namespace VELMORA_UNITY_ID {

using CompletionPortTest = winsim::SimTest;

TEST_F(CompletionPortTest, each_reply_becomes_one_execute_of_its_shape) {
  test::register_sync_root(sim(), u"C:\\Sync");
  auto connection = SyncRootConnection::connect(test::connection_options(u"C:\\Sync", 1));
  ASSERT_TRUE(connection);
  const std::int64_t key = (*connection)->connection_key();
  const auto port = windows_callback_completion_port();
  const std::vector<std::uint8_t> identity = {1, 2, 3};
  struct Case {
    CallbackReply reply;
    win::CF_OPERATION_TYPE type;
    win::ULONG param_size;
    win::NTSTATUS status;
  };
  const Case cases[] = {
      {CallbackReply::failed_transfer(4096, 8192), win::CF_OPERATION_TYPE_TRANSFER_DATA, 40,
       win::STATUS_CLOUD_FILE_UNSUCCESSFUL},
      {CallbackReply::dehydrate(ReplyTag::dehydrate_refused, identity), win::CF_OPERATION_TYPE_ACK_DEHYDRATE, 32,
       win::STATUS_CLOUD_FILE_UNSUCCESSFUL},
      {CallbackReply::dehydrate(ReplyTag::dehydrate_acknowledged, identity), win::CF_OPERATION_TYPE_ACK_DEHYDRATE, 32,
       win::STATUS_SUCCESS},
      {CallbackReply::of(ReplyTag::delete_refused), win::CF_OPERATION_TYPE_ACK_DELETE, 16,
       win::STATUS_CLOUD_FILE_UNSUCCESSFUL},
      {CallbackReply::of(ReplyTag::delete_acknowledged), win::CF_OPERATION_TYPE_ACK_DELETE, 16, win::STATUS_SUCCESS},
      {CallbackReply::of(ReplyTag::rename_refused), win::CF_OPERATION_TYPE_ACK_RENAME, 16,
       win::STATUS_CLOUD_FILE_UNSUCCESSFUL},
      {CallbackReply::of(ReplyTag::rename_acknowledged), win::CF_OPERATION_TYPE_ACK_RENAME, 16, win::STATUS_SUCCESS},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.reply.tag));
    const auto before = sim().execute_log().size();
    // No request is pending for these keys: the platform refuses, and the port says so.
    EXPECT_TRUE(port->execute_operation(key, 12, 13, c.reply));
    const auto log = sim().execute_log();
    ASSERT_EQ(log.size(), before + 1);
    const auto& call = log.back();
    EXPECT_EQ(call.type, c.type);
    EXPECT_EQ(call.param_size, c.param_size);
    EXPECT_EQ(call.completion_status, c.status);
    EXPECT_EQ(call.connection_key, key);
    EXPECT_EQ(call.transfer_key, 12);
    EXPECT_EQ(call.request_key, 13);
    if (c.type == win::CF_OPERATION_TYPE_TRANSFER_DATA) {
      EXPECT_FALSE(call.has_buffer);
      EXPECT_EQ(call.offset, 4096);
      EXPECT_EQ(call.length, 8192);
    }
  }
  const auto before = sim().execute_log().size();
  EXPECT_FALSE(port->execute_operation(11, 12, 13, CallbackReply::of(ReplyTag::nothing)));
  EXPECT_EQ(sim().execute_log().size(), before);
}

TEST_F(CompletionPortTest, progress_is_checked_before_the_platform) {
  const auto port = windows_callback_completion_port();
  port->report_progress(1, 2, 100, 100);
  EXPECT_TRUE(port->report_progress(1, 2, 100, 101));
  EXPECT_TRUE(port->report_progress(1, 2, -1, 0));
  const auto log = sim().progress_log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].total, 100);
  EXPECT_EQ(log[0].completed, 100);
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::windows
