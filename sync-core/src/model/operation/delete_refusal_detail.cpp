#include "model/operation/delete_refusal_detail.h"

#include <utility>

namespace velmora::core {

namespace {
thread_local std::optional<DeleteRefusalDetail> t_delete_refusal_detail;
}  // namespace

void record_delete_refusal_detail(const DeleteRefusalDetail& detail) noexcept { t_delete_refusal_detail = detail; }

void clear_delete_refusal_detail() noexcept { t_delete_refusal_detail.reset(); }

std::optional<DeleteRefusalDetail> last_delete_refusal_detail() noexcept { return t_delete_refusal_detail; }

std::optional<DeleteRefusalDetail> take_delete_refusal_detail() noexcept {
  return std::exchange(t_delete_refusal_detail, std::nullopt);
}

}  // namespace velmora::core
