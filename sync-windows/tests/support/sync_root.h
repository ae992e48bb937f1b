#pragma once

// A registered, connected sync root on the simulated machine.

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "connection/sync_root_connection.h"
#include "raw/cloud_filter_table.h"
#include "shell_registration/provider_identity.h"
#include "sim/machine.h"
#include "wide_text.h"

namespace velmora::windows::test {

inline void register_sync_root(winsim::Machine& sim, const std::u16string& root) {
  sim.make_directory(root);
  const auto identity = provider_identity();
  const std::u16string name = *utf16_from_utf8(identity.provider_name);
  const std::u16string version = *utf16_from_utf8(identity.provider_version);
  const std::array<std::uint8_t, 16> tag{1, 2, 3, 4};
  win::CF_SYNC_REGISTRATION registration{};
  registration.StructSize = sizeof(registration);
  registration.ProviderName = name.c_str();
  registration.ProviderVersion = version.c_str();
  registration.SyncRootIdentity = tag.data();
  registration.SyncRootIdentityLength = tag.size();
  win::CF_SYNC_POLICIES policies{};
  policies.StructSize = sizeof(policies);
  policies.Hydration.Primary = win::CF_HYDRATION_POLICY_FULL;
  ASSERT_EQ(cloud_filter_table()->CfRegisterSyncRoot(root.c_str(), &registration, &policies, 0), win::S_OK);
}

inline ConnectionOptions connection_options(std::u16string root, std::uint64_t generation) {
  ConnectionOptions options;
  options.root_path = std::move(root);
  options.generation = generation;
  return options;
}

// Registers `root` and connects it with its callbacks.
inline std::unique_ptr<SyncRootConnection> registered_connection(winsim::Machine& sim, const std::u16string& root,
                                                                 std::uint64_t generation) {
  register_sync_root(sim, root);
  auto connected = SyncRootConnection::connect(connection_options(root, generation));
  EXPECT_TRUE(connected) << (connected ? 0 : int(connected.error()));
  return connected ? std::move(*connected) : nullptr;
}

// The next request the connection hands the application, waiting for it.
// A deadline rather than a count of rounds: on a busy machine the thread
// that raises the callback can take seconds to reach the lane.
inline CallbackRequest next_request(SyncRootConnection& connection) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < give_up) {
    auto taken = connection.ingress().take_next_request(false);
    if (taken && *taken) return **taken;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ADD_FAILURE() << "no request arrived";
  return {};
}

}  // namespace velmora::windows::test
