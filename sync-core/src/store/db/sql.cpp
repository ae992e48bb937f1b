#include "store/db/sql.h"

#include <sqlite3.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <list>

#include "model/invariant.h"
#include "store/db/store_test_observer.h"
#include "store/db/transaction_test_hooks.h"

namespace velmora::core::sql {

std::string_view word(StorageClass c) noexcept {
  switch (c) {
    case StorageClass::integer: return "integer";
    case StorageClass::real: return "real";
    case StorageClass::text: return "text";
    case StorageClass::blob: return "blob";
    case StorageClass::null: return "null";
  }
  return "unknown";
}

std::string_view word(DatabaseErrorKind k) noexcept {
  switch (k) {
    case DatabaseErrorKind::sqlite_failure: return "sqlite_failure";
    case DatabaseErrorKind::sql_input_error: return "sql_input_error";
    case DatabaseErrorKind::invalid_parameter_count: return "invalid_parameter_count";
    case DatabaseErrorKind::parameter_conversion_failure: return "parameter_conversion_failure";
    case DatabaseErrorKind::query_returned_no_rows: return "query_returned_no_rows";
    case DatabaseErrorKind::execute_returned_results: return "execute_returned_results";
    case DatabaseErrorKind::invalid_column_index: return "invalid_column_index";
    case DatabaseErrorKind::invalid_column_type: return "invalid_column_type";
    case DatabaseErrorKind::integral_value_out_of_range: return "integral_value_out_of_range";
    case DatabaseErrorKind::value_conversion_failure: return "value_conversion_failure";
    case DatabaseErrorKind::invalid_query: return "invalid_query";
  }
  return "unknown";
}

std::string DatabaseError::describe() const {
  std::string out(word(kind));
  if (kind == DatabaseErrorKind::sqlite_failure) out += " (" + std::to_string(code) + ")";
  if (column >= 0) out += " column " + std::to_string(column);
  if (!message.empty()) out += ": " + message;
  return out;
}

namespace {

constexpr std::size_t too_big_limit = 2147483647u;

DatabaseError too_big() {
  DatabaseError e;
  e.kind = DatabaseErrorKind::sqlite_failure;
  e.code = SQLITE_TOOBIG;
  e.message = sqlite3_errstr(SQLITE_TOOBIG);
  return e;
}

DatabaseError simple(DatabaseErrorKind kind) {
  DatabaseError e;
  e.kind = kind;
  return e;
}

bool valid_utf8(const unsigned char* s, std::size_t n) {
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    std::uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1Fu;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0Fu;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07u;
    } else {
      return false;
    }
    if (i + len > n) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (s[i + k] & 0x3Fu);
    }
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000)) return false;
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

StorageClass class_of(int type) {
  switch (type) {
    case SQLITE_INTEGER: return StorageClass::integer;
    case SQLITE_FLOAT: return StorageClass::real;
    case SQLITE_TEXT: return StorageClass::text;
    case SQLITE_BLOB: return StorageClass::blob;
    default: return StorageClass::null;
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Row

int Row::column_count() const noexcept { return sqlite3_column_count(stmt_); }

Result<StorageClass> Row::storage_class(int column) const {
  if (column < 0 || column >= column_count()) {
    auto e = simple(DatabaseErrorKind::invalid_column_index);
    e.column = column;
    return std::unexpected(std::move(e));
  }
  return class_of(sqlite3_column_type(stmt_, column));
}

namespace {

DatabaseError wrong_type(sqlite3_stmt* stmt, int column, StorageClass found) {
  auto e = simple(DatabaseErrorKind::invalid_column_type);
  e.column = column;
  const char* name = sqlite3_column_name(stmt, column);
  e.column_name = name ? name : "";
  e.found = found;
  return e;
}

}  // namespace

Result<std::int64_t> Row::i64(int column) const {
  auto c = storage_class(column);
  if (!c) return std::unexpected(std::move(c.error()));
  if (*c != StorageClass::integer) return std::unexpected(wrong_type(stmt_, column, *c));
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, column));
}

Result<std::uint64_t> Row::bounded(int column, std::uint64_t max) const {
  auto v = i64(column);
  if (!v) return std::unexpected(std::move(v.error()));
  if (*v < 0 || static_cast<std::uint64_t>(*v) > max) {
    auto e = simple(DatabaseErrorKind::integral_value_out_of_range);
    e.column = column;
    e.value = *v;
    return std::unexpected(std::move(e));
  }
  return static_cast<std::uint64_t>(*v);
}

