/*
 * Collects the SQL that SQLite runs and asks SQLite for its query plans. StatementTrace registers
 * an automatic extension that puts a trace callback on each connection opened from then on, and
 * the callback appends to the vector sink() points at, under one process-wide mutex. statements()
 * returns a copy, fit to pass to query_plans().
 */
#pragma once

#include <sqlite3.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>

namespace pemberlux::testing {

// Records every statement any SQLite connection of this process prepares,
// with its values, while it lives. One at a time.
class StatementTrace {
 public:
  StatementTrace() {
    {
      std::lock_guard guard(lock());
      sink() = &statements_;
    }
    sqlite3_auto_extension(reinterpret_cast<void (*)()>(on_connection));
  }
  ~StatementTrace() { stop(); }
  StatementTrace(const StatementTrace&) = delete;
  StatementTrace& operator=(const StatementTrace&) = delete;

  // Ends the recording; what was recorded stays.
  void stop() {
    sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(on_connection));
    std::lock_guard guard(lock());
    // Connections already open keep their callback after the extension is cancelled, so clearing
    // sink() is what ends the recording. It must happen before statements_ is destroyed, hence the
    // call in the destructor.
    if (sink() == &statements_) sink() = nullptr;
  }
  std::vector<std::string> statements() const {
    std::lock_guard guard(lock());
    return statements_;
  }

 private:
  static std::mutex& lock() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::string>*& sink() {
    static std::vector<std::string>* s = nullptr;
    return s;
  }
  static int on_statement(unsigned, void*, void* statement, void*) {
    // Bound values replace the parameters, so one query run with two ids gives two different
    // texts. The result can be null when memory runs out; sqlite3_free accepts that.
    char* sql = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(statement));
    if (sql) {
      std::lock_guard guard(lock());
      if (sink()) sink()->emplace_back(sql);
    }
    sqlite3_free(sql);
    return 0;
  }
  static int on_connection(sqlite3* db, char**, const struct sqlite3_api_routines*) {
    sqlite3_trace_v2(db, SQLITE_TRACE_STMT, on_statement, nullptr);
    return SQLITE_OK;
  }

  std::vector<std::string> statements_;
};

// The steps of each distinct statement's query plan in `db`.
inline std::map<std::string, std::vector<std::string>> query_plans(
    SQLite::Database& db, const std::vector<std::string>& statements) {
  std::map<std::string, std::vector<std::string>> plans;
  for (const auto& sql : statements) {
    if (plans.contains(sql)) continue;
    // The entry is made before any step is read, so a statement without plan steps still appears,
    // with an empty list.
    auto& steps = plans[sql];
    SQLite::Statement plan(db, "EXPLAIN QUERY PLAN " + sql);
    while (plan.executeStep()) steps.push_back(plan.getColumn("detail").getString());
  }
  return plans;
}

}  // namespace pemberlux::testing
