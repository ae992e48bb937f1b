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

}  // namespace velmora::test
