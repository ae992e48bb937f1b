#include "store/db/store_step_label.h"

namespace velmora::core {
namespace {

thread_local std::string current_label;

}  // namespace

void set_store_step_label(std::string_view label) { current_label.assign(label); }

const std::string& store_step_label() noexcept { return current_label; }

}  // namespace velmora::core
