#include "remote_apply/apply_context.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "connection/sync_root_connection.h"
#include "sim/sim_test.h"
#include "support/next_request.h"
#include "support/prepared_artifact.h"
#include "support/sync_root.h"

namespace velmora::windows {
namespace {
namespace VELMORA_UNITY_ID {

constexpr std::int64_t mib = 1048576;
constexpr const char16_t* root = u"C:\\Sync";
constexpr std::uint64_t generation = 3;

PlaceholderLinkIdentity link_identity() {
  const auto bytes = test::artifact_link_token().bytes();
  PlaceholderLinkIdentity identity{};
  std::copy(bytes.begin(), bytes.end(), identity.begin());
  return identity;
}

class CacheBackedFetch : public winsim::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    sim().make_directory(u"C:\\AppData");
    connection = test::registered_connection(sim(), root, generation);
    ASSERT_NE(connection, nullptr);
    context = new_apply_connection_context(root, ActivityGate::create(), nullptr, generation,
                                           connection->ingress().shared_from_this());
  }
  void TearDown() override {
    context.reset();
    connection.reset();
    SimTest::TearDown();
  }

  // A sealed file of `content`, written as the hydration service would.
  SealedCacheFile sealed_content(const std::vector<std::uint8_t>& content, std::string key = "idem-0001") {
    return test::sealed_content(base, content, std::move(key));
  }
  ContentCacheLease install(const std::vector<std::uint8_t>& content, std::uint64_t placeholder_generation = 5,
                            std::string key = "idem-0001") {
    auto sealed = sealed_content(content, std::move(key));
    auto handle = open_sealed_cache_for_reading(sealed);
    EXPECT_TRUE(handle.has_value());
    auto lease = install_cached_content(context->content_cache, generation, link_identity(), placeholder_generation,
                                        std::move(sealed), std::move(*handle));
    EXPECT_TRUE(lease.has_value());
    return std::move(*lease);
  }

  CallbackRequest next_fetch() {
    return test::next_request(connection->lanes(), connection->ingress(), CallbackKind::fetch_data);
  }

