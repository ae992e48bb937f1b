#pragma once

// The stand-in provider host's loop: waits on a lane for the next request of
// one kind, retiring the notices it meets on the way (open and close
// completions), and retrying while a callback thread holds the connection.

#include <gtest/gtest.h>

#include <chrono>

#include "callback/callback_ingress.h"

namespace velmora::windows::test {

inline CallbackRequest next_request(CallbackLanes& lanes, CallbackIngress& ingress, CallbackKind kind) {
  const bool priority = kind != CallbackKind::fetch_data;
  auto& channel = priority ? lanes.priority_channel : lanes.lower_channel;
  const auto patience = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (channel.receive(patience)) {
    auto taken = ingress.take_next_request(priority);
    while (!taken) taken = ingress.take_next_request(priority);  // busy: the token stays ours
    if (!*taken) continue;
    CallbackRequest request = std::move(**taken);
    if (request.kind == kind) return request;
    ingress.retire_request(request.sequence, request.kind);
  }
  ADD_FAILURE() << "no request of kind " << int(code(kind)) << " arrived";
  return {};
}

}  // namespace velmora::windows::test
