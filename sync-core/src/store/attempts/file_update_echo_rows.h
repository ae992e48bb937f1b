#pragma once

// The rows an upload's pre-send check reads about its own echo: the content
// base the update replaces, and the object and task behind the echo when the
// file moved on. Each is one statement's row; words and documents stay as
// stored for the caller. No row is the no-rows failure.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "store/db/sql.h"

namespace velmora::core {

// A "file_update" echo with the base content of its object and of its item's
// runtime state. An object without a base fails the read at column 6 or 7.
struct FileUpdateEchoBaseRow {
  sql::Bytes client_mutation_id;
  std::optional<std::string> expected_item_id;
  std::optional<std::string> expected_parent_item_id;
  std::optional<std::int64_t> expected_revision;
  std::optional<std::string> expected_fingerprint;
  std::optional<std::int64_t> expected_size;
  std::string base_fingerprint;
  std::int64_t base_content_size = 0;
  std::optional<std::int64_t> base_content_version;
};
sql::Result<FileUpdateEchoBaseRow> map_file_update_echo_base_row(const sql::Row& row);
sql::Result<FileUpdateEchoBaseRow> read_file_update_echo_base_row(sql::Connection& conn, std::string_view root_key,
                                                                  std::string_view operation_id);

// A "file_update" echo's object and sequence, the upload task's intent and
// stored document, and how far the object has been observed since.
struct FileUpdateEchoTaskFacts {
  sql::Bytes local_object_id;
  std::int64_t sequence = 0;
  std::optional<std::string> expected_item_id;
  std::string intent;
  std::string payload;
  std::int64_t local_change_sequence = 0;

  friend bool operator==(const FileUpdateEchoTaskFacts&, const FileUpdateEchoTaskFacts&) = default;
};
sql::Result<FileUpdateEchoTaskFacts> read_file_update_echo_task_facts(sql::Connection& conn,
                                                                      std::string_view root_key,
                                                                      std::string_view operation_id);

}  // namespace velmora::core
