#include "store/open/lent_store.h"

#include <memory>
#include <utility>

namespace velmora::core {

namespace {

class RefusingRandomSource final : public RandomSource {
 public:
  std::expected<void, RandomSourceError> fill(std::span<std::uint8_t>) override {
    return std::unexpected(RandomSourceError{"no random values while a store file is being proven"});
  }
};

}  // namespace

std::expected<void, StoreError> run_on_lent_store(sql::Connection& conn, LentStoreProof proof) {
  auto fence = conn.query_i64("SELECT COALESCE(MAX(rowid),0) FROM preoperation_proposals", {},
                              sql::Caching::uncached);
  if (!fence) return std::unexpected(store_error_at(StoreOperation::migration, fence.error()));
  StateStore lent(std::move(conn), *fence, std::make_shared<StoreChangeCounter>(),
                  std::make_shared<RefusingRandomSource>());
  auto proven = proof(lent);
  conn = std::move(lent.connection());
  return proven;
}

}  // namespace velmora::core