Result<std::uint64_t> Row::u64(int column) const {
  return bounded(column, std::numeric_limits<std::uint64_t>::max());
}
Result<std::uint32_t> Row::u32(int column) const {
  auto v = bounded(column, std::numeric_limits<std::uint32_t>::max());
  if (!v) return std::unexpected(std::move(v.error()));
  return static_cast<std::uint32_t>(*v);
}
Result<std::uint16_t> Row::u16(int column) const {
  auto v = bounded(column, std::numeric_limits<std::uint16_t>::max());
  if (!v) return std::unexpected(std::move(v.error()));
  return static_cast<std::uint16_t>(*v);
}
Result<std::uint8_t> Row::u8(int column) const {
  auto v = bounded(column, std::numeric_limits<std::uint8_t>::max());
  if (!v) return std::unexpected(std::move(v.error()));
  return static_cast<std::uint8_t>(*v);
}

Result<bool> Row::boolean(int column) const {
  auto v = i64(column);
  if (!v) return std::unexpected(std::move(v.error()));
  return *v != 0;
}

Result<std::string> Row::text(int column) const {
  auto c = storage_class(column);
  if (!c) return std::unexpected(std::move(c.error()));
  if (*c != StorageClass::text) return std::unexpected(wrong_type(stmt_, column, *c));
  const unsigned char* p = sqlite3_column_text(stmt_, column);
  const int n = sqlite3_column_bytes(stmt_, column);
  if (n > 0 && !valid_utf8(p, static_cast<std::size_t>(n))) {
    auto e = simple(DatabaseErrorKind::value_conversion_failure);
    e.column = column;
    e.found = StorageClass::text;
    e.message = "text is not valid UTF-8";
    return std::unexpected(std::move(e));
  }
  return std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
}

Result<Bytes> Row::blob(int column) const {
  auto c = storage_class(column);
  if (!c) return std::unexpected(std::move(c.error()));
  if (*c != StorageClass::blob) return std::unexpected(wrong_type(stmt_, column, *c));
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, column));
  const int n = sqlite3_column_bytes(stmt_, column);
  if (n <= 0 || p == nullptr) return Bytes{};
  return Bytes(p, p + n);
}

Result<AnyValue> Row::value(int column) const {
  auto c = storage_class(column);
  if (!c) return std::unexpected(std::move(c.error()));
  switch (*c) {
    case StorageClass::null: return AnyValue(Null{});
    case StorageClass::integer: return AnyValue(static_cast<std::int64_t>(sqlite3_column_int64(stmt_, column)));
    case StorageClass::real: return AnyValue(sqlite3_column_double(stmt_, column));
    case StorageClass::text: {
      auto t = text(column);
      if (!t) return std::unexpected(std::move(t.error()));
      return AnyValue(std::move(*t));
    }
    case StorageClass::blob: {
      auto b = blob(column);
      if (!b) return std::unexpected(std::move(b.error()));
      return AnyValue(std::move(*b));
    }
  }
  return AnyValue(Null{});
}

template <class T, class F>
Result<std::optional<T>> Row::optional(int column, F read) const {
  auto c = storage_class(column);
  if (!c) return std::unexpected(std::move(c.error()));
  if (*c == StorageClass::null) return std::optional<T>{};
  auto v = (this->*read)(column);
  if (!v) return std::unexpected(std::move(v.error()));
  return std::optional<T>(std::move(*v));
}

Result<std::optional<std::int64_t>> Row::opt_i64(int column) const {
  return optional<std::int64_t>(column, &Row::i64);
}
Result<std::optional<std::uint64_t>> Row::opt_u64(int column) const {
  return optional<std::uint64_t>(column, &Row::u64);
}
Result<std::optional<std::uint32_t>> Row::opt_u32(int column) const {
  return optional<std::uint32_t>(column, &Row::u32);
}
Result<std::optional<std::uint8_t>> Row::opt_u8(int column) const {
  return optional<std::uint8_t>(column, &Row::u8);
}
Result<std::optional<bool>> Row::opt_boolean(int column) const {
  return optional<bool>(column, &Row::boolean);
}
Result<std::optional<std::string>> Row::opt_text(int column) const {
  return optional<std::string>(column, &Row::text);
}
Result<std::optional<Bytes>> Row::opt_blob(int column) const {
  return optional<Bytes>(column, &Row::blob);
}

