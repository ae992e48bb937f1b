#pragma once

// A completed replacement bind obligation of item-1 (operation "op-4", echo
// revision 4) from object 0xa1 (key 0xa2, generation 1, validated at USN 1)
// to object 0xb1 (key 0xb2): tests change the columns they are about.

#include "support/schema_db.h"

namespace velmora::test {

inline const Cols bind_obligation = {
    {"root_key", "'root-a'"},        {"item_id", "'item-1'"},
    {"scope_id", "'scope-1'"},       {"file_update_operation_id", "'op-4'"},
    {"echo_revision", "4"},          {"authority_generation", "1"},
    {"old_local_object_id", blob(32, 0xa1)}, {"old_platform_key", blob(32, 0xa2)},
    {"old_identity_generation", "1"}, {"old_validated_usn", "1"},
    {"new_local_object_id", blob(32, 0xb1)}, {"new_platform_key", blob(32, 0xb2)},
    {"new_identity_generation", "1"}, {"creation_evidence", "0"},
    {"local_sequence", "1"},         {"journal_id", blob(8, 0x01)},
    {"expected_usn", "1"},           {"logical_size", "0"},
    {"fingerprint", blob(16, 0x0f)}, {"state", "'completed'"},
    {"completed_usn", "5"},
};

}  // namespace velmora::test
