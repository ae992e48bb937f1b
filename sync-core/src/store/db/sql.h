#pragma once

// The project's one SQLite layer. Every statement of every store runs through
// it: compile (through a 16-entry statement cache or uncached), bind, step,
// read typed columns, reset. No other code calls sqlite3_* directly.

#include <array>
#include <concepts>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "store/db/change_counter.h"

struct sqlite3;
struct sqlite3_stmt;

namespace velmora::core::sql {

// The largest integer SQLite stores; an unsigned value above it cannot be
// bound or kept in an INTEGER column.
inline constexpr std::uint64_t max_integer = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
constexpr bool fits_integer(std::uint64_t v) noexcept { return v <= max_integer; }

using Bytes = std::vector<std::uint8_t>;

enum class StorageClass : std::uint8_t { integer, real, text, blob, null };
std::string_view word(StorageClass c) noexcept;

enum class DatabaseErrorKind : std::uint8_t {
  sqlite_failure,
  sql_input_error,
  invalid_parameter_count,
  parameter_conversion_failure,
  query_returned_no_rows,
  execute_returned_results,
  invalid_column_index,
  invalid_column_type,
  integral_value_out_of_range,
  value_conversion_failure,
  invalid_query,  // a column holds a word its fixed reading does not know
};
std::string_view word(DatabaseErrorKind k) noexcept;

// The failure of one statement run. Which fields are meaningful depends on the
// kind; the rest keep their defaults.
struct DatabaseError {
  DatabaseErrorKind kind = DatabaseErrorKind::sqlite_failure;
  int code = 0;               // sqlite_failure: extended result code
  std::string message;        // SQLite's message, or the cause
  std::string statement;      // sql_input_error: the statement text
  int offset = -1;            // sql_input_error: byte offset SQLite reported
  int column = -1;            // column errors: the column index
  std::string column_name;    // invalid_column_type
  StorageClass found = StorageClass::null;  // invalid_column_type, value_conversion_failure
  std::int64_t value = 0;     // integral_value_out_of_range
  std::size_t counted = 0;    // invalid_parameter_count: values given
  std::size_t expected = 0;   // invalid_parameter_count: parameters of the statement

  // SQLite's extended result code when SQLite itself reported the failure.
  std::optional<int> sqlite_code() const noexcept {
    if (kind == DatabaseErrorKind::sqlite_failure) return code;
    return std::nullopt;
  }
  // The primary result code (the low byte of the extended one).
  std::optional<int> primary_code() const noexcept {
    if (kind == DatabaseErrorKind::sqlite_failure) return code & 0xff;
    return std::nullopt;
  }
  bool is_no_rows() const noexcept { return kind == DatabaseErrorKind::query_returned_no_rows; }
  // The primary result code is SQLITE_CONSTRAINT (19).
  bool is_constraint() const noexcept {
    return kind == DatabaseErrorKind::sqlite_failure && (code & 0xff) == 19;
  }
  std::string describe() const;
};

template <class T>
using Result = std::expected<T, DatabaseError>;

struct Null {};
inline constexpr Null null{};

// A parameter value. It only views the caller's data: values are bound (and
// copied by SQLite) before the call that received them returns.
class Param {
 public:
  struct UnsignedOverflow {
    std::uint64_t value;
  };
  struct Text {
    std::string_view text;
  };
  struct Blob {
    std::span<const std::uint8_t> bytes;
  };
  using Value = std::variant<Null, std::int64_t, UnsignedOverflow, double, Text, Blob>;

  Param(Null) noexcept : value_(Null{}) {}
  Param(std::nullopt_t) noexcept : value_(Null{}) {}
  Param(bool b) noexcept : value_(static_cast<std::int64_t>(b ? 1 : 0)) {}
  template <std::integral I>
    requires(!std::same_as<I, bool> && !std::same_as<I, char>)
  Param(I v) noexcept : value_(from_integer(v)) {}
  Param(double d) noexcept : value_(d) {}
  Param(std::string_view t) noexcept : value_(Text{t}) {}
  Param(const std::string& t) noexcept : value_(Text{t}) {}
  Param(const char* t) noexcept : value_(Text{std::string_view(t)}) {}
  Param(std::span<const std::uint8_t> b) noexcept : value_(Blob{b}) {}
  Param(const Bytes& b) noexcept : value_(Blob{std::span<const std::uint8_t>(b)}) {}
  template <std::size_t N>
  Param(const std::array<std::uint8_t, N>& b) noexcept : value_(Blob{std::span<const std::uint8_t>(b)}) {}
  template <class T>
  Param(const std::optional<T>& o) noexcept : value_(o ? Param(*o).value_ : Value(Null{})) {}

