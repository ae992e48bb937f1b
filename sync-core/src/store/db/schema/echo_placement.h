#pragma once

// The column check shared by every column that holds an EchoPlacement
// document. It is a macro, not a constant, so that each table statement stays
// a single literal built at compile time; it expands to a complete column
// CHECK clause for the column named by its argument.
//
// Traps it avoids:
// - A CHECK whose expression is NULL passes, and json_extract/json_type of a
//   missing member are NULL, so the member rules are wrapped in
//   COALESCE(..., 0): a missing member fails.
// - Inside an expression SQLite evaluates both sides of AND, and the json
//   functions raise on malformed text; the CASE on json_valid keeps malformed
//   text away from them so it fails the check instead of raising.
// - Removing the known members (and the known members of stable_parent) must
//   leave exactly {"stable_parent":{}}: that proves there is no other member,
//   no duplicated member (json_remove drops only the first) and that
//   stable_parent is an object.
// A NULL column passes; NOT NULL placement columns refuse it on their own.
#define VELMORA_ECHO_PLACEMENT_CHECK(col)                                                                     \
  "CHECK (" #col " IS NULL OR CASE WHEN length(CAST(" #col " AS BLOB)) BETWEEN 2 AND 65536 AND json_valid(" #col \
  ") THEN COALESCE((\n"                                                                                     \
  "    json_type(" #col ") = 'object'\n"                                                                    \
  "    AND json(" #col ") = " #col "\n"                                                                     \
  "    AND json_type(" #col ", '$.version') = 'integer' AND json_extract(" #col ", '$.version') = 1\n"      \
  "    AND json_remove(" #col ", '$.version', '$.component', '$.collision_key', '$.stable_parent.creation_100ns', " \
  "'$.stable_parent.kind', '$.stable_parent.platform_key') = '{\"stable_parent\":{}}'\n"                   \
  "    AND json_type(" #col ", '$.stable_parent.kind') = 'text'\n"                                          \
  "    AND json_extract(" #col ", '$.stable_parent.kind') IN ('root_anchor', 'platform_directory')\n"       \
  "    AND json_type(" #col ", '$.stable_parent.platform_key') = 'text'\n"                                  \
  "    AND length(CAST(json_extract(" #col ", '$.stable_parent.platform_key') AS BLOB)) = 64\n"             \
  "    AND json_type(" #col ", '$.stable_parent.creation_100ns') = 'integer'\n"                             \
  "    AND json_extract(" #col ", '$.stable_parent.creation_100ns') >= 0\n"                                 \
  "    AND json_type(" #col ", '$.component') = 'text'\n"                                                   \
  "    AND length(CAST(json_extract(" #col ", '$.component') AS BLOB)) BETWEEN 1 AND 1024\n"                \
  "    AND instr(json_extract(" #col ", '$.component'), '/') = 0\n"                                         \
  "    AND instr(json_extract(" #col ", '$.component'), '\\') = 0\n"                                        \
  "    AND json_type(" #col ", '$.collision_key') = 'text'\n"                                               \
  "    AND length(CAST(json_extract(" #col ", '$.collision_key') AS BLOB)) BETWEEN 1 AND 1024\n"            \
  "  ), 0) ELSE 0 END)"
