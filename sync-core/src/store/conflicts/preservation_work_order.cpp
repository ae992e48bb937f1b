#include "store/conflicts/preservation_work_order.h"

#include <initializer_list>
#include <string>
#include <vector>

#include "store/local_conflict_store/local_only_preservation_clause.h"
#include "store/conflicts/preservation_work_rows.h"
#include "store/db/store_predicate.h"

namespace velmora::core {
namespace {

constexpr auto eligible_work_text = "SELECT EXISTS(SELECT 1" + runnable_preservation_work;
constexpr std::string_view eligible_work = eligible_work_text;

constexpr std::string_view position_bound =
    " AND (work.priority_class,work.root_key,work.authority_generation,work.work_family_key,"
    "work.family_generation_sort,work.operation_sort_key,work.registration_ordinal_sort,work.work_revision)"
    "<=(?1,?2,?3,?4,?5,?6,?7,?8))";

// Without a cursor ?1 to ?8 are NULL and every item passes the bound.
constexpr std::string_view page_after_cursor =
    " AND (?1 IS NULL OR (work.priority_class,work.root_key,work.authority_generation,work.work_family_key,"
    "work.family_generation_sort,work.operation_sort_key,work.registration_ordinal_sort,work.work_revision)"
    ">(?1,?2,?3,?4,?5,?6,?7,?8))"
    " ORDER BY work.priority_class,work.root_key,work.authority_generation,work.work_family_key,"
    "work.family_generation_sort,work.operation_sort_key,work.registration_ordinal_sort,work.work_revision LIMIT 64";

std::string compose(std::initializer_list<std::string_view> parts) {
  std::string text;
  for (const std::string_view part : parts) text.append(part);
  return text;
}

// ?1-?8 the position; ?9-?11 the local-only scope.
const std::string& at_or_before_sql() {
  static const std::string text = compose({eligible_work, local_only_preservation_clause_sql(), position_bound});
  return text;
}

// ?1 work id, ?2 revision; ?3-?8 are not read but bound, so the scope keeps
// its places.
const std::string& work_eligible_sql() {
  static const std::string text =
      compose({eligible_work, " AND work.work_id=?1 AND work.work_revision=?2", local_only_preservation_clause_sql(),
               ")"});
  return text;
}

const std::string& work_page_sql() {
  static const std::string text = compose({"SELECT ", preservation_work_candidate_columns,
                                           runnable_preservation_work, local_only_preservation_clause_sql(),
                                           page_after_cursor});
  return text;
}

std::vector<sql::Param> position_params(const PreservationWorkPosition& p) {
  return {p.priority_class,         p.root_key,
          p.authority_generation,   sql::blob(p.work_family_key),
          p.family_generation_sort, sql::blob(p.operation_sort_key),
          p.registration_ordinal_sort, p.work_revision};
}

void append_scope(std::vector<sql::Param>& params, const std::optional<LocalOnlyWorkScope>& scope) {
  if (scope) {
    params.insert(params.end(),
                  {scope->root_key, scope->authority_generation, sql::blob(scope->registration_work_id)});
  } else {
    params.insert(params.end(), {sql::null, sql::null, sql::null});
  }
}

}  // namespace

std::expected<bool, StoreError> eligible_preservation_work_at_or_before(StateStore& store,
                                                                        const PreservationWorkPosition& p,
                                                                        const std::optional<LocalOnlyWorkScope>& scope) {
  std::vector<sql::Param> params = position_params(p);
  append_scope(params, scope);
  return ask_store_predicate(store, at_or_before_sql(), std::move(params));
}

std::expected<bool, StoreError> preservation_work_eligible(StateStore& store, const Digest32& work_id,
                                                           std::int64_t work_revision,
                                                           const std::optional<LocalOnlyWorkScope>& scope) {
  std::vector<sql::Param> params = {sql::blob(work_id), work_revision, sql::null, sql::null,
                                    sql::null,          sql::null,     sql::null, sql::null};
  append_scope(params, scope);
  return ask_store_predicate(store, work_eligible_sql(), std::move(params));
}

std::expected<std::vector<PreservationWorkCandidateRow>, StoreError> select_preservation_work_page(
    StateStore& store, const std::optional<PreservationWorkPosition>& cursor,
    const std::optional<LocalOnlyWorkScope>& scope) {
  std::vector<sql::Param> params =
      cursor ? position_params(*cursor) : std::vector<sql::Param>(8, sql::Param(sql::null));
  append_scope(params, scope);
  auto rows = store.connection().query_rows(work_page_sql(), params, preservation_work_candidate_row);
  if (!rows) return std::unexpected(store_error_at(StoreOperation::load, rows.error()));
  return std::move(*rows);
}

}  // namespace velmora::core
