#pragma once

// The proof that a local object's creation came back from the service as
// the tree item it is now linked to: the object, its item's runtime state,
// the tree row and the root's authority agree, the name is reserved for the
// item under its parent and (when asked) the sealed copy of the file is the
// content the service confirmed. Columns keep their storage class; no row is
// the no-rows failure, which the caller reads as "not proven".

#include <cstdint>
#include <span>
#include <string_view>

#include "store/db/sql.h"

namespace velmora::core {

struct EchoConfirmationPair {
  std::int64_t local_change_sequence = 0;
  std::int64_t observed_usn = 0;

  friend bool operator==(const EchoConfirmationPair&, const EchoConfirmationPair&) = default;
};

struct EchoConfirmationQuery {
  std::string_view root_key;
  std::span<const std::uint8_t> local_object_id;
  std::span<const std::uint8_t> platform_key;
  std::int64_t platform_identity_generation = 0;
  std::string_view object_kind;  // "file" or "folder"
  std::string_view item_id;
  std::int64_t tree_revision = 0;  // also the revision the create was echoed at
  std::int64_t runtime_identity_generation = 0;
  std::int64_t authority_generation = 0;
  std::string_view dependent_operation_id;  // the operation that waits for the create
  std::int64_t sequence = 0;                // the created state's journal sequence
  std::string_view component;
  std::string_view collision_key;
  std::span<const std::uint8_t> stable_parent_platform_key;
  bool check_snapshot = false;  // a file: its sealed copy must be the confirmed content
  std::int64_t snapshot_size = 0;
  std::int64_t snapshot_usn = 0;
  std::string_view checksum;  // hex MD5, or the service's multipart checksum
  // The caller proved the create itself: no echoed create is required, and
  // the snapshot's own MD5 is compared.
  bool create_proven = false;
};

sql::Result<EchoConfirmationPair> map_echo_confirmation_pair(const sql::Row& row);
sql::Result<EchoConfirmationPair> read_echo_confirmation_pair(sql::Connection& conn, const EchoConfirmationQuery& q);

// The statement text, for the callers that check its shape.
std::string_view echo_confirmation_statement() noexcept;

}  // namespace velmora::core
