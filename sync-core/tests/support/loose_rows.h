#pragma once

// Seeding rows for a reading that looks at a few columns only: the rows go
// in with foreign keys and CHECK constraints off, so a case states just what
// the reading looks at. NOT NULL columns still need values.

#include <string>

namespace velmora::test {

inline std::string loose(const std::string& sql) {
  return "PRAGMA foreign_keys=OFF;PRAGMA ignore_check_constraints=ON;" + sql +
         "PRAGMA ignore_check_constraints=OFF;PRAGMA foreign_keys=ON;";
}

// The triggers that keep recorded facts from changing, dropped so that a
// case can rewrite a seeded fact in place.
inline constexpr const char* recorded_facts_unlocked =
    "DROP TRIGGER mutation_echo_expectations_immutable;DROP TRIGGER native_echo_ack_immutable;"
    "DROP TRIGGER stable_content_snapshots_immutable;DROP TRIGGER local_observation_journal_immutable;"
    "DROP TRIGGER operation_tasks_immutable;DROP TRIGGER local_objects_identity_immutable;";

}  // namespace velmora::test
