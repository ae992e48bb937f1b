#pragma once

// Journal entries of the settled file "a.txt" (support/settled_callback_rows.h)
// above its sequence, as the sequence reservation reads them.

#include <cstdint>
#include <optional>
#include <string>

#include "support/settled_callback_rows.h"

namespace velmora::test {

// The file's journal entry at `sequence`: a 'cfapi' delete of the file as it
// stands, with a delete proposal in the given states, or (no states) a scan
// observation without a proposal.
inline std::string journal_entry(std::int64_t sequence, const char* status, std::optional<const char*> completion,
                                 const char* decision = "accepted") {
  // Orders and digests only need to differ between the entries of one case.
  const std::string order = std::to_string(100 + sequence % 100000);
  const std::string digest = x(hex(32, static_cast<std::uint8_t>(sequence & 0xff)));
  const std::string seq = std::to_string(sequence);
  const std::string event = "'ev-" + seq + "'";
  const std::string placement = placement_json("a.txt", "a.txt", "root_anchor", root_dir_hex);
  std::string sql = "INSERT INTO local_observation_journal VALUES ('root-a'," + event + "," + x(object_id_hex) + "," +
                    seq + (completion ? ",'cfapi','deleted'," : ",'watcher_scan','metadata_modified',") +
                    x(file_key_hex) + ",3,100,X'0102030405060709',500,5,0,'" + placement + "'," +
                    (completion ? "NULL" : "'" + placement + "'") + ",NULL,NULL,NULL,'" + status + "',0," +
                    order + "," + digest + ");";
  if (completion)
    sql += "INSERT INTO preoperation_proposals(root_key,proposal_id,callback_correlation_hash,event_id,"
           "local_object_id,sequence,proposal_kind,source_placement,decision_state,completion_state,created_unix_ms,"
           "deadline_unix_ms) VALUES ('root-a','p-" + seq + "'," + digest +
           "," + event + "," + x(object_id_hex) + "," + seq + ",'delete','" + placement + "','" + decision + "','" +
           *completion + "',0,2000);";
  return sql;
}

}  // namespace velmora::test
