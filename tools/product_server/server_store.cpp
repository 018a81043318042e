/*
 * Keeps everything the product server receives in one SQLite connection. Open creates or upgrades
 * the tables and stamps the schema version. Each public reader and writer then takes the mutex,
 * directly or through a helper, prepares a Statement, binds values and steps it. Writers return
 * the new row id, or 0 or false with the reason left in last_error_ by NoteError. Readers return
 * rows in id order, or an empty result or nullopt when the store is not open or a statement cannot
 * be prepared, so Open must succeed before anything is kept. Header lists are stored as JSON text
 * through HeadersToJson and HeadersFromJson.
 */
#include "product_server/server_store.h"

#include <cjson/cJSON.h>
#include <httplib.h>
#include <sqlite3.h>
#include <strings.h>

#include "product_server/json_value.h"

namespace oru::product_server {
namespace {

constexpr int kSchemaVersion = 3;

// Every statement uses IF NOT EXISTS, so running the whole script on each Open is a no-op for
// tables that already exist; an existing older requests table is therefore not altered here, which
// is why Open adds body_size separately. The NOCASE collation on offer_applies.email makes the
// UNIQUE key compare e-mails without ASCII case.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS requests (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  time_ms INTEGER NOT NULL,
  endpoint TEXT NOT NULL,
  method TEXT NOT NULL,
  path TEXT NOT NULL,
  query TEXT NOT NULL,
  headers TEXT NOT NULL,
  body BLOB NOT NULL,
  remote_address TEXT NOT NULL,
  remote_port INTEGER NOT NULL,
  local_address TEXT NOT NULL,
  status INTEGER NOT NULL,
  fault TEXT NOT NULL,
  body_size INTEGER NOT NULL DEFAULT 0);
CREATE INDEX IF NOT EXISTS requests_by_endpoint ON requests(endpoint);
CREATE TABLE IF NOT EXISTS track_reports (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  time INTEGER NOT NULL,
  client_sign TEXT NOT NULL,
  report TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS events (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  time_ms INTEGER NOT NULL,
  distinct_id TEXT NOT NULL,
  event TEXT NOT NULL,
  type TEXT NOT NULL,
  record TEXT NOT NULL,
  remote_address TEXT NOT NULL);
CREATE INDEX IF NOT EXISTS events_by_name ON events(event);
CREATE TABLE IF NOT EXISTS uploads (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  time_ms INTEGER NOT NULL,
  kind TEXT NOT NULL,
  file_name TEXT NOT NULL,
  size INTEGER NOT NULL,
  content BLOB NOT NULL,
  prod_id TEXT NOT NULL,
  prod_ver TEXT NOT NULL,
  client_sn TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS log_reports (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  time_ms INTEGER NOT NULL,
  body TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS whitelist (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  time_ms INTEGER NOT NULL,
  client_sign TEXT NOT NULL,
  pid INTEGER NOT NULL,
  version TEXT NOT NULL,
  body TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS tickets (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  time_ms INTEGER NOT NULL,
  body TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS offer_applies (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  time_ms INTEGER NOT NULL,
  offer_id TEXT NOT NULL,
  email TEXT NOT NULL COLLATE NOCASE,
  UNIQUE (offer_id, email));
)sql";

// The order matters twice: AddUpload binds these to columns 6 to 8 (prod_id, prod_ver, client_sn),
// and ReadUploadRow reads columns 5 to 7 back under the same names.
constexpr const char* kIdentityHeaders[] = {"X-Prod-Id", "X-Prod-Ver", "X-Client-Sn"};

// A prepared statement, finalised with the object.
class Statement {
 public:
  // A failed prepare leaves stmt_ null, which ok() reports; callers check it before binding or
  // stepping.
  Statement(sqlite3* db, const char* sql) { sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr); }
  // sqlite3_finalize accepts a null statement, so a failed prepare needs no special case here.
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool ok() const { return stmt_ != nullptr; }
  sqlite3_stmt* get() const { return stmt_; }

  void Text(int index, const std::string& value) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes at bind time, so the bound string may go away
    // before the step; the explicit size keeps embedded NUL bytes.
    sqlite3_bind_text(stmt_, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
  }
  void Blob(int index, const std::string& value) {
    sqlite3_bind_blob(stmt_, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
  }
  void Int(int index, int64_t value) { sqlite3_bind_int64(stmt_, index, value); }

  std::string ColumnText(int column) const {
    // Reads text columns as blobs so bytes after an embedded NUL survive; a SQL NULL or an empty
    // value both give an empty string.
    const void* data = sqlite3_column_blob(stmt_, column);
    int size = sqlite3_column_bytes(stmt_, column);
    return data == nullptr ? std::string() : std::string(static_cast<const char*>(data), static_cast<size_t>(size));
  }
  int64_t ColumnInt(int column) const { return sqlite3_column_int64(stmt_, column); }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

// Example: a time point 1.5 s after the epoch gives 1500; anything below a millisecond is dropped.
int64_t UnixMillis(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// Column indexes follow the SELECT list in Requests exactly; adding a column there means shifting
// these numbers.
RequestRecord ReadRequestRow(const Statement& s) {
  RequestRecord r;
  r.id = s.ColumnInt(0);
  // Rebuilds the time point from the stored milliseconds, so a record read back has lost any
  // sub-millisecond part of the time it was stored with.
  r.time = std::chrono::system_clock::time_point(std::chrono::milliseconds(s.ColumnInt(1)));
  r.endpoint = s.ColumnText(2);
  r.method = s.ColumnText(3);
  r.path = s.ColumnText(4);
  r.query = s.ColumnText(5);
  r.headers = HeadersFromJson(s.ColumnText(6));
  r.body = s.ColumnText(7);
  r.remote_address = s.ColumnText(8);
  r.remote_port = static_cast<int>(s.ColumnInt(9));
  r.local_address = s.ColumnText(10);
  r.status = static_cast<int>(s.ColumnInt(11));
  r.fault = s.ColumnText(12);
  r.body_size = s.ColumnInt(13);
  return r;
}

// Expects the column order of the SELECT in SelectUploads; the size column is not read back
// because content.size() already gives it.
StoredUpload ReadUploadRow(const Statement& s) {
  StoredUpload u;
  u.id = s.ColumnInt(0);
  u.time_ms = s.ColumnInt(1);
  u.kind = s.ColumnText(2);
  u.file_name = s.ColumnText(3);
  u.content = s.ColumnText(4);
  // Always yields all three identity headers, with an empty value when the column was empty.
  for (int i = 0; i < 3; ++i) u.headers.emplace_back(kIdentityHeaders[i], s.ColumnText(5 + i));
  return u;
}

}  // namespace

std::string StoredUpload::Header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    // Comparing the lengths first means strncasecmp over name.size() bytes is a full
    // case-insensitive equality test; the first match wins, and a missing header and an empty
    // value both give "".
    if (key.size() == name.size() && strncasecmp(key.data(), name.data(), name.size()) == 0) return value;
  }
  return {};
}

std::string RequestRecord::Header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (key.size() == name.size() && strncasecmp(key.data(), name.data(), name.size()) == 0) return value;
  }
  return {};
}

// Parses the whole query string again on every call; nothing is cached.
std::string RequestRecord::Param(const std::string& name) const {
  httplib::Params params;
  httplib::detail::parse_query_text(query, params);
  auto it = params.find(name);
  return it == params.end() ? std::string() : it->second;
}

// Example: {("Host","a"),("X-Prod-Id","7")} becomes a JSON array of two two-element string arrays,
// keeping arrival order and duplicates.
std::string HeadersToJson(const HeaderLines& headers) {
  Json list = Json::Array();
  for (const auto& [name, value] : headers) list.Push(std::move(Json::Array().Push(Json::String(name)).Push(Json::String(value))));
  return list.Print();
}

// Text that does not parse, or is not an array, gives an empty list; a pair whose first two
// members are not both strings is skipped, so one bad entry does not lose the rest.
HeaderLines HeadersFromJson(const std::string& text) {
  HeaderLines out;
  std::optional<Json> doc = Json::Parse(text, nullptr);
  if (!doc || !cJSON_IsArray(doc->node())) return out;
  for (const cJSON* pair = doc->node()->child; pair != nullptr; pair = pair->next) {
    const cJSON* name = cJSON_GetArrayItem(pair, 0);
    const cJSON* value = cJSON_GetArrayItem(pair, 1);
    if (cJSON_IsString(name) && cJSON_IsString(value)) out.emplace_back(name->valuestring, value->valuestring);
  }
  return out;
}

ServerStore::~ServerStore() { Close(); }

// sqlite3_exec allocates message with SQLite's allocator, hence sqlite3_free; when it gives none,
// the connection's last error text is used. Runs every statement in sql, stopping at the first
// failure.
bool ServerStore::Execute(const char* sql, std::string* error) {
  char* message = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) == SQLITE_OK) return true;
  if (error != nullptr) *error = message != nullptr ? message : sqlite3_errmsg(db_);
  sqlite3_free(message);
  return false;
}

