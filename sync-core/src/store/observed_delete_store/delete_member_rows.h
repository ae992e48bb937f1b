#pragma once

// Single-row reads of delete membership: the member of a sealed directory
// delete that names a local object (three proofs), and the latest echoed
// observed delete whose membership covered a remote item. Columns keep their
// storage class and the facts documents stay unparsed; no row is the
// no-rows failure.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "store/db/sql.h"
#include "store/db/sql_text.h"

namespace velmora::core {

// A folder delete whose parent proof holds: sealed, echoed past its expected
// revision in the seal's authority generation, and the folder's terminal
// absence recorded by the delete's own scans. Joins `member`, `seal`, the
// delete proposal `parent` and its echo `echo`.
inline constexpr sql::ConstText sealed_delete_parent_joins =
    "JOIN directory_delete_seals seal USING(root_key,proposal_id) "
    "JOIN preoperation_proposals parent USING(root_key,proposal_id) "
    "JOIN mutation_echo_expectations echo ON echo.root_key=parent.root_key AND echo.operation_id=parent.operation_id ";
inline constexpr sql::ConstText sealed_delete_parent_proof =
    "json_extract(member.facts_json,'$.version')=2 AND json_type(member.facts_json,'$.physical')='null' "
    "AND json_extract(seal.parent_facts_json,'$.parent_proof_v2')='NativeCompletionAndRootedParentAbsence' "
    "AND seal.phase='echoed' AND parent.proposal_kind='delete' AND parent.decision_state='accepted' "
    "AND parent.completion_state='completed' AND echo.expected_mutation_kind='delete' "
    "AND echo.expected_item_kind='folder' AND echo.local_object_id=parent.local_object_id "
    "AND echo.sequence=parent.sequence AND echo.authority_generation=seal.authority_generation "
    "AND echo.echo_state='echoed' AND echo.expected_revision>=0 "
    "AND echo.authoritative_echo_revision>echo.expected_revision "
    "AND EXISTS(SELECT 1 FROM local_terminal_deletion_facts parent_terminal "
    "JOIN local_terminal_absences parent_absence "
    "USING(root_key,local_object_id,deletion_sequence,preterminal_facts_digest) "
    "JOIN local_scan_dedup parent_scan ON parent_scan.root_key=parent.root_key "
    "AND parent_scan.scan_id='directory-delete-parent-absence:'||parent.proposal_id "
    "WHERE parent_terminal.root_key=parent.root_key AND parent_terminal.local_object_id=parent.local_object_id "
    "AND parent_terminal.deletion_sequence=parent.sequence "
    "AND parent_terminal.preterminal_linked_item_id=echo.expected_item_id "
    "AND parent_absence.scan_id='preoperation-delete-absence:'||parent.proposal_id)";

struct DirectoryDeleteMemberRow {
  std::string proposal_id;
  std::string member_key;
  std::string facts_json;

  friend bool operator==(const DirectoryDeleteMemberRow&, const DirectoryDeleteMemberRow&) = default;
};
sql::Result<DirectoryDeleteMemberRow> map_directory_delete_member_row(const sql::Row& row);

// The object's member (version 2, no physical facts) of a folder delete whose
// parent proof holds; the first such member.
sql::Result<DirectoryDeleteMemberRow> read_parent_proven_delete_member(sql::Connection& conn,
                                                                       std::string_view root_key,
                                                                       std::span<const std::uint8_t> local_object_id);

// The object's terminal catalog member of the delete `operation_id` whose
// seal found the folder absent under the root's active authority generation
// `authority_generation`.
sql::Result<DirectoryDeleteMemberRow> read_absent_seal_delete_member(sql::Connection& conn, std::string_view root_key,
                                                                     std::span<const std::uint8_t> local_object_id,
                                                                     std::string_view operation_id,
                                                                     std::int64_t authority_generation);

// The object's terminal catalog member of an echoed seal whose terminal
// facts name `source` at `deletion_sequence`, with the pre-terminal base
// (revision, content version above 0, fingerprint) the object's terminal
// facts also record.
struct TerminalMemberBase {
  std::string_view source;
  std::int64_t deletion_sequence = 0;
  std::int64_t base_revision = 0;
  std::int64_t base_content_version = 0;
  std::string_view base_fingerprint;
};
sql::Result<DirectoryDeleteMemberRow> read_echoed_seal_delete_member(sql::Connection& conn, std::string_view root_key,
                                                                     std::span<const std::uint8_t> local_object_id,
                                                                     const TerminalMemberBase& base);

// The observed delete that covered a remote item and echoed; when several
// did, the one whose mutation attempt finished last.
struct ObservedDeleteEchoRow {
  sql::Bytes parent_local_object_id;
  std::string member_facts_json;
  sql::Bytes membership_digest;
  std::string parent_facts_json;
  std::string expected_item_id;
  std::uint64_t authoritative_echo_revision = 0;
  std::uint64_t finished_unix_ms = 0;
  std::uint64_t authority_generation = 0;
};
sql::Result<ObservedDeleteEchoRow> map_observed_delete_echo_row(const sql::Row& row);
// With `local_object_id`, only a member whose own local delete is that
// object's, echoed.
sql::Result<ObservedDeleteEchoRow> read_observed_delete_echo_row(
    sql::Connection& conn, std::string_view root_key, std::string_view item_id,
    std::optional<std::span<const std::uint8_t>> local_object_id);

}  // namespace velmora::core