// ---------------------------------------------------------------------------
// Connection

struct Connection::Impl {
  struct CachedStatement {
    std::string sql;
    sqlite3_stmt* stmt = nullptr;
    std::uint64_t tracked_actions = 0;
    std::uint64_t runs = 0;
    bool in_use = false;
  };

  sqlite3* db = nullptr;
  std::list<CachedStatement> cache;  // most recently used first
  // Statements pushed out of the cache while a transaction is open. One
  // operation (a claim, a commit) may run more distinct statements than the
  // cache holds, and compiling one again in the middle of it costs more than
  // the statement itself; they are kept until the transaction ends.
  std::list<CachedStatement> parked;
  AuthorizerFn authorizer = nullptr;
  void* authorizer_context = nullptr;
  SharedStoreChangeCounter replay;
  std::uint64_t* compile_tally = nullptr;
  bool fail_next_commit = false;
  bool report_next_commit_failed = false;

  ~Impl() {
    release_parked();
    for (auto& c : cache) sqlite3_finalize(c.stmt);
    cache.clear();
    if (db) sqlite3_close_v2(db);
  }

  void release_parked() noexcept {
    for (auto& c : parked) sqlite3_finalize(c.stmt);
    parked.clear();
  }

  DatabaseError failure(int code) const {
    DatabaseError e;
    e.kind = DatabaseErrorKind::sqlite_failure;
    e.code = code;
    const char* msg = db ? sqlite3_errmsg(db) : nullptr;
    e.message = msg ? msg : sqlite3_errstr(code);
    return e;
  }

  Result<sqlite3_stmt*> compile(std::string_view sql, std::uint64_t* tally) {
    if (sql.size() >= too_big_limit) return std::unexpected(too_big());
    sqlite3_stmt* stmt = nullptr;
    invariant(compile_tally == nullptr, "statement compiled while another compile is running");
    compile_tally = tally;
    const int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
    compile_tally = nullptr;
    if (rc != SQLITE_OK) {
      sqlite3_finalize(stmt);
      const int offset = sqlite3_error_offset(db);
      if ((rc & 0xff) == SQLITE_ERROR && offset >= 0) {
        DatabaseError e;
        e.kind = DatabaseErrorKind::sql_input_error;
        e.message = sqlite3_errmsg(db);
        e.statement = std::string(sql);
        e.offset = offset;
        return std::unexpected(std::move(e));
      }
      return std::unexpected(failure(rc));
    }
    if (stmt == nullptr) {
      // Only white space or comments: there is nothing to run.
      DatabaseError e;
      e.kind = DatabaseErrorKind::sql_input_error;
      e.message = "no statement in text";
      e.statement = std::string(sql);
      e.offset = 0;
      return std::unexpected(std::move(e));
    }
    return stmt;
  }

