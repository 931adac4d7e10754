#pragma once

#include <SQLiteCpp/SQLiteCpp.h>

#include <filesystem>
#include <string>

#include "agent/tracking/database.h"

namespace pemberlux::testing {

// A store as a newer version would leave it: the table gained a column that
// every row must fill, which this version's rows never name.
inline void make_newer_store_with_a_required_column(const std::filesystem::path& db) {
  tracking::init_db(db);
  SQLite::Database newer(db, SQLite::OPEN_READWRITE);
  std::string sql =
      newer.execAndGet("SELECT sql FROM sqlite_master WHERE name = 'session_events'").getString();
  sql.insert(sql.rfind(')'), ", device_class TEXT NOT NULL");
  newer.exec("DROP TABLE session_events");
  newer.exec(sql);
}

}  // namespace pemberlux::testing
