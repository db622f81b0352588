// Internal to the mapper: the one path by which every statement reaches MariaDB (a pooled
// connection, the prepared-statement cache, the statement log line). Safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "orm/orm.h"

namespace orm::detail {

// Runs sql on a connection of the pool "default" and logs it on the mapper channel under the
// operation name op ("db.Exec", "db.Query", "db.QueryRow"). With parameters the statement is a
// cached server-side prepared statement; without, it goes as one plain query (nothing to bind,
// and DDL is not always preparable). Rows are filled when rows is given; affected rows and the
// insert id when their pointers are given.
Error Run(std::string_view op, const std::string& sql, const std::vector<Param>& params,
          std::vector<Row>* rows, std::int64_t* affected = nullptr,
          std::int64_t* insert_id = nullptr);

// The registered tables, in registration order.
std::vector<const TableDef*> RegisteredTables();

}  // namespace orm::detail