  Result<void> bind(sqlite3_stmt* stmt, Params params) {
    const int count = sqlite3_bind_parameter_count(stmt);
    int index = 0;
    for (const Param& p : params) {
      ++index;
      if (index > count) break;
      int rc = SQLITE_OK;
      const auto& v = p.value();
      if (std::holds_alternative<Null>(v)) {
        rc = sqlite3_bind_null(stmt, index);
      } else if (auto* i = std::get_if<std::int64_t>(&v)) {
        rc = sqlite3_bind_int64(stmt, index, *i);
      } else if (auto* u = std::get_if<Param::UnsignedOverflow>(&v)) {
        DatabaseError e;
        e.kind = DatabaseErrorKind::parameter_conversion_failure;
        e.message = "unsigned value " + std::to_string(u->value) + " does not fit a signed 64-bit integer";
        return std::unexpected(std::move(e));
      } else if (auto* d = std::get_if<double>(&v)) {
        rc = sqlite3_bind_double(stmt, index, *d);
      } else if (auto* t = std::get_if<Param::Text>(&v)) {
        if (t->text.size() >= too_big_limit) return std::unexpected(too_big());
        rc = sqlite3_bind_text64(stmt, index, t->text.data(), t->text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
      } else if (auto* b = std::get_if<Param::Blob>(&v)) {
        if (b->bytes.size() >= too_big_limit) return std::unexpected(too_big());
        if (b->bytes.empty()) {
          rc = sqlite3_bind_zeroblob(stmt, index, 0);
        } else {
          rc = sqlite3_bind_blob64(stmt, index, b->bytes.data(), b->bytes.size(), SQLITE_TRANSIENT);
        }
      }
      if (rc != SQLITE_OK) return std::unexpected(failure(rc));
    }
    if (params.size() != static_cast<std::size_t>(count)) {
      DatabaseError e;
      e.kind = DatabaseErrorKind::invalid_parameter_count;
      e.counted = params.size();
      e.expected = static_cast<std::size_t>(count);
      e.message = "statement takes " + std::to_string(count) + " parameters, " +
                  std::to_string(params.size()) + " given";
      return std::unexpected(std::move(e));
    }
    return {};
  }
};

// A statement borrowed for one run: from the cache (returned on release) or
// compiled for this run alone (finalised on release).
class Borrowed {
 public:
  Borrowed(Connection::Impl& impl, sqlite3_stmt* stmt, void* cache_entry) noexcept
      : impl_(&impl), stmt_(stmt), entry_(cache_entry) {}
  Borrowed(Borrowed&& o) noexcept
      : impl_(o.impl_), stmt_(std::exchange(o.stmt_, nullptr)), entry_(std::exchange(o.entry_, nullptr)) {}
  Borrowed& operator=(Borrowed&&) = delete;
  ~Borrowed() {
    if (!stmt_) return;
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    if (entry_) {
      static_cast<Connection::Impl::CachedStatement*>(entry_)->in_use = false;
    } else {
      sqlite3_finalize(stmt_);
    }
  }
  sqlite3_stmt* get() const noexcept { return stmt_; }

 private:
  Connection::Impl* impl_;
  sqlite3_stmt* stmt_;
  void* entry_;
};

namespace {

// Shrinks the cache to `keep` statements: the least recently used one not in
// use leaves first, parked while a transaction is open, else finalised.
// False when the statements left are all in use.
bool shrink_cache(Connection::Impl& impl, std::size_t keep) {
  while (impl.cache.size() > keep) {
    auto victim = impl.cache.end();
    for (auto it = impl.cache.begin(); it != impl.cache.end(); ++it)
      if (!it->in_use) victim = it;
    if (victim == impl.cache.end()) return false;
    if (sqlite3_get_autocommit(impl.db) == 0) {
      impl.parked.splice(impl.parked.begin(), impl.cache, victim);
      // A transaction that runs ever new statement texts must not pile up
      // compiled statements without end.
      if (impl.parked.size() > Connection::parked_statement_capacity) {
        sqlite3_finalize(impl.parked.back().stmt);
        impl.parked.pop_back();
      }
    } else {
      sqlite3_finalize(victim->stmt);
      impl.cache.erase(victim);
    }
  }
  return true;
}

Borrowed reuse(Connection::Impl& impl, std::list<Connection::Impl::CachedStatement>::iterator it) {
  auto& entry = *it;
  // SQLite consults the authorizer only while compiling; a statement taken
  // from the cache reports its compile-time tally again for this run.
  if (entry.runs > 0 && impl.replay) impl.replay->add(entry.tracked_actions);
  ++entry.runs;
  entry.in_use = true;
  return Borrowed(impl, entry.stmt, &entry);
}

Result<Borrowed> acquire(Connection::Impl& impl, std::string_view sql, Caching caching) {
  if (caching == Caching::cached) {
    if (!impl.parked.empty() && sqlite3_get_autocommit(impl.db) != 0) impl.release_parked();
    for (auto it = impl.cache.begin(); it != impl.cache.end(); ++it) {
      if (it->sql != sql || it->in_use) continue;
      impl.cache.splice(impl.cache.begin(), impl.cache, it);
      return reuse(impl, impl.cache.begin());
    }
    for (auto it = impl.parked.begin(); it != impl.parked.end(); ++it) {
      if (it->sql != sql) continue;
      // Back into the cache, held in use so that it is not the one pushed out
      // again. Entries keep their place in memory across the moves.
      impl.cache.splice(impl.cache.begin(), impl.parked, it);
      auto& entry = impl.cache.front();
      entry.in_use = true;
      const bool room = shrink_cache(impl, Connection::statement_cache_capacity);
      entry.in_use = false;
      if (room) return reuse(impl, impl.cache.begin());
      impl.parked.splice(impl.parked.begin(), impl.cache, impl.cache.begin());
      break;
    }
    std::uint64_t tally = 0;
    auto stmt = impl.compile(sql, &tally);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    if (!shrink_cache(impl, Connection::statement_cache_capacity - 1)) {
      // Every cached statement is in use (nested runs): run this one uncached.
      return Borrowed(impl, *stmt, nullptr);
    }
    impl.cache.push_front({std::string(sql), *stmt, tally, 1, true});
    return Borrowed(impl, *stmt, &impl.cache.front());
  }
  auto stmt = impl.compile(sql, nullptr);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  return Borrowed(impl, *stmt, nullptr);
}

}  // namespace

namespace {
std::atomic<const StoreTestObserver*> installed_store_test_observer{nullptr};

void tell_closing(Connection& conn, bool open) noexcept {
  const StoreTestObserver* observer = installed_store_test_observer.load(std::memory_order_acquire);
  if (open && observer && observer->closing) observer->closing(conn);
}
}  // namespace

void set_store_test_observer(const StoreTestObserver* observer) noexcept {
  installed_store_test_observer.store(observer, std::memory_order_release);
}

const StoreTestObserver* store_test_observer() noexcept {
  return installed_store_test_observer.load(std::memory_order_acquire);
}

Connection::Connection(std::unique_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}
Connection::Connection(Connection&& other) noexcept = default;
Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    tell_closing(*this, impl_ != nullptr);
    impl_ = std::move(other.impl_);
  }
  return *this;
}
Connection::~Connection() { tell_closing(*this, impl_ != nullptr); }

