// Table definitions and their synchronisation: the column and table DDL derived from a table
// definition, and RunSyncdb, which creates missing tables and adds missing columns and indexes
// of the registered tables. It never drops or changes what exists, since the tables are shared
// with the platform's other services.
#include <cstdio>
#include <set>

#include <fmt/format.h>

#include "orm/exec.h"

namespace orm {

namespace {

// ASCII lower case, applied to both registered names and the server's names before they are
// compared, so letter case alone never makes a table, column or index look missing.
std::string Lower(std::string s) {
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
}

// Accepts an optional sign, digits and at most one '.', and needs at least one digit: "-1.5" and
// "3." pass, while ".", "1e3" and "1,5" do not.
bool IsNumberText(const std::string& s) {
    if (s.empty()) return false;
    std::size_t i = (s[0] == '-' || s[0] == '+') ? 1 : 0;
    bool digit = false, point = false;
    for (; i < s.size(); ++i) {
        if (s[i] >= '0' && s[i] <= '9')
            digit = true;
        else if (s[i] == '.' && !point)
            point = true;
        else
            return false;
    }
    return digit;
}

// Doubles every quote and backslash inside single quotes, so it's becomes 'it''s' and a\b becomes
// 'a\\b'.
std::string StringLiteral(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'' || c == '\\') out += c;
        out += c;
    }
    out += '\'';
    return out;
}

// Float32 columns with digits set become exact decimals, so digits 10 and decimals 2 give
// numeric(10, 2). Text with no positive size gets varchar(255). A kind not handled by the switch
// falls back to longtext.
std::string ColumnType(const ColumnDef& c) {
    switch (c.kind) {
        case Kind::Int:
            return "integer";
        case Kind::Int64:
            return "bigint";
        case Kind::Float32:
            if (c.digits > 0) return fmt::format("numeric({}, {})", c.digits, c.decimals);
            return "double precision";
        case Kind::Text:
            return fmt::format("varchar({})", c.size > 0 ? c.size : 255);
        case Kind::LongText:
            return "longtext";
        case Kind::DateTime:
            return "datetime";
    }
    return "longtext";
}

// The column's definition after its name, by the table conventions.
std::string ColumnSpec(const ColumnDef& c) {
    // Primary key columns return before any nullability or default rule applies, and
    // auto_increment takes effect only on them.
    std::string s = ColumnType(c);
    if (c.primary) {
        if (c.auto_increment) s += " AUTO_INCREMENT";
        s += " NOT NULL PRIMARY KEY";
        return s;
    }
    // Nullable columns get neither NOT NULL nor a default.
    if (c.nullable) return s;
    s += " NOT NULL";
    switch (c.kind) {
        case Kind::Int:
        case Kind::Int64:
        case Kind::Float32:
            s += " DEFAULT ";
            // An empty default becomes 0 and numeric text is written bare; any other text is
            // quoted, so def "abc" gives DEFAULT 'abc'.
            s += c.def.empty() ? "0" : IsNumberText(c.def) ? c.def : StringLiteral(c.def);
            break;
        case Kind::Text:
            s += " DEFAULT ";
            // Text columns always get a default, so an empty def gives DEFAULT ''.
            s += StringLiteral(c.def);
            break;
        case Kind::LongText:
        // These kinds are NOT NULL with no default.
        case Kind::DateTime:
            break;
    }
    return s;
}

// Table "user" and column "email" give "user_email"; the sync looks for this same name when it
// decides whether an index exists.
std::string IndexName(const TableDef& t, const ColumnDef& c) {
    return t.table + "_" + c.column;
}

std::string IndexSql(const TableDef& t, const ColumnDef& c) {
    return fmt::format("CREATE INDEX {} ON {} ({})", QuoteIdent(IndexName(t, c)),
                       QuoteIdent(t.table), QuoteIdent(c.column));
}

std::string CreateTableSql(const TableDef& t) {
    std::string s = fmt::format("CREATE TABLE IF NOT EXISTS {} (\n", QuoteIdent(t.table));
    for (std::size_t i = 0; i < t.columns.size(); ++i) {
        s += fmt::format("    {} {}", QuoteIdent(t.columns[i].column), ColumnSpec(t.columns[i]));
        // Each column but the last is followed by a comma.
        s += i + 1 < t.columns.size() ? ",\n" : "\n";
    }
    s += ") DEFAULT CHARSET=utf8mb4";
    return s;
}