  const Value& value() const noexcept { return value_; }

 private:
  template <std::integral I>
  static Value from_integer(I v) noexcept {
    if constexpr (std::is_unsigned_v<I> && sizeof(I) >= sizeof(std::int64_t)) {
      if (!fits_integer(v))
        return UnsignedOverflow{v};
    }
    return static_cast<std::int64_t>(v);
  }
  Value value_;
};

// Binds a blob explicitly where a byte view could be mistaken for something else.
inline Param blob(std::span<const std::uint8_t> b) noexcept { return Param(b); }
inline Param text(std::string_view t) noexcept { return Param(t); }

class Params {
 public:
  Params() noexcept = default;
  // A braced list lives until the end of the call's full expression, which is
  // as long as a parameter list is used.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winit-list-lifetime"
  Params(std::initializer_list<Param> l) noexcept : data_(l.begin()), size_(l.size()) {}
#pragma GCC diagnostic pop
  Params(std::span<const Param> s) noexcept : data_(s.data()), size_(s.size()) {}
  Params(const std::vector<Param>& v) noexcept : data_(v.data()), size_(v.size()) {}
  const Param* begin() const noexcept { return data_; }
  const Param* end() const noexcept { return data_ + size_; }
  std::size_t size() const noexcept { return size_; }

 private:
  const Param* data_ = nullptr;
  std::size_t size_ = 0;
};

// A column value of any storage class, copied out of the row.
using AnyValue = std::variant<Null, std::int64_t, double, std::string, Bytes>;

// The current row of a running statement, read column by column in one of the
// fixed kinds. No kind converts between storage classes.
class Row {
 public:
  explicit Row(sqlite3_stmt* stmt) noexcept : stmt_(stmt) {}

  int column_count() const noexcept;
  Result<StorageClass> storage_class(int column) const;

  Result<std::int64_t> i64(int column) const;
  Result<std::uint64_t> u64(int column) const;
  Result<std::uint32_t> u32(int column) const;
  Result<std::uint16_t> u16(int column) const;
  Result<std::uint8_t> u8(int column) const;
  Result<bool> boolean(int column) const;
  Result<std::string> text(int column) const;
  Result<Bytes> blob(int column) const;
  // Whatever is stored, tagged by its class; text must still be valid UTF-8.
  Result<AnyValue> value(int column) const;

  Result<std::optional<std::int64_t>> opt_i64(int column) const;
  Result<std::optional<std::uint64_t>> opt_u64(int column) const;
  Result<std::optional<std::uint32_t>> opt_u32(int column) const;
  Result<std::optional<std::uint8_t>> opt_u8(int column) const;
  Result<std::optional<bool>> opt_boolean(int column) const;
  Result<std::optional<std::string>> opt_text(int column) const;
  Result<std::optional<Bytes>> opt_blob(int column) const;

 private:
  Result<std::uint64_t> bounded(int column, std::uint64_t max) const;
  template <class T, class F>
  Result<std::optional<T>> optional(int column, F read) const;
  sqlite3_stmt* stmt_;
};

// A non-owning view of a callable, used for row visitors.
template <class Sig>
class FunctionRef;
template <class R, class... A>
class FunctionRef<R(A...)> {
 public:
  template <class F>
    requires(!std::same_as<std::remove_cvref_t<F>, FunctionRef>)
  FunctionRef(F&& f) noexcept
      : obj_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_([](void* o, A... a) -> R { return (*static_cast<std::remove_reference_t<F>*>(o))(std::forward<A>(a)...); }) {}
  R operator()(A... a) const { return call_(obj_, std::forward<A>(a)...); }

