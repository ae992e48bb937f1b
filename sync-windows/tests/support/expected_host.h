#pragma once

// The stand-in provider host of the system's own namespace changes: it takes
// the next notification of one kind and answers it only through the
// connection's registrations of those changes.

#include <gtest/gtest.h>

#include <thread>

#include "connection/sync_root_connection.h"
#include "remote_apply/namespace_change.h"
#include "support/next_request.h"

namespace velmora::windows::test {

inline std::thread answer_expected(SyncRootConnection& connection, ApplyConnectionContext& context, CallbackKind kind,
                                   ExpectedAnswer& answer) {
  return std::thread([&connection, &context, kind, &answer] {
    const auto request = next_request(connection.lanes(), connection.ingress(), kind);
    EXPECT_TRUE(request.own_process);
    answer = accept_expected_preoperation(context, request, connection.ingress());
  });
}

}  // namespace velmora::windows::test
