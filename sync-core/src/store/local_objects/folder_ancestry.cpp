#include "store/local_objects/folder_ancestry.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>

#include "model/digest.h"
#include "model/operation/echo_placement_text.h"
#include "store/db/row_columns.h"
#include "store/db/statement_outcome.h"

namespace velmora::core {

namespace {

constexpr std::string_view object_sql =
    "SELECT platform_key,current_placement FROM local_objects WHERE root_key=?1 AND local_object_id=?2";
constexpr std::string_view holder_sql =
    "SELECT local_object_id FROM local_objects WHERE root_key=?1 AND lower(hex(platform_key))=?2 LIMIT 2";

constexpr std::size_t max_steps = 128;

struct Step {
  sql::Bytes platform_key;
  std::string placement;
};

}  // namespace

std::expected<std::optional<std::vector<LocalObjectId>>, StoreError> local_object_ancestry_under_folder(
    sql::Connection& conn, const RootKey& root_key, const LocalObjectId& object,
    std::span<const std::uint8_t> folder_platform_key) {
  using Answer = std::optional<std::vector<LocalObjectId>>;
  const std::string folder_hex = hex_lower(folder_platform_key);
  std::vector<LocalObjectId> walked;
  LocalObjectId current = object;
  while (walked.size() < max_steps) {
    if (std::ranges::find(walked, current) != walked.end()) return Answer{};
    walked.push_back(current);
    auto step = sql::optional_row(conn.query_single_row(
        object_sql, {root_key.view(), current.bytes()},
        [](const sql::Row& row) -> sql::Result<Step> {
          auto key = row.blob(0);
          if (!key) return std::unexpected(std::move(key.error()));
          auto placement = row.text(1);
          if (!placement) return std::unexpected(std::move(placement.error()));
          return Step{std::move(*key), std::move(*placement)};
        },
        sql::Caching::uncached));
    if (!step) return std::unexpected(store_db_failure(StoreOperation::load, step.error()));
    if (!*step || (*step)->platform_key.size() != 32) return Answer{};
    const auto texts = read_echo_placement_texts((*step)->placement);
    const std::string parent_hex = texts ? texts->parent_platform_key : std::string();
    if (!texts) return Answer{};
    if (texts->parent_platform_key == folder_hex) {
      std::ranges::reverse(walked);
      return Answer{std::move(walked)};
    }
    auto holders = conn.query_rows(
        holder_sql, {root_key.view(), std::string_view(parent_hex)},
        [](const sql::Row& row) { return row.blob(0); }, sql::Caching::uncached);
    if (!holders) return std::unexpected(store_db_failure(StoreOperation::load, holders.error()));
    if (holders->size() != 1) return Answer{};
    auto parent = LocalObjectId::from_bytes(holders->front());
    if (!parent) return Answer{};
    current = *parent;
  }
  return Answer{};
}

}  // namespace velmora::core