Result<Connection> Connection::open(const std::string& path, OpenMode mode) {
  // Only the creating open reads a path as a URI: one that does not create
  // must not be talked into it by a "file:...?mode=rwc" name.
  int flags = SQLITE_OPEN_NOMUTEX;
  switch (mode) {
    case OpenMode::read_write_create: flags |= SQLITE_OPEN_URI | SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE; break;
    case OpenMode::read_write: flags |= SQLITE_OPEN_READWRITE; break;
    case OpenMode::read_only: flags |= SQLITE_OPEN_READONLY; break;
  }
  auto impl = std::make_unique<Impl>();
  const int rc = sqlite3_open_v2(path.c_str(), &impl->db, flags, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_extended_result_codes(impl->db, 1);
    auto e = impl->failure(sqlite3_extended_errcode(impl->db) ? sqlite3_extended_errcode(impl->db) : rc);
    return std::unexpected(std::move(e));
  }
  sqlite3_extended_result_codes(impl->db, 1);
  sqlite3_busy_timeout(impl->db, busy_timeout_ms);
  return Connection(std::move(impl));
}

Result<std::int64_t> Connection::execute(std::string_view sql, Params params, Caching c) {
  auto stmt = acquire(*impl_, sql, c);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  auto bound = impl_->bind(stmt->get(), params);
  if (!bound) return std::unexpected(std::move(bound.error()));
  const int rc = sqlite3_step(stmt->get());
  const int reset = sqlite3_reset(stmt->get());
  if (rc == SQLITE_ROW) return std::unexpected(simple(DatabaseErrorKind::execute_returned_results));
  if (rc == SQLITE_DONE) {
    if (reset != SQLITE_OK) return std::unexpected(impl_->failure(reset));
    return static_cast<std::int64_t>(sqlite3_changes64(impl_->db));
  }
  return std::unexpected(impl_->failure(sqlite3_extended_errcode(impl_->db) ? sqlite3_extended_errcode(impl_->db) : rc));
}

Result<Connection::StatementShape> Connection::describe_statement(std::string_view sql) {
  if (sql.size() >= too_big_limit) return std::unexpected(too_big());
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  invariant(impl_->compile_tally == nullptr, "statement compiled while another compile is running");
  const int rc = sqlite3_prepare_v2(impl_->db, sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return std::unexpected(impl_->failure(rc));
  }
  StatementShape shape;
  if (stmt) {
    shape.parameter_count = sqlite3_bind_parameter_count(stmt);
    shape.column_count = sqlite3_column_count(stmt);
    sqlite3_finalize(stmt);
  }
  const std::size_t used = tail ? static_cast<std::size_t>(tail - sql.data()) : sql.size();
  shape.trailing_text = std::string(sql.substr(used));
  return shape;
}