  std::optional<std::u16string> base = u"C:\\AppData\\hydration";
  std::unique_ptr<SyncRootConnection> connection;
  std::shared_ptr<ApplyConnectionContext> context;
};

TEST_F(CacheBackedFetch, an_installed_file_serves_its_placeholders_fetch_in_transfers_of_at_most_1_mib) {
  const auto content = test::content_bytes(2 * mib + 5);
  sim().make_placeholder(u"C:\\Sync\\doc.bin", static_cast<std::int64_t>(content.size()),
                         test::artifact_identity_blob(5), true);
  auto lease = install(content);

  winsim::ReadResult result;
  std::thread reader([&] { result = sim().explorer_read(u"C:\\Sync\\doc.bin", 0, 2 * mib + 5); });
  const CallbackRequest fetch = next_fetch();
  EXPECT_TRUE(can_serve_fetch_from_cache(*context, fetch));
  EXPECT_EQ(serve_fetch_from_cache(*context, fetch, generation + 1, connection->ingress()).kind,
            FetchServeAnswer::not_served);  // another connection's caller
  const auto served = serve_fetch_from_cache(*context, fetch, generation, connection->ingress());
  EXPECT_EQ(served.kind, FetchServeAnswer::served) << int(served.code);
  reader.join();
  EXPECT_EQ(result.error, win::ERROR_SUCCESS);
  EXPECT_TRUE(result.bytes == content);
  const auto log = sim().execute_log();
  ASSERT_EQ(log.size(), 3u);
  const std::int64_t lengths[] = {mib, mib, 5};
  for (std::size_t i = 0; i < log.size(); ++i) {
    EXPECT_EQ(log[i].type, win::CF_OPERATION_TYPE_TRANSFER_DATA);
    EXPECT_EQ(log[i].offset, static_cast<std::int64_t>(i) * mib);
    EXPECT_EQ(log[i].length, lengths[i]);
    EXPECT_EQ(log[i].refusal, "");
  }
}

TEST_F(CacheBackedFetch, a_fetch_past_the_cached_content_or_of_another_generation_is_left_to_the_download) {
  const auto content = test::content_bytes(mib);
  auto lease = install(content);
  sim().make_placeholder(u"C:\\Sync\\longer.bin", 2 * mib, test::artifact_identity_blob(5), true);
  sim().make_placeholder(u"C:\\Sync\\older.bin", mib, test::artifact_identity_blob(4), true);
  const std::pair<const char16_t*, std::int64_t> reads[] = {{u"C:\\Sync\\longer.bin", 2 * mib},
                                                            {u"C:\\Sync\\older.bin", mib}};
  for (const auto& [path, length] : reads) {
    SCOPED_TRACE(length);
    winsim::ReadResult result;
    std::thread reader([&] { result = sim().explorer_read(path, 0, length); });
    const CallbackRequest fetch = next_fetch();
    EXPECT_FALSE(can_serve_fetch_from_cache(*context, fetch));
    EXPECT_EQ(serve_fetch_from_cache(*context, fetch, generation, connection->ingress()).kind,
              FetchServeAnswer::not_served);
    connection->ingress().submit_outcome({outcome::refusal, outcome::refused}, fetch.sequence);
    reader.join();
    EXPECT_EQ(result.error, win::ERROR_CLOUD_FILE_UNSUCCESSFUL);
  }
  for (const auto& call : sim().execute_log()) EXPECT_FALSE(call.has_buffer);  // no byte was sent
}

TEST_F(CacheBackedFetch, the_systems_own_dehydrate_is_acknowledged_once_for_its_placeholder) {
  sim().make_placeholder(u"C:\\Sync\\doc.bin", 4096, test::artifact_identity_blob(5), true);
  winsim::ReadResult read;
  std::thread reader([&] { read = sim().explorer_read(u"C:\\Sync\\doc.bin", 0, 4096); });
  const auto fetch = next_fetch();
  ASSERT_EQ(connection->ingress().transfer_data(fetch.sequence, 0, 4096, test::content_bytes(4096)), ingress_code::done);
  reader.join();
  ASSERT_EQ(read.error, win::ERROR_SUCCESS);

  std::optional<PendingDehydrateAcknowledgement> pending =
      PendingDehydrateAcknowledgement{generation, link_identity(), 5};
  win::DWORD freed = 1;
  std::thread user([&] { freed = sim().explorer_free_up_space(u"C:\\Sync\\doc.bin"); });
  const auto dehydrate =
      test::next_request(connection->lanes(), connection->ingress(), CallbackKind::dehydrate);
  auto other_generation = pending;
  other_generation->placeholder_generation = 4;
  EXPECT_EQ(accept_expected_dehydrate(other_generation, dehydrate, connection->ingress()), ExpectedAnswer{});
  EXPECT_FALSE(other_generation);  // it served once, even unmatched
  EXPECT_EQ(accept_expected_dehydrate(pending, dehydrate, connection->ingress()),
            (ExpectedAnswer{true, ingress_code::done}));
  user.join();
  EXPECT_EQ(freed, win::ERROR_SUCCESS);
  EXPECT_EQ(sim().placeholder_state(u"C:\\Sync\\doc.bin").on_disk, 0);
  EXPECT_EQ(accept_expected_dehydrate(pending, dehydrate, connection->ingress()), ExpectedAnswer{});
}

TEST_F(CacheBackedFetch, one_installation_and_one_expectation_at_a_time) {
  const auto first = test::content_bytes(4096, 1);
  auto lease = install(first);
  const auto first_path = context->content_cache->file->sealed.path();

  // A second file is refused and removed.
  auto second = sealed_content(test::content_bytes(4096, 2), "idem-0002");
  const auto second_host = *sim().host_path(second.path());
  auto handle = open_sealed_cache_for_reading(second);
  ASSERT_TRUE(handle.has_value());
  EXPECT_EQ(install_cached_content(context->content_cache, generation, link_identity(), 5, std::move(second),
                                   std::move(*handle))
                .error(),
            RemoteApplyFailure::unavailable);
  EXPECT_FALSE(std::filesystem::exists(second_host));

  // Retiring an older lease leaves a newer installation alone.
  ASSERT_TRUE(keep_cached_content(lease).has_value());
  const auto older_stamp = lease.stamp();
  retire_cached_content(lease);
  EXPECT_FALSE(context->content_cache->file);
  EXPECT_TRUE(std::filesystem::exists(*sim().host_path(first_path)));  // kept
  auto newer = install(test::content_bytes(4096, 3), 5, "idem-0003");
  EXPECT_GT(newer.stamp(), older_stamp);
  retire_cached_content(lease);
  EXPECT_EQ(keep_cached_content(lease).error(), RemoteApplyFailure::unavailable);
  ASSERT_TRUE(context->content_cache->file);
  const auto newer_host = *sim().host_path(context->content_cache->file->sealed.path());
  { ContentCacheLease gone = std::move(newer); }  // released without being kept: removed
  EXPECT_FALSE(context->content_cache->file);
  EXPECT_FALSE(std::filesystem::exists(newer_host));

  auto expectation = expect_notification(*context, link_identity(), 6, std::string("Renamed.docx"));
  ASSERT_TRUE(expectation.has_value());
  EXPECT_EQ((*expectation)->current_outcome(), NotificationExpectation::not_arrived);
  EXPECT_EQ(expect_notification(*context, link_identity(), 7, std::nullopt).error(), RemoteApplyFailure::unavailable);
  set_expectation_outcome(**expectation, true);
  EXPECT_EQ((*expectation)->current_outcome(), NotificationExpectation::accepted);
  expectation->reset();
  EXPECT_TRUE(expect_notification(*context, link_identity(), 7, std::nullopt).has_value());
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::windows
