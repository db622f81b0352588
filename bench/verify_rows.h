// The check after a run: every reading of a message the service acknowledged (status 1) must be
// a row of the device's readings table with the values sent and the sensor's parameter record
// id, and no row may be there that no message carried. Readings of messages that were never
// acknowledged may or may not have been stored; they are counted, not judged.
//
// Runs on one SqlSession; not thread-safe.
#pragma once

#include <cmath>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "load_client.h"
#include "reading_plan.h"
#include "sql_session.h"

namespace bench {

struct VerifyResult {
    std::int64_t acknowledged = 0;      // readings of acknowledged messages
    std::int64_t rows = 0;              // rows found in the readings tables
    std::int64_t missing = 0;           // acknowledged, no row
    std::int64_t extra = 0;             // a row no message carried
    std::int64_t wrong = 0;             // a row with other values than its reading
    std::int64_t unconfirmed = 0;       // a row of a message never acknowledged
    std::vector<std::string> examples;  // the first few faults, for the report
    std::string error;                  // the check itself failed

    bool ok() const { return error.empty() && missing == 0 && extra == 0 && wrong == 0; }
};

// param_id: the parameter record id in force for (device, sensor), as t_sp must hold it.
inline VerifyResult VerifyRows(
    SqlSession& db, const ReadingPlan& plan, const std::vector<SentMessage>& log,
    const std::map<std::pair<int, std::int64_t>, std::int64_t>& param_id) {
    struct Want {
        PlannedReading r;
        bool acknowledged;
    };
    VerifyResult v;
    // Per device: (sensor, local time text) -> the reading sent there.
    std::vector<std::map<std::pair<std::int64_t, std::string>, Want>> want(
        static_cast<std::size_t>(plan.devices()));
    for (const SentMessage& s : log) {
        if (s.k < 0) continue;
        const bool acked = s.status == 1;
        for (int j = 0; j < plan.readings_per_message(); ++j) {
            const PlannedReading r = plan.Reading(s.device, s.k, j);
            want[static_cast<std::size_t>(s.device)][{r.sensor, LocalTimeText(r.ut)}] = {r, acked};
            if (acked) ++v.acknowledged;
        }
    }
    auto fault = [&](std::int64_t& counter, const std::string& what) {
        ++counter;
        if (v.examples.size() < 5) v.examples.push_back(what);
    };
    for (int d = 0; d < plan.devices(); ++d) {
        std::vector<SqlRow> rows;
        const std::string table = ReadingPlan::Table(d);
        if (auto err = db.Exec(
                "SELECT `t_id`, `t_time`, `t_t`, `t_rh`, `t_site`, `t_sp` FROM " + QuoteName(table),
                &rows);
            !err.empty()) {
            v.error = table + ": " + err;
            return v;
        }
        auto& w = want[static_cast<std::size_t>(d)];
        for (const SqlRow& row : rows) {
            ++v.rows;
            const std::int64_t id = std::stoll(row[0].value_or("0"));
            const std::string time = row[1].value_or("");
            auto it = w.find({id, time});
            if (it == w.end()) {
                fault(v.extra, table + " has a row no message carried: t_id " + std::to_string(id) +
                                   " at " + time);
                continue;
            }
            const PlannedReading& r = it->second.r;
            const auto sp = param_id.find({d, id});
            const bool same = std::fabs(std::stod(row[2].value_or("nan")) - r.t) < 1e-6 &&
                              std::fabs(std::stod(row[3].value_or("nan")) - r.h) < 1e-6 &&
                              row[4].value_or("") == ReadingPlan::kSite && sp != param_id.end() &&
                              std::stoll(row[5].value_or("0")) == sp->second;
            if (!same) {
                fault(v.wrong, table + " row t_id " + std::to_string(id) + " at " + time +
                                   " holds other values than were sent");
            }
            if (!it->second.acknowledged) ++v.unconfirmed;
            w.erase(it);
        }
        for (const auto& [key, left] : w) {
            if (left.acknowledged) {
                fault(v.missing, table + " lacks the acknowledged reading of t_id " +
                                     std::to_string(key.first) + " at " + key.second);
            }
        }
    }
    return v;
}

}  // namespace bench
