#pragma once

// A notification database as the Mac's notification service keeps it, at its place under a
// home folder: the "app", "record" and "delivered" tables, with each record's texts in a
// property list. Tests add records and say which ones Notification Center still shows.

#include <plist/plist.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tavlo::testing {

class NotificationDatabase {
 public:
  struct Record {
    int64_t id = 0;
    std::string bundle = "org.example.Mail";
    std::optional<std::string> title;
    std::optional<std::string> subtitle;
    std::optional<std::string> body;
    // How long ago it was delivered.
    std::chrono::seconds age = std::chrono::minutes(1);
    // Its data as an XML property list rather than a binary one.
    bool xml = false;
    // Data to store as it stands instead of the property list of the texts.
    std::optional<std::string> rawData;
    // Still shown in Notification Center: its uuid is in the delivered list.
    bool shown = true;
    // Stored without a uuid.
    bool noUuid = false;
  };

  // A database at `home`'s place for it, with an empty delivered list.
  explicit NotificationDatabase(const std::string& home)
      : path_(home + "/Library/Group Containers/group.com.apple.usernoted/db2/db") {
    std::filesystem::create_directories(std::filesystem::path(path_).parent_path());
    EXPECT_EQ(sqlite3_open(path_.c_str(), &db_), SQLITE_OK) << path_;
    execute(
        "CREATE TABLE app (app_id INTEGER PRIMARY KEY, identifier VARCHAR);"
        "CREATE TABLE record (rec_id INTEGER PRIMARY KEY, app_id INTEGER, uuid BLOB, data BLOB,"
        " request_date REAL, delivered_date REAL, presented Bool);"
        "CREATE TABLE delivered (app_id INTEGER PRIMARY KEY, list BLOB);");
  }
  ~NotificationDatabase() { sqlite3_close(db_); }
  NotificationDatabase(const NotificationDatabase&) = delete;
  NotificationDatabase& operator=(const NotificationDatabase&) = delete;

  const std::string& path() const { return path_; }

  // Adds the records in one transaction, and the uuids of the shown ones to the delivered list.
  void add(const std::vector<Record>& records) {
    execute("BEGIN");
    for (const auto& record : records) {
      insert(record);
      if (record.shown && !record.noUuid) shown_ += uuid(record.id);
    }
    setDelivered({shown_});
    execute("COMMIT");
  }

  // Replaces the delivered table's rows with these lists (nothing: a NULL list).
  void setDelivered(const std::vector<std::optional<std::string>>& lists) {
    execute("DELETE FROM delivered");
    int64_t row = 1;
    for (const auto& list : lists) {
      sqlite3_stmt* statement = nullptr;
      sqlite3_prepare_v2(db_, "INSERT INTO delivered (app_id, list) VALUES (?, ?)", -1, &statement,
                         nullptr);
      sqlite3_bind_int64(statement, 1, row++);
      if (list) sqlite3_bind_blob(statement, 2, list->data(), int(list->size()), SQLITE_TRANSIENT);
      EXPECT_EQ(sqlite3_step(statement), SQLITE_DONE) << sqlite3_errmsg(db_);
      sqlite3_finalize(statement);
    }
  }

  void execute(const std::string& sql) {
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK)
        << (error ? error : "");
    sqlite3_free(error);
  }

  // The 16-byte uuid of the record with this id.
  static std::string uuid(int64_t id) {
    std::string bytes(16, '\x5a');
    for (int i = 0; i < 8; ++i) bytes[i] = char((uint64_t(id) >> (8 * i)) & 0xff);
    return bytes;
  }

  // The property list of a record's texts: {"req": {"titl", "subt", "body"}}.
  static std::string data(const Record& record) {
    plist_t request = plist_new_dict();
    if (record.title) plist_dict_set_item(request, "titl", plist_new_string(record.title->c_str()));
    if (record.subtitle)
      plist_dict_set_item(request, "subt", plist_new_string(record.subtitle->c_str()));
    if (record.body) plist_dict_set_item(request, "body", plist_new_string(record.body->c_str()));
    plist_t root = plist_new_dict();
    plist_dict_set_item(root, "app", plist_new_string(record.bundle.c_str()));
    plist_dict_set_item(root, "req", request);
    char* bytes = nullptr;
    uint32_t length = 0;
    std::string out;
    if (record.xml) {
      plist_to_xml(root, &bytes, &length);
      out.assign(bytes, length);
      plist_to_xml_free(bytes);
    } else {
      plist_to_bin(root, &bytes, &length);
      out.assign(bytes, length);
      plist_to_bin_free(bytes);
    }
    plist_free(root);
    return out;
  }

 private:
  void insert(const Record& record) {
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db_,
                       "INSERT OR IGNORE INTO app (identifier) SELECT ? WHERE NOT EXISTS "
                       "(SELECT 1 FROM app WHERE identifier = ?1)",
                       -1, &statement, nullptr);
    sqlite3_bind_text(statement, 1, record.bundle.c_str(), -1, SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(statement), SQLITE_DONE) << sqlite3_errmsg(db_);
    sqlite3_finalize(statement);

    sqlite3_prepare_v2(db_,
                       "INSERT INTO record (rec_id, app_id, uuid, data, delivered_date) VALUES "
                       "(?, (SELECT app_id FROM app WHERE identifier = ?), ?, ?, ?)",
                       -1, &statement, nullptr);
    sqlite3_bind_int64(statement, 1, record.id);
    sqlite3_bind_text(statement, 2, record.bundle.c_str(), -1, SQLITE_TRANSIENT);
    auto id = uuid(record.id);
    if (!record.noUuid) sqlite3_bind_blob(statement, 3, id.data(), 16, SQLITE_TRANSIENT);
    auto bytes = record.rawData ? *record.rawData : data(record);
    sqlite3_bind_blob(statement, 4, bytes.data(), int(bytes.size()), SQLITE_TRANSIENT);
    double delivered = std::chrono::duration<double>(
                           std::chrono::system_clock::now().time_since_epoch() - record.age)
                           .count() -
                       978307200;
    sqlite3_bind_double(statement, 5, delivered);
    EXPECT_EQ(sqlite3_step(statement), SQLITE_DONE) << sqlite3_errmsg(db_);
    sqlite3_finalize(statement);
  }

  std::string path_;
  sqlite3* db_ = nullptr;
  std::string shown_;
};

}  // namespace tavlo::testing
