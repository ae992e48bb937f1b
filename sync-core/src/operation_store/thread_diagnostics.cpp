#include "operation_store/thread_diagnostics.h"

namespace velmora::core {
namespace {

thread_local std::uint8_t thread_diagnostic_code = 0;

}  // namespace

void set_thread_diagnostic_code(std::uint8_t code) noexcept { thread_diagnostic_code = code; }

std::uint32_t read_thread_diagnostic_word() noexcept { return thread_diagnostic_code; }

}  // namespace velmora::core
