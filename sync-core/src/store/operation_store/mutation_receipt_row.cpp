#include "store/operation_store/mutation_receipt_row.h"

#include <utility>

#include "store/db/row_columns.h"

namespace velmora::core {
namespace {

constexpr std::string_view mutation_receipt_row_sql =
    "SELECT client_mutation_id,request_fingerprint,state,authoritative_echo_revision,semantic_result,content_version"
    " FROM mutation_receipts WHERE root_key=?1 AND operation_id=?2";

sql::Result<StoredReceipt> mutation_receipt_of(const sql::Row& row) {
  StoredReceipt r;
  sql::RowColumns columns(row);
  columns(r.client_mutation_id)(r.request_fingerprint).known_word(r.state, mutation_receipt_kind_from_word);
  columns(r.authoritative_echo_revision)(r.semantic_result)(r.content_version);
  return columns.finish(std::move(r));
}

}  // namespace

sql::Result<std::optional<StoredReceipt>> read_mutation_receipt(sql::Connection& conn, std::string_view root_key,
                                                                std::string_view operation_id) {
  return sql::optional_row(
      conn.query_single_row(mutation_receipt_row_sql, {root_key, operation_id}, mutation_receipt_of));
}

}  // namespace velmora::core