namespace {
Result<void> run_statement_batch(Connection::Impl& impl, std::string_view sql) {
  std::string_view rest = sql;
  while (!rest.empty()) {
    if (rest.size() >= too_big_limit) return std::unexpected(too_big());
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    invariant(impl.compile_tally == nullptr, "statement compiled while another compile is running");
    const int rc = sqlite3_prepare_v2(impl.db, rest.data(), static_cast<int>(rest.size()), &stmt, &tail);
    if (rc != SQLITE_OK) {
      sqlite3_finalize(stmt);
      return std::unexpected(impl.failure(rc));
    }
    const std::size_t used = tail ? static_cast<std::size_t>(tail - rest.data()) : rest.size();
    rest.remove_prefix(used);
    if (stmt == nullptr) break;  // only white space or comments remain
    int step;
    do {
      step = sqlite3_step(stmt);
    } while (step == SQLITE_ROW);
    const int code = step == SQLITE_DONE ? SQLITE_OK : sqlite3_extended_errcode(impl.db);
    sqlite3_finalize(stmt);
    if (step != SQLITE_DONE) return std::unexpected(impl.failure(code ? code : step));
    if (used == 0) break;
  }
  return {};
}
}  // namespace

Result<void> Connection::execute_batch(std::string_view sql) {
  const StoreTestObserver* observer = installed_store_test_observer.load(std::memory_order_acquire);
  if (!observer || !observer->batch_ran) return run_statement_batch(*impl_, sql);
  const sqlite3_int64 before = sqlite3_total_changes64(impl_->db);
  auto ran = run_statement_batch(*impl_, sql);
  observer->batch_ran(*this, before, sqlite3_total_changes64(impl_->db));
  return ran;
}

Result<void> Connection::run_query(std::string_view sql, Params params, Caching c,
                                   FunctionRef<Result<void>(const Row&)> visit, bool single) {
  auto stmt = acquire(*impl_, sql, c);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  sqlite3_stmt* s = stmt->get();
  auto bound = impl_->bind(s, params);
  if (!bound) return std::unexpected(std::move(bound.error()));
  bool any = false;
  for (;;) {
    const int rc = sqlite3_step(s);
    if (rc == SQLITE_ROW) {
      any = true;
      auto r = visit(Row(s));
      if (!r) return std::unexpected(std::move(r.error()));
      if (single) return {};
      continue;
    }
    if (rc == SQLITE_DONE) {
      const int reset = sqlite3_reset(s);
      if (reset != SQLITE_OK) return std::unexpected(impl_->failure(reset));
      if (single && !any) return std::unexpected(simple(DatabaseErrorKind::query_returned_no_rows));
      return {};
    }
    auto e = impl_->failure(sqlite3_extended_errcode(impl_->db) ? sqlite3_extended_errcode(impl_->db) : rc);
    return std::unexpected(std::move(e));
  }
}

Result<std::int64_t> Connection::query_i64(std::string_view sql, Params params, Caching c) {
  return query_single_row(sql, params, [](const Row& r) { return r.i64(0); }, c);
}

Result<std::uint64_t> Connection::query_u64(std::string_view sql, Params params, Caching c) {
  return query_single_row(sql, params, [](const Row& r) { return r.u64(0); }, c);
}

bool Connection::in_transaction() const noexcept { return sqlite3_get_autocommit(impl_->db) == 0; }

Result<Transaction> Connection::begin(TransactionBehavior behavior) {
  const std::string_view sql =
      behavior == TransactionBehavior::immediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED";
  auto r = execute(sql, {}, Caching::uncached);
  if (!r) return std::unexpected(std::move(r.error()));
  return Transaction(this);
}

