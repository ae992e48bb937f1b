#include "store/db/lent_store.h"

#include <memory>
#include <utility>

namespace velmora::core {

namespace {

class RefusingRandomSource final : public RandomSource {
 public:
  std::expected<void, RandomSourceError> fill(std::span<std::uint8_t>) override {
    return std::unexpected(RandomSourceError{"no random values on a lent store handle"});
  }
};

}  // namespace

std::expected<StateStore, StoreError> lend_store(sql::Connection& conn) {
  auto fence = conn.query_i64("SELECT COALESCE(MAX(rowid),0) FROM preoperation_proposals", {},
                              sql::Caching::uncached);
  if (!fence) return std::unexpected(store_error_at(StoreOperation::migration, fence.error()));
  return StateStore(std::move(conn), *fence, std::make_shared<StoreChangeCounter>(),
                    std::make_shared<RefusingRandomSource>());
}

}  // namespace velmora::core
