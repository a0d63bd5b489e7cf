#pragma once

#include <sqlite3.h>

namespace tavlo {

// A connection and a statement of the notification database, each let go with its scope.
struct SqliteDatabase {
  sqlite3* handle = nullptr;
  ~SqliteDatabase() { sqlite3_close(handle); }
};

struct SqliteStatement {
  sqlite3_stmt* handle = nullptr;
  ~SqliteStatement() { sqlite3_finalize(handle); }
};

}  // namespace tavlo