 private:
  void* obj_;
  R (*call_)(void*, A...);
};

enum class Caching : std::uint8_t { cached, uncached };

enum class TransactionBehavior : std::uint8_t { deferred, immediate };

enum class OpenMode : std::uint8_t { read_write_create, read_write, read_only };

// Authorizer action codes the store cares about (SQLite's own numbers).
inline constexpr int action_delete = 9;
inline constexpr int action_insert = 18;
inline constexpr int action_update = 23;

// An observer of statement compilation. It returns whether the action is one
// it counts; the connection keeps that tally per cached statement, so a cached
// statement that runs again is counted again (SQLite only consults the
// authorizer when it compiles). It must not use the connection.
using AuthorizerFn = bool (*)(void* context, int action, const char* arg1, const char* arg2) noexcept;

class Connection;

class Transaction {
 public:
  Transaction(Transaction&& other) noexcept : conn_(std::exchange(other.conn_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();

  // A failed COMMIT is followed by ROLLBACK while the connection is still
  // inside the transaction; the commit's failure is returned.
  Result<void> commit();
  Result<void> rollback();
  // Rolls back on a path that already carries a failure: a failed ROLLBACK is
  // tried once more while the connection is still inside the transaction, and
  // its own failure is dropped.
  void abandon() noexcept;
  bool active() const noexcept { return conn_ != nullptr; }

 private:
  friend class Connection;
  explicit Transaction(Connection* c) noexcept : conn_(c) {}
  Connection* conn_;
};

class Connection {
 public:
  static constexpr std::size_t statement_cache_capacity = 16;
  // At most this many statements pushed out of the cache are kept while a
  // transaction is open (see parked_statement_count).
  static constexpr std::size_t parked_statement_capacity = 256;
  static constexpr int busy_timeout_ms = 5000;

  // Opens the file with extended result codes, a 5000 ms busy timeout and the
  // no-mutex flag (a connection is used by one thread at a time).
  static Result<Connection> open(const std::string& path, OpenMode mode);

  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Runs a statement that must not yield rows; returns the rows it changed.
  Result<std::int64_t> execute(std::string_view sql, Params params = {}, Caching c = Caching::cached);

  // Runs every statement of a text in turn, without parameters.
  Result<void> execute_batch(std::string_view sql);

  // The first row mapped by the reader; no row is query_returned_no_rows.
  template <class F>
  auto query_single_row(std::string_view sql, Params params, F&& read, Caching c = Caching::cached)
      -> std::invoke_result_t<F&, const Row&> {
    using R = std::invoke_result_t<F&, const Row&>;
    std::optional<R> out;
    auto visit = [&](const Row& row) -> Result<void> {
      out.emplace(read(row));
      return {};
    };
    auto run = run_query(sql, params, c, visit, true);
    if (!run) return std::unexpected(std::move(run.error()));
    return std::move(*out);
  }

  // Every row mapped by the reader; any failure discards the partial list.
  template <class F>
  auto query_rows(std::string_view sql, Params params, F&& read, Caching c = Caching::cached)
      -> Result<std::vector<typename std::invoke_result_t<F&, const Row&>::value_type>> {
    using T = typename std::invoke_result_t<F&, const Row&>::value_type;
    std::vector<T> out;
    auto visit = [&](const Row& row) -> Result<void> {
      auto v = read(row);
      if (!v) return std::unexpected(std::move(v.error()));
      out.push_back(std::move(*v));
      return {};
    };
    auto run = run_query(sql, params, c, visit, false);
    if (!run) return std::unexpected(std::move(run.error()));
    return out;
  }

  // What a statement text compiles to, without running it. The runners
  // compile only the first statement of a text and ignore the rest, so a
  // catalogue of texts can be checked for text after its statement here.
  struct StatementShape {
    int parameter_count = 0;
    int column_count = 0;
    std::string trailing_text;  // everything after the first statement, as written
  };
  Result<StatementShape> describe_statement(std::string_view sql);

  // Column 0 of the first row.
  Result<std::int64_t> query_i64(std::string_view sql, Params params = {}, Caching c = Caching::cached);
  Result<std::uint64_t> query_u64(std::string_view sql, Params params = {}, Caching c = Caching::cached);

  Result<Transaction> begin(TransactionBehavior behavior = TransactionBehavior::deferred);
  bool in_transaction() const noexcept;

  // Installs (or with fn == nullptr removes) the compile-time observer.
  // `replay` receives the tally of a cached statement each time it runs again.
  void set_authorizer(AuthorizerFn fn, void* context, SharedStoreChangeCounter replay);

  // Drops every cached statement (they are recompiled on next use).
  void clear_statement_cache() noexcept;

  // The cache holds at most statement_cache_capacity statements. Inside a
  // transaction the statements it pushes out are parked instead of dropped,
  // so no statement is compiled twice in one operation; the parked ones are
  // dropped when the transaction ends.
  std::size_t cached_statement_count() const noexcept;
  std::size_t parked_statement_count() const noexcept;

  // Test hook: the next COMMIT fails as if the disk refused it (SQLite turns
  // it into a rollback).
  void fail_next_commit_for_testing() noexcept;
  // Test hook: the next COMMIT completes, but is reported as failed (an I/O
  // error), as when the acknowledgement of a durable commit is lost.
  void report_next_commit_failed_for_testing() noexcept;

 // Opaque state; public only so the layer's own helpers can name it.
  struct Impl;

 private:
  explicit Connection(std::unique_ptr<Impl> impl) noexcept;
  Result<void> run_query(std::string_view sql, Params params, Caching c,
                         FunctionRef<Result<void>(const Row&)> visit, bool single);

  std::unique_ptr<Impl> impl_;

  friend class Transaction;
};

}  // namespace velmora::core::sql