namespace {

int authorizer_trampoline(void* self, int action, const char* a1, const char* a2, const char*,
                          const char*) noexcept {
  auto* impl = static_cast<Connection::Impl*>(self);
  if (impl->authorizer && impl->authorizer(impl->authorizer_context, action, a1, a2)) {
    if (impl->compile_tally) ++*impl->compile_tally;
  }
  return SQLITE_OK;
}

int commit_hook(void* self) noexcept {
  auto* impl = static_cast<Connection::Impl*>(self);
  if (impl->fail_next_commit) {
    impl->fail_next_commit = false;
    return 1;  // SQLite turns the COMMIT into a ROLLBACK and reports a constraint failure
  }
  return 0;
}

}  // namespace

void Connection::set_authorizer(AuthorizerFn fn, void* context, SharedStoreChangeCounter replay) {
  // Compiled statements keep their old tallies; drop them so every cached
  // statement is compiled under the new observer.
  clear_statement_cache();
  impl_->authorizer = fn;
  impl_->authorizer_context = context;
  impl_->replay = std::move(replay);
  const int rc = fn ? sqlite3_set_authorizer(impl_->db, &authorizer_trampoline, impl_.get())
                    : sqlite3_set_authorizer(impl_->db, nullptr, nullptr);
  invariant(rc == SQLITE_OK, "SQLite refused the authorizer");
}

void Connection::clear_statement_cache() noexcept {
  impl_->release_parked();
  for (auto it = impl_->cache.begin(); it != impl_->cache.end();) {
    if (it->in_use) {
      ++it;
      continue;
    }
    sqlite3_finalize(it->stmt);
    it = impl_->cache.erase(it);
  }
}

std::size_t Connection::cached_statement_count() const noexcept { return impl_->cache.size(); }

std::size_t Connection::parked_statement_count() const noexcept { return impl_->parked.size(); }

void Connection::report_next_commit_failed_for_testing() noexcept { impl_->report_next_commit_failed = true; }

void Connection::fail_next_commit_for_testing() noexcept {
  impl_->fail_next_commit = true;
  sqlite3_commit_hook(impl_->db, &commit_hook, impl_.get());
}

// ---------------------------------------------------------------------------
// Transaction

namespace {
// The connection whose next Transaction ROLLBACK fails (see the test hook).
thread_local const Connection* rollback_refused_once_on = nullptr;
}  // namespace

void fail_next_rollback_for_testing(const Connection& conn) noexcept { rollback_refused_once_on = &conn; }

Transaction::~Transaction() {
  if (conn_ && conn_->in_transaction()) (void)conn_->execute("ROLLBACK", {}, Caching::uncached);
  if (conn_ && !conn_->in_transaction()) conn_->impl_->release_parked();
}

Result<void> Transaction::commit() {
  invariant(conn_ != nullptr, "transaction committed after it ended");
  Connection* c = std::exchange(conn_, nullptr);
  auto r = c->execute("COMMIT", {}, Caching::uncached);
  if (!r && c->in_transaction()) (void)c->execute("ROLLBACK", {}, Caching::uncached);
  if (!c->in_transaction()) c->impl_->release_parked();
  if (!r) return std::unexpected(std::move(r.error()));
  if (std::exchange(c->impl_->report_next_commit_failed, false)) {
    DatabaseError lost;
    lost.kind = DatabaseErrorKind::sqlite_failure;
    lost.code = SQLITE_IOERR;
    lost.message = "commit acknowledgement lost (test)";
    return std::unexpected(std::move(lost));
  }
  return {};
}

void Transaction::abandon() noexcept {
  Connection* c = conn_;
  if (c == nullptr) return;
  if (!rollback() && c->in_transaction()) (void)c->execute("ROLLBACK", {}, Caching::uncached);
}

Result<void> Transaction::rollback() {
  invariant(conn_ != nullptr, "transaction rolled back after it ended");
  Connection* c = std::exchange(conn_, nullptr);
  if (!c->in_transaction()) {
    c->impl_->release_parked();
    return {};
  }
  if (rollback_refused_once_on == c) {
    rollback_refused_once_on = nullptr;
    DatabaseError refused;
    refused.kind = DatabaseErrorKind::sqlite_failure;
    refused.code = SQLITE_IOERR;
    refused.message = "rollback refused (test)";
    return std::unexpected(std::move(refused));
  }
  auto r = c->execute("ROLLBACK", {}, Caching::uncached);
  if (!r) return std::unexpected(std::move(r.error()));
  c->impl_->release_parked();
  return {};
}

}  // namespace velmora::core::sql
