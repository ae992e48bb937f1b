#include "store/db/history_floors.h"

namespace velmora::core {

HistoryFloors& history_floors(StateStore& store) {
  auto& floors = store.memo().history_floors;
  if (!floors) floors = std::make_shared<HistoryFloors>();
  return *floors;
}

}  // namespace velmora::core
