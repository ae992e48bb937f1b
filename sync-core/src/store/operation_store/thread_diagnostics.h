#pragma once

// How far the calling thread's last long store operation got. A store
// operation that runs inside someone else's transaction cannot report its
// stage through its result once the commit has failed, so it leaves the
// stage here and the operation runtime reads it after the commit.

#include <cstdint>
#include <string_view>

namespace velmora::core {

// Records `code` as the calling thread's store diagnostics code.
void set_thread_diagnostic_code(std::uint8_t code) noexcept;

// The calling thread's store diagnostics code (0 until a store operation
// set one). Reading does not change it.
std::uint32_t read_thread_diagnostic_word() noexcept;

// Why the calling thread's last store decision held work back, as a fixed
// word the reconciler logs (empty until a store operation set one). Only
// static texts are kept, so the view stays valid.
void set_thread_decision_reason(std::string_view reason) noexcept;
std::string_view read_thread_decision_reason() noexcept;

}  // namespace velmora::core
