#pragma once

// Every store a test opens records the state moves of its operation attempts
// (attempt_move_watch.cpp); each must be one the journal's transition table
// lists. Rows a test writes itself are its starting point, not moves: batches
// of plain SQL are never recorded, and a test that seeds through single
// statements does so inside a SeedingRows scope.

#include "store/db/sql.h"

namespace velmora::test {

class SeedingRows {
 public:
  explicit SeedingRows(core::sql::Connection& conn) noexcept;
  ~SeedingRows();
  SeedingRows(const SeedingRows&) = delete;
  SeedingRows& operator=(const SeedingRows&) = delete;

 private:
  core::sql::Connection& conn_;
  long long changes_before_;
};

}  // namespace velmora::test
