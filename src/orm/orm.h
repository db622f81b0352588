// The object-relational mapper over MariaDB Connector/C. Each record type is a plain struct with
// one descriptor (Meta()) that lists its fields in order; every table definition, insert, update,
// read and filtered query is derived from it, always with server-side prepared statements and
// bound parameters. All functions are safe to call from any thread: each call takes a connection
// of the pool registered under the alias "default" for the duration of one statement.
//
// Every statement is logged on the mapper channel (logs::OrmPrint). Failures are returned, never
// thrown; the caller logs what its operation says to log.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "lib/Time.h"

namespace orm {

enum class Kind { Int, Int64, Float32, Text, LongText, DateTime };

// A value bound to a statement parameter. Float32 fields bind as double, times in local time,
// the zero time as NULL.
using Param = std::variant<std::nullptr_t, std::int64_t, double, std::string, lib::Time>;

struct Error {
    unsigned code = 0;    // MySQL error number, 0 when the failure is not the server's
    std::string message;  // as logged: "Error 1062 (23000): Duplicate entry ..." and the like
    bool no_row = false;  // a read that found nothing ("<QuerySeter> no row found")

    explicit operator bool() const { return no_row || code != 0 || !message.empty(); }
    static Error NoRow();
    const std::string& str() const { return message; }
};

// True for failures that no resend of the same message can cure: no such table, a table name the
// server cannot hold, and data exceptions (SQLSTATE class 22: a value too long, out of range or
// malformed). Anything else (the server unreachable, a lost connection, a lock wait time-out, too
// many connections, a statement refused for the moment) may pass and counts as transient.
bool IsPermanent(const Error& e);

// One field of a record. `member` points into the struct; `column` is derived by the naming rule
// (underscore before each upper-case letter but the first, then lower case) unless given.
template <class R>
struct Field {
    std::string name;
    Kind kind;
    std::variant<std::int64_t R::*, float R::*, std::string R::*, lib::Time R::*> member;
    int size = 255;                // Text: varchar(size)
    int digits = 0, decimals = 0;  // Float32: numeric(digits, decimals) when digits > 0
    std::string def = "";          // declared default (number text); empty: the convention's
    bool nullable = false;
    bool indexed = false;  // single-column index <table>_<column>
    bool primary = false;  // primary key (Id, or t_sn of device)
    bool auto_increment = false;
    std::string column = "";  // "" (not {}): g++ 12 fails on {} here in designated initialisers
};

template <class R>
struct Descriptor {
    std::string table;
    std::vector<Field<R>> fields;
};

// ---- runtime form of a descriptor (what the templates hand to the implementation) ----

struct ColumnDef {
    std::string name;    // field name
    std::string column;  // column name
    Kind kind;
    int size, digits, decimals;
    std::string def;
    bool nullable, indexed, primary, auto_increment;
};

struct TableDef {
    std::string table;
    std::vector<ColumnDef> columns;
    int FieldIndex(std::string_view field_name) const;  // -1 when unknown
};

std::string ColumnName(std::string_view field_name);  // the naming rule

// A row as read: one entry per selected column, nullopt for NULL. Numbers and times arrive as
// their text (times "YYYY-MM-DD hh:mm:ss[.ffffff]").
using Row = std::vector<std::optional<std::string>>;

namespace detail {
template <class R>
TableDef MakeTableDef(const Descriptor<R>& d) {
    TableDef t{d.table, {}};
    for (const auto& f : d.fields) {
        t.columns.push_back(ColumnDef{f.name, f.column.empty() ? ColumnName(f.name) : f.column,
                                      f.kind, f.size, f.digits, f.decimals, f.def, f.nullable,
                                      f.indexed, f.primary, f.auto_increment});
    }
    return t;
}

template <class R>
const TableDef& TableOf() {
    static const TableDef t = MakeTableDef(R::Meta());
    return t;
}

template <class R>
std::vector<Param> ToParams(const R& rec) {
    std::vector<Param> out;
    for (const auto& f : R::Meta().fields) {
        std::visit(
            [&](auto m) {
                using V = std::decay_t<decltype(rec.*m)>;
                if constexpr (std::is_same_v<V, float>)
                    out.emplace_back(double(rec.*m));
                else
                    out.emplace_back(rec.*m);
            },
            f.member);
    }
    return out;
}

// Fills the fields of rec from a full row (columns in field order). Defined in orm.cpp for the
// value parsing; the template only walks the members.
void ParseInto(const Row& row, std::size_t i, std::int64_t& out);
void ParseInto(const Row& row, std::size_t i, float& out);
void ParseInto(const Row& row, std::size_t i, std::string& out);
void ParseInto(const Row& row, std::size_t i, lib::Time& out);

template <class R>
void FromRow(const Row& row, R& rec) {
    std::size_t i = 0;
    for (const auto& f : R::Meta().fields) {
        std::visit([&](auto m) { ParseInto(row, i, rec.*m); }, f.member);
        ++i;
    }
}

// Runtime operations on a TableDef; `values` are the record's fields in order.
void Register(const TableDef& t);
Error ReadOne(const TableDef& t, const std::vector<Param>& values,
              const std::vector<std::string>& by_fields, Row& out);
Error Insert(const TableDef& t, std::vector<Param>& values, std::int64_t& new_id);
Error Update(const TableDef& t, std::vector<Param>& values, const std::vector<std::string>& fields,
             std::int64_t& rows);

struct Condition {
    std::string field;
    Param value;
};
struct QuerySpec {
    std::vector<Condition> where;
    std::vector<std::string> order;  // field names, "-" prefix for descending
    std::int64_t limit = -1;         // -1: no limit
    std::int64_t offset = 0;
};
Error Select(const TableDef& t, const QuerySpec& q, std::vector<Row>& out);

template <class R>
void SetTimesFromValues(R& rec, const std::vector<Param>& values) {
    // Copy back what the mapper stamped (Id excluded) so the caller's record matches the row.
    std::size_t i = 0;
    for (const auto& f : R::Meta().fields) {
        std::visit(
            [&](auto m) {
                using V = std::decay_t<decltype(rec.*m)>;
                if constexpr (std::is_same_v<V, lib::Time>) {
                    if (auto p = std::get_if<lib::Time>(&values[i])) rec.*m = *p;
                }
            },
            f.member);
        ++i;
    }
}
}  // namespace detail

// ---- registration and synchronisation ----

template <class R>
void RegisterModel() {
    detail::Register(detail::TableOf<R>());
}

// Opens the pool "default". Each setting is handed to the client on its own; none is logged.
// Connection errors are written to the mapper channel and returned, and a pool registered before
// stays in place. max_idle <= 0 keeps no connection idle (each statement then opens its own);
// max_open <= 0 sets no limit, otherwise callers wait while max_open connections are in use. A
// connection the server dropped while idle is replaced before use; a statement that may have
// reached the server is never run twice.
Error RegisterDataBase(const std::string& alias, const std::string& user,
                       const std::string& password, const std::string& host_port,
                       const std::string& database, int max_idle, int max_open);
bool Registered();

// Creates missing tables, adds missing columns and indexes of every registered model; never
// drops or changes anything. Progress goes to standard output when verbose. Stops at the first
// failing statement and returns its error.
Error RunSyncdb(bool verbose);

// ---- record operations ----

// Reads the first row whose listed fields equal rec's values; fills rec. Error::NoRow when none.
template <class R>
Error Read(R& rec, const std::vector<std::string>& by_fields) {
    Row row;
    Error e = detail::ReadOne(detail::TableOf<R>(), detail::ToParams(rec), by_fields, row);
    if (!e) detail::FromRow(row, rec);
    return e;
}

// Inserts rec (an Id of 0 lets the table assign it); sets the new Id and the time stamps in rec.
template <class R>
Error Insert(R& rec, std::int64_t* new_id = nullptr) {
    auto values = detail::ToParams(rec);
    std::int64_t id = 0;
    Error e = detail::Insert(detail::TableOf<R>(), values, id);
    if (!e) {
        detail::SetTimesFromValues(rec, values);
        if constexpr (requires { rec.Id; }) {
            if (id != 0) rec.Id = id;
            id = rec.Id;
        }
        if (new_id) *new_id = id;
    }
    return e;
}

// Read by the listed fields; on no row, insert. created tells which happened.
template <class R>
Error ReadOrCreate(R& rec, const std::vector<std::string>& by_fields, bool& created) {
    created = false;
    Error e = Read(rec, by_fields);
    if (!e.no_row) return e;
    created = true;
    return Insert(rec);
}

// Updates the listed columns (and update_time, stamped into rec) of the row with rec's primary
// key; create_time is never written. No fields: every column but the key. rows is the number of
// rows the server reports changed (its default: a row already holding the values counts 0).
template <class R>
Error Update(R& rec, const std::vector<std::string>& fields, std::int64_t* rows = nullptr) {
    auto values = detail::ToParams(rec);
    std::int64_t n = 0;
    Error e = detail::Update(detail::TableOf<R>(), values, fields, n);
    if (!e) detail::SetTimesFromValues(rec, values);
    if (rows) *rows = n;
    return e;
}

// A filtered query: equality conditions on fields, ordering, limit and offset.
template <class R>
class Query {
  public:
    Query& Filter(std::string field, Param value) {
        spec_.where.push_back({std::move(field), std::move(value)});
        return *this;
    }
    Query& OrderBy(std::string field) {  // "-Id" for descending
        spec_.order.push_back(std::move(field));
        return *this;
    }
    Query& Limit(std::int64_t n, std::int64_t offset = 0) {
        spec_.limit = n;
        spec_.offset = offset;
        return *this;
    }
    // The first row; Error::NoRow when none.
    Error One(R& out) const {
        detail::QuerySpec q = spec_;
        q.limit = 1;
        std::vector<Row> rows;
        Error e = detail::Select(detail::TableOf<R>(), q, rows);
        if (e) return e;
        if (rows.empty()) return Error::NoRow();
        detail::FromRow(rows[0], out);
        return {};
    }
    Error All(std::vector<R>& out) const {
        std::vector<Row> rows;
        Error e = detail::Select(detail::TableOf<R>(), spec_, rows);
        if (e) return e;
        for (const auto& r : rows) {
            R rec{};
            detail::FromRow(r, rec);
            out.push_back(std::move(rec));
        }
        return {};
    }

  private:
    detail::QuerySpec spec_;
};

// ---- raw statements (per-device tables, monthly tables, bulk updates) ----

// Backtick-quoted identifier with backticks doubled: safe for any text.
std::string QuoteIdent(std::string_view name);

struct ExecResult {
    std::int64_t rows_affected = 0;
    std::int64_t last_insert_id = 0;
    Error err;
};
ExecResult Exec(const std::string& sql, const std::vector<Param>& params = {});
Error RawQuery(const std::string& sql, const std::vector<Param>& params, std::vector<Row>& out);

}  // namespace orm
