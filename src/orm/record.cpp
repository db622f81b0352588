// Record operations derived from a table definition: read by fields, insert with time stamps,
// update of named columns by primary key, filtered queries; and the parsing of row text back into
// record fields. Every statement text is built from the definition's own column names (quoted),
// every value is a bound parameter.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "orm/exec.h"

namespace orm {

namespace {

// Field names of the time stamp columns. TimeStampIndex matches them exactly against a column's
// field name, and only for DateTime columns, so a text column named CreateTime is never stamped.
constexpr std::string_view kCreateTime = "CreateTime";
constexpr std::string_view kUpdateTime = "UpdateTime";

// Folds only ASCII A-Z to lower case before comparing, so "UserId" equals "userid"; every other
// byte must match exactly.
bool IEquals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// Index of the first column marked primary, or -1 when none is; ReadOne without lookup fields and
// Update refuse a table that has none.
int PrimaryIndex(const TableDef& t) {
    for (std::size_t i = 0; i < t.columns.size(); ++i) {
        if (t.columns[i].primary) return static_cast<int>(i);
    }
    return -1;
}

int TimeStampIndex(const TableDef& t, std::string_view field) {
    for (std::size_t i = 0; i < t.columns.size(); ++i) {
        if (t.columns[i].name == field && t.columns[i].kind == Kind::DateTime) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

Error UnknownField(const TableDef& t, std::string_view name) {
    return Error{0, fmt::format("wrong db field/column name `{}` for table `{}`", name, t.table),
                 false};
}

// Every column in definition order, so cell i of each returned row belongs to column i and
// ParseInto can read it by that index.
std::string SelectList(const TableDef& t) {
    std::string s;
    for (std::size_t i = 0; i < t.columns.size(); ++i) {
        if (i) s += ", ";
        s += QuoteIdent(t.columns[i].column);
    }
    return s;
}

// A key counts as unset when it holds 0, an empty string or null; any other alternative, such as a
// time, is never treated as unset.
bool IsZeroKey(const Param& p) {
    if (auto i = std::get_if<std::int64_t>(&p)) return *i == 0;
    if (auto s = std::get_if<std::string>(&p)) return s->empty();
    return std::holds_alternative<std::nullptr_t>(p);
}

}  // namespace

// Snake case from a field name: each upper-case letter after the first becomes '_' plus its lower
// case, so "UserId" gives "user_id" and "ID" gives "i_d"; other characters pass unchanged.
std::string ColumnName(std::string_view field_name) {
    std::string out;
    out.reserve(field_name.size() + 4);
    for (std::size_t i = 0; i < field_name.size(); ++i) {
        char c = field_name[i];
        if (c >= 'A' && c <= 'Z') {
            if (i > 0) out += '_';
            c = static_cast<char>(c - 'A' + 'a');
        }
        out += c;
    }
    return out;
}

// Exact field names are tried first, so a field name wins over a column whose name matches it only
// when case is ignored.
int TableDef::FieldIndex(std::string_view field_name) const {
    for (std::size_t i = 0; i < columns.size(); ++i) {
        if (columns[i].name == field_name) return static_cast<int>(i);
    }
    // Column names are accepted too, as the server compares them: without regard to case.
    for (std::size_t i = 0; i < columns.size(); ++i) {
        if (IEquals(columns[i].column, field_name)) return static_cast<int>(i);
    }
    return -1;
}

namespace detail {

// values holds one entry per column in definition order, and each lookup value is taken from its
// column's slot, not from its position in by_fields. With no fields given, the primary key is the
// lookup.
Error ReadOne(const TableDef& t, const std::vector<Param>& values,
              const std::vector<std::string>& by_fields, Row& out) {
    std::vector<std::string> by = by_fields;
    if (by.empty()) {
        int pk = PrimaryIndex(t);
        if (pk < 0) return Error{0, fmt::format("table `{}` has no primary key", t.table), false};
        by.push_back(t.columns[pk].name);
    }
    std::string sql = fmt::format("SELECT {} FROM {} WHERE ", SelectList(t), QuoteIdent(t.table));
    std::vector<Param> params;
    for (std::size_t i = 0; i < by.size(); ++i) {
        int k = t.FieldIndex(by[i]);
        if (k < 0) return UnknownField(t, by[i]);
        if (i) sql += " AND ";
        sql += QuoteIdent(t.columns[k].column);
        sql += " = ?";
        params.push_back(values[k]);
    }
    // Only one row is fetched, so a lookup on a non-unique field returns whichever match the
    // server sends first.
    sql += " LIMIT 1";
    std::vector<Row> rows;
    Error e = Run("db.QueryRow", sql, params, &rows);
    if (e) return e;
    // An empty result becomes Error::NoRow, which callers can tell apart from a failed query.
    if (rows.empty()) return Error::NoRow();
    out = std::move(rows[0]);
    return {};
}

Error Insert(const TableDef& t, std::vector<Param>& values, std::int64_t& new_id) {
    new_id = 0;
    // One clock reading serves both stamps, so a new row's CreateTime and UpdateTime are equal.
    lib::Time now = lib::Now();
    for (std::string_view stamp : {kCreateTime, kUpdateTime}) {
        int k = TimeStampIndex(t, stamp);
        if (k < 0) continue;
        // Only a slot that holds a time, and a zero one, is filled; a time the caller set is kept.
        auto* v = std::get_if<lib::Time>(&values[k]);
        if (v && v->IsZero()) *v = now;
    }
    std::string cols, marks;
    std::vector<Param> params;
    params.reserve(values.size());
    // A nonzero auto-increment value is inserted as given. The comma test looks at params rather
    // than i, since a skipped first column leaves nothing before the next.
    for (std::size_t i = 0; i < t.columns.size(); ++i) {
        const ColumnDef& c = t.columns[i];
        if (c.auto_increment && IsZeroKey(values[i])) continue;  // the table assigns it
        if (!params.empty()) {
            cols += ", ";
            marks += ", ";
        }
        cols += QuoteIdent(c.column);
        marks += '?';
        params.push_back(values[i]);
    }
    std::string sql =
        fmt::format("INSERT INTO {} ({}) VALUES ({})", QuoteIdent(t.table), cols, marks);
    return Run("db.Exec", sql, params, nullptr, nullptr, &new_id);
}

Error Update(const TableDef& t, std::vector<Param>& values, const std::vector<std::string>& fields,
             std::int64_t& rows) {
    rows = 0;
    int pk = PrimaryIndex(t);
    if (pk < 0) return Error{0, fmt::format("table `{}` has no primary key", t.table), false};
    // An unset key (0, "" or null) is refused before any statement is built.
    if (IsZeroKey(values[pk])) return Error{0, "missed pk value", false};

    std::vector<int> set;
    // With no fields named, every column except the key is written; named fields are resolved to
    // column indexes and repeats are dropped, so {"Name", "Name"} sets that column once.
    if (fields.empty()) {
        for (std::size_t i = 0; i < t.columns.size(); ++i) {
            if (static_cast<int>(i) != pk) set.push_back(static_cast<int>(i));
        }
    } else {
        for (const auto& f : fields) {
            int k = t.FieldIndex(f);
            if (k < 0) return UnknownField(t, f);
            if (std::find(set.begin(), set.end(), k) == set.end()) set.push_back(k);
        }
    }
    // create_time is never changed by an update; update_time always is.
    int created = TimeStampIndex(t, kCreateTime);
    // Drops the CreateTime column even when a caller named it; a table without one gives -1, which
    // matches no entry.
    std::erase(set, created);
    int updated = TimeStampIndex(t, kUpdateTime);
    if (updated >= 0) {
        // The new time is written into values as well, so the caller's record holds the stamp that
        // was stored.
        values[updated] = lib::Now();
        if (std::find(set.begin(), set.end(), updated) == set.end()) set.push_back(updated);
    }
    // For example, fields {"CreateTime"} on a table with no UpdateTime column leave nothing to
    // set.
    if (set.empty()) return Error{0, "no column to update", false};

    std::string sql = fmt::format("UPDATE {} SET ", QuoteIdent(t.table));
    std::vector<Param> params;
    for (std::size_t i = 0; i < set.size(); ++i) {
        if (i) sql += ", ";
        sql += QuoteIdent(t.columns[set[i]].column);
        sql += " = ?";
        params.push_back(values[set[i]]);
    }
    // The key value is bound after all SET values, matching the order of the placeholders.
    sql += " WHERE ";
    sql += QuoteIdent(t.columns[pk].column);
    sql += " = ?";
    params.push_back(values[pk]);
    return Run("db.Exec", sql, params, nullptr, &rows);
}

Error Select(const TableDef& t, const QuerySpec& q, std::vector<Row>& out) {
    std::string sql = fmt::format("SELECT {} FROM {}", SelectList(t), QuoteIdent(t.table));
    std::vector<Param> params;
    for (std::size_t i = 0; i < q.where.size(); ++i) {
        int k = t.FieldIndex(q.where[i].field);
        if (k < 0) return UnknownField(t, q.where[i].field);
        // Conditions are only equality tests joined by AND; the first one opens the WHERE clause.
        sql += i ? " AND " : " WHERE ";
        sql += QuoteIdent(t.columns[k].column);
        sql += " = ?";
        params.push_back(q.where[i].value);
    }
    for (std::size_t i = 0; i < q.order.size(); ++i) {
        std::string_view f = q.order[i];
        // A leading '-' sorts descending: "-Id" orders that field's column DESC, "Id" orders it
        // ASC.
        bool desc = !f.empty() && f.front() == '-';
        if (desc) f.remove_prefix(1);
        int k = t.FieldIndex(f);
        if (k < 0) return UnknownField(t, f);
        sql += i ? ", " : " ORDER BY ";
        sql += QuoteIdent(t.columns[k].column);
        sql += desc ? " DESC" : " ASC";
    }
    if (q.limit >= 0 || q.offset > 0) {
        // An offset needs a limit in MySQL: "no limit" is the largest row count.
        sql += " LIMIT ?";
        // For example, limit -1 with offset 20 gives LIMIT int64-max OFFSET 20, limit 0 fetches no
        // row, and limit -1 with offset 0 adds no clause at all.
        params.push_back(q.limit >= 0 ? q.limit : std::numeric_limits<std::int64_t>::max());
        if (q.offset > 0) {
            sql += " OFFSET ?";
            params.push_back(q.offset);
        }
    }
    out.clear();
    return Run("db.Query", sql, params, &out);
}

// An index past the row or a NULL cell gives 0.
void ParseInto(const Row& row, std::size_t i, std::int64_t& out) {
    out = 0;
    if (i >= row.size() || !row[i]) return;
    const std::string& s = *row[i];
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    // Succeeds only when the whole text is an integer: "42" returns here, while "12.7" parses 12,
    // stops at '.', and falls through.
    if (ec == std::errc() && p == s.data() + s.size()) return;
    // A decimal column read into an integer field: keep the whole part.
    double d = 0;
    auto [q, ec2] = std::from_chars(s.data(), s.data() + s.size(), d);
    // A partial integer parse has already written into out, so it is reset before the decimal
    // attempt.
    out = 0;
    // The bound keeps the cast inside the int64 range. The cast truncates toward zero, so "12.7"
    // gives 12 and "-3.9" gives -3; text that is no number, or is too large, leaves 0.
    if (ec2 == std::errc() && std::isfinite(d) && std::fabs(d) < 9.2e18) {
        out = static_cast<std::int64_t>(d);
    }
}

void ParseInto(const Row& row, std::size_t i, float& out) {
    out = 0;
    if (i >= row.size() || !row[i]) return;
    const std::string& s = *row[i];
    double d = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
    // Trailing text is ignored, so "1.5kg" gives 1.5; text that is no number, or lies outside
    // double range, leaves 0.
    if (ec == std::errc()) out = static_cast<float>(d);
}

void ParseInto(const Row& row, std::size_t i, std::string& out) {
    // A missing index and a NULL cell both give an empty string, the same as an empty cell.
    if (i >= row.size() || !row[i]) {
        out.clear();
        return;
    }
    out = *row[i];
}

void ParseInto(const Row& row, std::size_t i, lib::Time& out) {
    out = lib::Time();
    if (i >= row.size() || !row[i]) return;
    // Text that ParseLocal rejects leaves the zero time, the same result as NULL.
    if (auto t = lib::Time::ParseLocal(*row[i])) out = *t;
}

}  // namespace detail

}  // namespace orm
