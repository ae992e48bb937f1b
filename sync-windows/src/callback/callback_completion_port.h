#pragma once

// Every reply the layer gives to a platform callback leaves through this
// port: one CfExecute per reply, one CfReportProviderProgress per progress
// report. The Windows implementation keeps no state.

#include <cstdint>
#include <memory>

#include "callback/callback_kind.h"

namespace velmora::windows {

class CallbackCompletionPort {
 public:
  virtual ~CallbackCompletionPort() = default;
  // True on failure. A reply of tag 0 sends nothing and succeeds.
  virtual bool execute_operation(std::int64_t connection_key, std::int64_t transfer_key, std::int64_t request_key,
                                 const CallbackReply& reply) = 0;
  // True on failure; negative counts or completed above total never reach the platform.
  virtual bool report_progress(std::int64_t connection_key, std::int64_t transfer_key, std::int64_t total,
                               std::int64_t completed) = 0;
};

std::shared_ptr<CallbackCompletionPort> windows_callback_completion_port();

}  // namespace velmora::windows