// Lower-cased first cell of each row, with NULL cells skipped; callers check err before they use
// the set.
std::set<std::string> NameSet(const std::string& sql, const std::vector<Param>& params,
                              Error& err) {
    std::vector<Row> rows;
    std::set<std::string> out;
    err = detail::Run("db.Query", sql, params, &rows);
    for (const auto& r : rows) {
        if (!r.empty() && r[0]) out.insert(Lower(*r[0]));
    }
    return out;
}

void Print(bool verbose, const std::string& line) {
    if (verbose) std::fwrite(line.data(), 1, line.size(), stdout);
}

// Statement text indented under its progress line, as the output shows it.
std::string Indented(const std::string& sql) {
    // Each line of a multi-line statement such as CREATE TABLE starts with four spaces, and the
    // text ends with a newline.
    std::string out = "    ";
    for (char c : sql) {
        out += c;
        if (c == '\n') out += "    ";
    }
    out += '\n';
    return out;
}

}  // namespace

Error RunSyncdb(bool verbose) {
    // Nothing is read or changed unless the default database is registered.
    if (!Registered()) return Error{0, "DataBase alias name `default` not registered", false};
    Error err;
    // Tables that already exist in the current schema, lower-cased for comparison.
    std::set<std::string> tables =
        NameSet("SELECT TABLE_NAME FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE()",
                {}, err);
    if (err) return err;

    for (const TableDef* t : detail::RegisteredTables()) {
        // A missing table is created together with its indexes. Indexed primary key columns are
        // left out, since the primary key is indexed already.
        if (!tables.count(Lower(t->table))) {
            Print(verbose, fmt::format("create table `{}` \n", t->table));
            std::vector<std::string> statements{CreateTableSql(*t)};
            for (const auto& c : t->columns) {
                if (c.indexed && !c.primary) statements.push_back(IndexSql(*t, c));
            }
            for (const auto& sql : statements) {
                err = detail::Run("db.Exec", sql, {}, nullptr);
                // Each statement is printed after it runs, so its error message appears beneath
                // it. The first failure ends the sync, and later tables are left untouched.
                Print(verbose, Indented(sql));
                if (err) {
                    Print(verbose, "    " + err.message + "\n");
                    // Flushed before returning, so the verbose output reaches the console even
                    // when the caller exits at once.
                    std::fflush(stdout);
                    return err;
                }
            }
            Print(verbose, "\n");
            // A table created here needs no column or index checks.
            continue;
        }

        Print(verbose, fmt::format("table `{}` already exists, skip\n", t->table));
        // Columns present on the server, lower-cased. Each missing column is added with the same
        // spec that CREATE TABLE would use.
        std::set<std::string> columns = NameSet(
            "SELECT COLUMN_NAME FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() "
            "AND TABLE_NAME = ?",
            {t->table}, err);
        if (err) return err;
        for (const auto& c : t->columns) {
            if (columns.count(Lower(c.column))) continue;
            std::string sql = fmt::format("ALTER TABLE {} ADD COLUMN {} {}", QuoteIdent(t->table),
                                          QuoteIdent(c.column), ColumnSpec(c));
            Print(verbose, fmt::format("add column `{}` for table `{}`\n", c.column, t->table));
            err = detail::Run("db.Exec", sql, {}, nullptr);
            Print(verbose, Indented(sql));
            if (err) {
                Print(verbose, "    " + err.message + "\n");
                std::fflush(stdout);
                return err;
            }
        }
        // Index names are compared with IndexName, so an index on the column under any other name
        // does not count, and one under this name is created.
        std::set<std::string> indexes = NameSet(
            "SELECT INDEX_NAME FROM information_schema.STATISTICS WHERE TABLE_SCHEMA = "
            "DATABASE() AND TABLE_NAME = ?",
            {t->table}, err);
        if (err) return err;
        for (const auto& c : t->columns) {
            if (!c.indexed || c.primary || indexes.count(Lower(IndexName(*t, c)))) continue;
            std::string sql = IndexSql(*t, c);
            Print(verbose,
                  fmt::format("create index `{}` for table `{}`\n", IndexName(*t, c), t->table));
            err = detail::Run("db.Exec", sql, {}, nullptr);
            Print(verbose, Indented(sql));
            if (err) {
                Print(verbose, "    " + err.message + "\n");
                std::fflush(stdout);
                return err;
            }
        }
    }
    // Flushed so the whole verbose report is on the console before success is returned.
    std::fflush(stdout);
    return {};
}

}  // namespace orm
