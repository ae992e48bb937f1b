#include "store/operation_store/thread_diagnostics.h"

namespace velmora::core {
namespace {

thread_local std::uint8_t thread_diagnostic_code = 0;
thread_local std::string_view thread_decision_reason;

}  // namespace

void set_thread_diagnostic_code(std::uint8_t code) noexcept { thread_diagnostic_code = code; }

std::uint32_t read_thread_diagnostic_word() noexcept { return thread_diagnostic_code; }

void set_thread_decision_reason(std::string_view reason) noexcept { thread_decision_reason = reason; }

std::string_view read_thread_decision_reason() noexcept { return thread_decision_reason; }

}  // namespace velmora::core
