# SQLite from the pinned amalgamation that scripts/setup unpacks. The system
# sqlite3.h / libsqlite3 are too old for the store and must never be picked up.
set(VELMORA_SQLITE_DIR ${CMAKE_SOURCE_DIR}/third_party/sqlite3)
if(NOT EXISTS ${VELMORA_SQLITE_DIR}/sqlite3.c OR NOT EXISTS ${VELMORA_SQLITE_DIR}/sqlite3.h)
  message(FATAL_ERROR "SQLite amalgamation missing in ${VELMORA_SQLITE_DIR}: run scripts/setup")
endif()

add_library(velmora_sqlite3 STATIC ${VELMORA_SQLITE_DIR}/sqlite3.c)
target_include_directories(velmora_sqlite3 BEFORE PUBLIC ${VELMORA_SQLITE_DIR})
target_compile_definitions(velmora_sqlite3 PRIVATE
  SQLITE_THREADSAFE=1
  SQLITE_DQS=0
  SQLITE_OMIT_LOAD_EXTENSION
  SQLITE_OMIT_DEPRECATED
  SQLITE_OMIT_SHARED_CACHE
  SQLITE_LIKE_DOESNT_MATCH_BLOBS
  SQLITE_USE_URI=1)
# The amalgamation is large; optimise it even in debug builds and keep its
# warnings out of ours.
target_compile_options(velmora_sqlite3 PRIVATE -O2 -w)
set_target_properties(velmora_sqlite3 PROPERTIES POSITION_INDEPENDENT_CODE ON)
find_package(Threads REQUIRED)
target_link_libraries(velmora_sqlite3 PUBLIC Threads::Threads ${CMAKE_DL_LIBS} m)