// Calling Open on an open store closes the old connection first, so it can switch files. FULLMUTEX
// serialises the connection inside SQLite as well as under mutex_.
bool ServerStore::Open(const std::string& path, std::string* error) {
  std::lock_guard lock(mutex_);
  if (db_ != nullptr) {
    sqlite3_close(db_);
    db_ = nullptr;
  }
  std::string reason;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;
  if (sqlite3_open_v2(path.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
    // sqlite3_open_v2 usually returns a handle even on failure, carrying the message; it is null
    // only when SQLite could not allocate one. The shared exit below closes it in either case.
    reason = db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory";
  } else {
    // Another program (the sqlite3 shell) may hold the file for a moment.
    sqlite3_busy_timeout(db_, 2000);
    // WAL lets another reader, such as the sqlite3 shell, read the file while the server writes.
    if (Execute("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;", &reason) && Execute(kSchema, &reason)) {
      Statement version(db_, "PRAGMA user_version");
      // A failed prepare or step gives -1, which falls into the upgrade branch. Example: a new
      // file reports 0, the ALTER fails because the column already exists, its error is ignored,
      // and user_version becomes 3; a file from an older server that reports 2 gets body_size
      // added.
      int64_t found = version.ok() && sqlite3_step(version.get()) == SQLITE_ROW ? version.ColumnInt(0) : -1;
      if (found > kSchemaVersion) {
        reason = "written by a newer server (schema " + std::to_string(found) + ")";
      } else if (found < kSchemaVersion) {
        // Version 3 added requests.body_size (a new file has it: the ALTER fails).
        if (found < 3) Execute("ALTER TABLE requests ADD COLUMN body_size INTEGER NOT NULL DEFAULT 0", nullptr);
        // A failure here fills reason, which the check below turns into a failed Open.
        Execute(("PRAGMA user_version=" + std::to_string(kSchemaVersion)).c_str(), &reason);
      }
      if (reason.empty()) return true;
    }
  }
  // Every failure path ends here, closing the handle so db_ is null again and later calls see a
  // closed store.
  if (error != nullptr) *error = "cannot open store " + path + ": " + reason;
  sqlite3_close(db_);
  db_ = nullptr;
  return false;
}

void ServerStore::Close() {
  std::lock_guard lock(mutex_);
  if (db_ != nullptr) sqlite3_close(db_);
  db_ = nullptr;
}

bool ServerStore::is_open() const {
  std::lock_guard lock(mutex_);
  return db_ != nullptr;
}

// Called with mutex_ held; sqlite3_errmsg describes the last failing call on this connection, so
// it must run right after that call. It is const and writes a mutable field so that const readers
// could use it too.
void ServerStore::NoteError(const std::string& what) const {
  last_error_ = what + ": " + (db_ != nullptr ? sqlite3_errmsg(db_) : "store not open");
}

// The row id comes from sqlite3_last_insert_rowid, read under the same lock as the insert, so a
// concurrent insert cannot replace it.
int64_t ServerStore::AddRequest(const RequestRecord& r) {
  std::lock_guard lock(mutex_);
  if (db_ == nullptr) return 0;
  Statement s(db_,
              "INSERT INTO requests (time_ms, endpoint, method, path, query, headers, body, remote_address, "
              "remote_port, local_address, status, fault, body_size) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?)");
  if (!s.ok()) {
    NoteError("cannot store a request");
    return 0;
  }
  s.Int(1, UnixMillis(r.time));
  s.Text(2, r.endpoint);
  s.Text(3, r.method);
  s.Text(4, r.path);
  s.Text(5, r.query);
  s.Text(6, HeadersToJson(r.headers));
  s.Blob(7, r.body);
  s.Text(8, r.remote_address);
  s.Int(9, r.remote_port);
  s.Text(10, r.local_address);
  s.Int(11, r.status);
  s.Text(12, r.fault);
  s.Int(13, r.body_size);
  if (sqlite3_step(s.get()) != SQLITE_DONE) {
    NoteError("cannot store a request");
    return 0;
  }
  return sqlite3_last_insert_rowid(db_);
}

// Unlike the other tables, track_reports.time holds Unix seconds, as given by the caller.
int64_t ServerStore::AddTrackReport(int64_t unix_seconds, const std::string& client_sign, const std::string& body) {
  std::lock_guard lock(mutex_);
  if (db_ == nullptr) return 0;
  Statement s(db_, "INSERT INTO track_reports (time, client_sign, report) VALUES (?,?,?)");
  if (!s.ok()) {
    NoteError("cannot store a tracking report");
    return 0;
  }
  s.Int(1, unix_seconds);
  s.Text(2, client_sign);
  s.Text(3, body);
  if (sqlite3_step(s.get()) != SQLITE_DONE) {
    NoteError("cannot store a tracking report");
    return 0;
  }
  return sqlite3_last_insert_rowid(db_);
}

// One prepared statement is reused: sqlite3_reset after each step lets it run again, and all six
// parameters are rebound for every event. On a failed step it returns at once, leaving the
// rollback to AddEvents.
bool ServerStore::InsertEventsLocked(const std::vector<AnalyticsEvent>& events) {
  Statement s(db_,
              "INSERT INTO events (time_ms, distinct_id, event, type, record, remote_address) VALUES (?,?,?,?,?,?)");
  if (!s.ok()) return false;
  for (const AnalyticsEvent& e : events) {
    s.Int(1, e.time_ms);
    s.Text(2, e.distinct_id);
    s.Text(3, e.event);
    s.Text(4, e.type);
    s.Text(5, e.record);
    s.Text(6, e.remote_address);
    if (sqlite3_step(s.get()) != SQLITE_DONE) return false;
    sqlite3_reset(s.get());
  }
  return true;
}

// BEGIN IMMEDIATE takes the write lock up front, so a busy file fails here, before any row is
// written. An empty batch still begins and commits, and returns true.
bool ServerStore::AddEvents(const std::vector<AnalyticsEvent>& events) {
  std::lock_guard lock(mutex_);
  if (db_ == nullptr) {
    NoteError("cannot store events");
    return false;
  }
  std::string reason;
  if (!Execute("BEGIN IMMEDIATE", &reason)) {
    last_error_ = "cannot store events: " + reason;
    return false;
  }
  // NoteError runs before ROLLBACK so that last_error_ carries the insert's error rather than the
  // rollback's.
  if (!InsertEventsLocked(events)) {
    NoteError("cannot store events");
    Execute("ROLLBACK", nullptr);
    return false;
  }
  // A failed COMMIT leaves the transaction open, so ROLLBACK ends it and the next batch can begin.
  if (!Execute("COMMIT", &reason)) {
    last_error_ = "cannot store events: " + reason;
    Execute("ROLLBACK", nullptr);
    return false;
  }
  return true;
}

std::vector<AnalyticsEvent> ServerStore::Events(const std::string& event_name) const {
  std::lock_guard lock(mutex_);
  std::vector<AnalyticsEvent> out;
  if (db_ == nullptr) return out;
  Statement s(db_,
              "SELECT id, time_ms, distinct_id, event, type, record, remote_address FROM events "
              "WHERE ?1 = '' OR event = ?1 ORDER BY id");
  if (!s.ok()) return out;
  s.Text(1, event_name);
  while (sqlite3_step(s.get()) == SQLITE_ROW) {
    // The braced list follows the field order of AnalyticsEvent (id, time_ms, distinct_id, event,
    // type, record, remote_address), which matches the SELECT list.
    out.push_back(AnalyticsEvent{s.ColumnInt(0), s.ColumnInt(1), s.ColumnText(2), s.ColumnText(3),
                                 s.ColumnText(4), s.ColumnText(5), s.ColumnText(6)});
  }
  return out;
}

std::vector<RequestRecord> ServerStore::Requests(const std::string& endpoint) const {
  std::lock_guard lock(mutex_);
  std::vector<RequestRecord> out;
  if (db_ == nullptr) return out;
  Statement s(db_,
              "SELECT id, time_ms, endpoint, method, path, query, headers, body, remote_address, remote_port, "
              "local_address, status, fault, body_size FROM requests WHERE ?1 = '' OR endpoint = ?1 ORDER BY id");
  if (!s.ok()) return out;
  s.Text(1, endpoint);
  while (sqlite3_step(s.get()) == SQLITE_ROW) out.push_back(ReadRequestRow(s));
  return out;
}

std::vector<TrackReport> ServerStore::TrackReports() const {
  std::lock_guard lock(mutex_);
  std::vector<TrackReport> out;
  if (db_ == nullptr) return out;
  Statement s(db_, "SELECT id, time, client_sign, report FROM track_reports ORDER BY id");
  if (!s.ok()) return out;
  while (sqlite3_step(s.get()) == SQLITE_ROW) {
    out.push_back(TrackReport{s.ColumnInt(0), s.ColumnInt(1), s.ColumnText(2), s.ColumnText(3)});
  }
  return out;
}

int64_t ServerStore::AddUpload(int64_t time_ms, const StoredUpload& upload) {
  std::lock_guard lock(mutex_);
  if (db_ == nullptr) return 0;
  Statement s(db_,
              "INSERT INTO uploads (time_ms, kind, file_name, size, content, prod_id, prod_ver, client_sn) "
              "VALUES (?,?,?,?,?,?,?,?)");
  if (!s.ok()) {
    NoteError("cannot store an upload");
    return 0;
  }
  s.Int(1, time_ms);
  s.Text(2, upload.kind);
  s.Text(3, upload.file_name);
  // The size column is computed from the bytes themselves, so it always equals the stored content
  // length; the size field of the argument, if any, is not consulted.
  s.Int(4, static_cast<int64_t>(upload.content.size()));
  s.Blob(5, upload.content);
  // A header missing from upload.headers binds an empty string, which satisfies the NOT NULL
  // columns.
  for (int i = 0; i < 3; ++i) s.Text(6 + i, upload.Header(kIdentityHeaders[i]));
  if (sqlite3_step(s.get()) != SQLITE_DONE) {
    NoteError("cannot store an upload");
    return 0;
  }
  return sqlite3_last_insert_rowid(db_);
}

// where is pasted into the SQL text; the callers in this file pass fixed clauses that use ?1 (the
// id) or ?2 (the kind), and both values are bound every time.
std::vector<StoredUpload> ServerStore::SelectUploads(const char* where, int64_t id, const std::string& kind) const {
  std::lock_guard lock(mutex_);
  std::vector<StoredUpload> out;
  if (db_ == nullptr) return out;
  std::string sql =
      std::string("SELECT id, time_ms, kind, file_name, content, prod_id, prod_ver, client_sn FROM uploads WHERE ") +
      where + " ORDER BY id";
  Statement s(db_, sql.c_str());
  if (!s.ok()) return out;
  // Binding a number the clause does not use is harmless.
  s.Int(1, id);
  s.Text(2, kind);
  while (sqlite3_step(s.get()) == SQLITE_ROW) out.push_back(ReadUploadRow(s));
  return out;
}

std::optional<StoredUpload> ServerStore::Upload(int64_t id) const {
  // id is the primary key, so at most one row comes back.
  std::vector<StoredUpload> found = SelectUploads("id = ?1", id, "");
  if (found.empty()) return std::nullopt;
  return std::move(found.front());
}

std::optional<std::string> ServerStore::UploadKind(int64_t id) const {
  std::lock_guard lock(mutex_);
  if (db_ == nullptr) return std::nullopt;
  // Reads only the kind column, so the content blob is not loaded just to learn the kind.
  Statement s(db_, "SELECT kind FROM uploads WHERE id = ?");
  if (!s.ok()) return std::nullopt;
  s.Int(1, id);
  if (sqlite3_step(s.get()) != SQLITE_ROW) return std::nullopt;
  return s.ColumnText(0);
}

std::vector<StoredUpload> ServerStore::Uploads(const std::string& kind) const {
  // The id 0 passed here is bound but unused by this clause; an empty kind matches every upload.
  return SelectUploads("?2 = '' OR kind = ?2", 0, kind);
}

// table is pasted into the SQL text; the callers here pass "log_reports" or "tickets", both of
// which have time_ms and body columns.
int64_t ServerStore::AddBody(const char* table, int64_t time_ms, const std::string& body) {
  std::lock_guard lock(mutex_);
  if (db_ == nullptr) return 0;
  Statement s(db_, (std::string("INSERT INTO ") + table + " (time_ms, body) VALUES (?,?)").c_str());
  if (!s.ok()) {
    NoteError(std::string("cannot store into ") + table);
    return 0;
  }
  s.Int(1, time_ms);
  s.Text(2, body);
  if (sqlite3_step(s.get()) != SQLITE_DONE) {
    NoteError(std::string("cannot store into ") + table);
    return 0;
  }
  return sqlite3_last_insert_rowid(db_);
}

std::vector<StoredBody> ServerStore::Bodies(const char* table) const {
  std::lock_guard lock(mutex_);
  std::vector<StoredBody> out;
  if (db_ == nullptr) return out;
  Statement s(db_, (std::string("SELECT id, time_ms, body FROM ") + table + " ORDER BY id").c_str());
  if (!s.ok()) return out;
  while (sqlite3_step(s.get()) == SQLITE_ROW) out.push_back(StoredBody{s.ColumnInt(0), s.ColumnInt(1), s.ColumnText(2)});
  return out;
}

int64_t ServerStore::AddLogReport(int64_t time_ms, const std::string& body) { return AddBody("log_reports", time_ms, body); }
int64_t ServerStore::AddTicket(int64_t time_ms, const std::string& body) { return AddBody("tickets", time_ms, body); }
std::vector<StoredBody> ServerStore::LogReports() const { return Bodies("log_reports"); }
std::vector<StoredBody> ServerStore::Tickets() const { return Bodies("tickets"); }

int64_t ServerStore::AddWhitelist(const WhitelistEntry& e) {
  std::lock_guard lock(mutex_);
  if (db_ == nullptr) return 0;
  Statement s(db_, "INSERT INTO whitelist (time_ms, client_sign, pid, version, body) VALUES (?,?,?,?,?)");
  if (!s.ok()) {
    NoteError("cannot store a whitelist entry");
    return 0;
  }
  s.Int(1, e.time_ms);
  s.Text(2, e.client_sign);
  s.Int(3, e.pid);
  s.Text(4, e.version);
  s.Text(5, e.body);
  if (sqlite3_step(s.get()) != SQLITE_DONE) {
    NoteError("cannot store a whitelist entry");
    return 0;
  }
  return sqlite3_last_insert_rowid(db_);
}

std::vector<WhitelistEntry> ServerStore::Whitelist() const {
  std::lock_guard lock(mutex_);
  std::vector<WhitelistEntry> out;
  if (db_ == nullptr) return out;
  Statement s(db_, "SELECT id, time_ms, client_sign, pid, version, body FROM whitelist ORDER BY id");
  if (!s.ok()) return out;
  while (sqlite3_step(s.get()) == SQLITE_ROW) {
    // The braced list follows WhitelistEntry's field order, matching the SELECT list column by
    // column.
    out.push_back(WhitelistEntry{s.ColumnInt(0), s.ColumnInt(1), s.ColumnText(2), s.ColumnInt(3), s.ColumnText(4),
                                 s.ColumnText(5)});
  }
  return out;
}

ApplyResult ServerStore::AddOfferApply(int64_t time_ms, const std::string& offer_id, const std::string& email) {
  std::lock_guard lock(mutex_);
  if (db_ == nullptr) return ApplyResult::kFailed;
  // The unique key decides, so two applications racing cannot both pass.
  Statement s(db_, "INSERT OR IGNORE INTO offer_applies (time_ms, offer_id, email) VALUES (?,?,?)");
  if (!s.ok()) {
    NoteError("cannot store an offer application");
    return ApplyResult::kFailed;
  }
  s.Int(1, time_ms);
  s.Text(2, offer_id);
  s.Text(3, email);
  if (sqlite3_step(s.get()) != SQLITE_DONE) {
    NoteError("cannot store an offer application");
    return ApplyResult::kFailed;
  }
  // sqlite3_changes counts rows changed by the last statement on this connection, which is this
  // insert since the lock is still held.
  return sqlite3_changes(db_) == 0 ? ApplyResult::kAlreadyApplied : ApplyResult::kStored;
}

std::vector<OfferApply> ServerStore::OfferApplies() const {
  std::lock_guard lock(mutex_);
  std::vector<OfferApply> out;
  if (db_ == nullptr) return out;
  Statement s(db_, "SELECT id, time_ms, offer_id, email FROM offer_applies ORDER BY id");
  if (!s.ok()) return out;
  while (sqlite3_step(s.get()) == SQLITE_ROW) {
    out.push_back(OfferApply{s.ColumnInt(0), s.ColumnInt(1), s.ColumnText(2), s.ColumnText(3)});
  }
  return out;
}

// Returns a copy taken under the lock, so it stays consistent while other threads record new
// errors.
std::string ServerStore::last_error() const {
  std::lock_guard lock(mutex_);
  return last_error_;
}

}  // namespace oru::product_server
