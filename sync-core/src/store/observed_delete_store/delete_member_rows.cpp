#include "store/observed_delete_store/delete_member_rows.h"

#include <utility>

#include "store/db/row_columns.h"

namespace velmora::core {

namespace {

constexpr sql::ConstText member_head =
    "SELECT member.proposal_id,member.member_key,member.facts_json FROM directory_delete_members member ";
constexpr sql::ConstText of_object = "member.root_key=?1 AND member.local_object_id=?2 ";

constexpr auto parent_proven_text =
    member_head + sealed_delete_parent_joins + "WHERE " + of_object + "AND " + sealed_delete_parent_proof + " LIMIT 1";
constexpr std::string_view parent_proven_sql = parent_proven_text;

constexpr auto absent_seal_text =
    member_head +
    "JOIN directory_delete_seals seal USING(root_key,proposal_id) "
    "JOIN preoperation_proposals parent USING(root_key,proposal_id) "
    "JOIN root_authority_state current ON current.root_key=member.root_key WHERE " +
    of_object +
    "AND member.variant='terminal_catalog' AND seal.phase='absent' AND parent.operation_id=?3 "
    "AND seal.authority_generation=?4 AND current.active_authority_generation=seal.authority_generation";
constexpr std::string_view absent_seal_sql = absent_seal_text;

constexpr auto echoed_seal_text =
    member_head +
    "JOIN directory_delete_seals seal USING(root_key,proposal_id) "
    "JOIN local_terminal_deletion_facts terminal ON terminal.root_key=member.root_key "
    "AND terminal.local_object_id=member.local_object_id WHERE " +
    of_object +
    "AND member.variant='terminal_catalog' AND seal.phase='echoed' "
    "AND json_extract(member.facts_json,'$.terminal.source')=?3 "
    "AND json_extract(member.facts_json,'$.terminal.sequence')=?4 AND terminal.deletion_sequence=?4 "
    "AND terminal.preterminal_base_revision=?5 AND terminal.preterminal_base_content_version=?6 "
    "AND terminal.preterminal_base_fingerprint=?7 AND json_extract(member.facts_json,'$.local.base_revision')=?5 "
    "AND json_extract(member.facts_json,'$.local.base_version')=?6 "
    "AND json_extract(member.facts_json,'$.local.base_hash')=?7 AND ?6>0";
constexpr std::string_view echoed_seal_sql = echoed_seal_text;

constexpr std::string_view observed_delete_echo_sql =
    "SELECT parent.local_object_id,m.facts_json,parent.membership_digest,parent.facts_json,e.expected_item_id,"
    "e.authoritative_echo_revision,a.finished_unix_ms,parent.authority_generation "
    "FROM observed_local_delete_members AS m "
    "JOIN observed_local_deletes AS parent ON parent.root_key=m.root_key AND parent.local_object_id=m.parent_object_id "
    "JOIN mutation_echo_expectations AS e ON e.root_key=parent.root_key AND e.operation_id=parent.source_operation_id "
    "JOIN mutation_echo_handoffs AS h ON h.root_key=e.root_key AND h.source_operation_id=e.operation_id "
    "JOIN operation_attempts AS a ON a.root_key=h.root_key AND a.operation_id=h.mutation_operation_id "
    "AND a.state='succeeded' AND a.lease_generation>0 AND a.finished_unix_ms IS NOT NULL "
    "LEFT JOIN observed_local_deletes AS d ON d.root_key=m.root_key "
    "AND d.facts_json=json_extract(m.facts_json,'$.local') "
    "WHERE m.root_key=?1 AND m.item_id=?2 AND (?3 IS NULL OR (d.local_object_id=?3 AND d.phase='echoed')) "
    "AND parent.phase='echoed' AND e.echo_state='echoed' AND e.expected_mutation_kind='delete' "
    "AND e.local_object_id=parent.local_object_id AND e.sequence=parent.sequence "
    "AND e.authority_generation=parent.authority_generation AND e.expected_revision>=0 "
    "AND e.authoritative_echo_revision>e.expected_revision "
    "ORDER BY a.finished_unix_ms DESC LIMIT 1";

}  // namespace

sql::Result<DirectoryDeleteMemberRow> map_directory_delete_member_row(const sql::Row& row) {
  DirectoryDeleteMemberRow r;
  return sql::RowColumns(row)(r.proposal_id)(r.member_key)(r.facts_json).finish(std::move(r));
}

sql::Result<DirectoryDeleteMemberRow> read_parent_proven_delete_member(sql::Connection& conn,
                                                                       std::string_view root_key,
                                                                       std::span<const std::uint8_t> local_object_id) {
  return conn.query_single_row(parent_proven_sql, {root_key, sql::blob(local_object_id)},
                               map_directory_delete_member_row, sql::Caching::uncached);
}

sql::Result<DirectoryDeleteMemberRow> read_absent_seal_delete_member(sql::Connection& conn, std::string_view root_key,
                                                                     std::span<const std::uint8_t> local_object_id,
                                                                     std::string_view operation_id,
                                                                     std::int64_t authority_generation) {
  return conn.query_single_row(absent_seal_sql,
                               {root_key, sql::blob(local_object_id), operation_id, authority_generation},
                               map_directory_delete_member_row, sql::Caching::uncached);
}

sql::Result<DirectoryDeleteMemberRow> read_echoed_seal_delete_member(sql::Connection& conn, std::string_view root_key,
                                                                     std::span<const std::uint8_t> local_object_id,
                                                                     const TerminalMemberBase& base) {
  return conn.query_single_row(echoed_seal_sql,
                               {root_key, sql::blob(local_object_id), base.source, base.deletion_sequence,
                                base.base_revision, base.base_content_version, base.base_fingerprint},
                               map_directory_delete_member_row, sql::Caching::uncached);
}

sql::Result<ObservedDeleteEchoRow> map_observed_delete_echo_row(const sql::Row& row) {
  ObservedDeleteEchoRow r;
  return sql::RowColumns(row)(r.parent_local_object_id)(r.member_facts_json)(r.membership_digest)(
             r.parent_facts_json)(r.expected_item_id)(r.authoritative_echo_revision)(r.finished_unix_ms)(
             r.authority_generation)
      .finish(std::move(r));
}

sql::Result<ObservedDeleteEchoRow> read_observed_delete_echo_row(
    sql::Connection& conn, std::string_view root_key, std::string_view item_id,
    std::optional<std::span<const std::uint8_t>> local_object_id) {
  return conn.query_single_row(
      observed_delete_echo_sql,
      {root_key, item_id, local_object_id ? sql::Param(sql::blob(*local_object_id)) : sql::Param(sql::null)},
      map_observed_delete_echo_row, sql::Caching::uncached);
}

}  // namespace velmora::core
