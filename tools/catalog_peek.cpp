// Another program's look at a database, for the tests: opens the file as any
// program using SQLite would, prints the number of rows of the table and
// closes it again (the last connection to close a file checkpoints its WAL
// and deletes it).
//   catalog-peek FILE TABLE
#include <sqlite3.h>

#include <iostream>
#include <string>

#include "tools/command_line.h"

int main(int argc, char** argv) {
  constexpr const char* kUsage = "usage: catalog-peek FILE TABLE\n";
  if (const auto status = quorvel::tools::answerCommandLine(
          argc, argv, "catalog-peek", kUsage, "\nPrints the number of rows of TABLE in the SQLite database FILE.\n"))
    return *status;
  if (argc != 3) {
    std::cerr << kUsage;
    return 2;
  }
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(argv[1], &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    std::cerr << (db ? sqlite3_errmsg(db) : "can't open") << "\n";
    sqlite3_close(db);
    return 1;
  }
  sqlite3_busy_timeout(db, 5000);
  const std::string sql = std::string("SELECT count(*) FROM ") + argv[2];
  sqlite3_stmt* stmt = nullptr;
  int status = 1;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW) {
    std::cout << sqlite3_column_int64(stmt, 0) << "\n";
    status = 0;
  } else {
    std::cerr << sqlite3_errmsg(db) << "\n";
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return status;
}
