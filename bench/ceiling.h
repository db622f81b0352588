// The ceiling: how fast MySQL takes the very INSERTs the service issued, with nothing else in
// the way. The readings of the messages the service acknowledged in the measured phase are
// inserted again, after the tables were emptied, through MariaDB Connector/C prepared statements
// (the service's statement text and bind types) over as many connections as the service's pool
// may open. Each connection owns the devices d with d mod P equal to its number and keeps one
// prepared statement per table, so no statement is ever prepared twice.
//
// RunCeiling blocks until all rows are in; it runs its own threads.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "figures.h"
#include "load_client.h"
#include "reading_plan.h"
#include "sql_session.h"
#include "stack_settings.h"

namespace bench {

struct CeilingFigures {
    int connections = 0;
    std::int64_t rows = 0;    // inserted
    std::int64_t errors = 0;  // inserts that failed
    std::string first_error;
    double seconds = 0;
    double rows_per_s = 0;
    std::map<std::string, double> cpu_ms_per_1k;  // per process, per 1,000 rows
};

inline CeilingFigures RunCeiling(
    const StackSettings& stack, const std::string& schema, const ReadingPlan& plan,
    const std::vector<SentMessage>& messages,
    const std::map<std::pair<int, std::int64_t>, std::int64_t>& param_id, int connections,
    const CpuMeter& cpu) {
    CeilingFigures f;
    f.connections = std::max(1, connections);
    struct Job {
        std::string table;
        SqlSession::ReadingRow row;
    };
    std::vector<std::vector<Job>> work(static_cast<std::size_t>(f.connections));
    for (const SentMessage& s : messages) {
        if (s.k < 0 || s.status != 1) continue;
        for (int j = 0; j < plan.readings_per_message(); ++j) {
            const PlannedReading r = plan.Reading(s.device, s.k, j);
            const auto sp = param_id.find({s.device, r.sensor});
            Job job{ReadingPlan::Table(s.device),
                    {r.sensor, r.t, r.h, ReadingPlan::kSite, LocalTimeText(r.ut),
                     sp == param_id.end() ? 0 : sp->second}};
            work[static_cast<std::size_t>(s.device % f.connections)].push_back(std::move(job));
        }
    }

    std::vector<std::unique_ptr<SqlSession>> sessions;
    for (int c = 0; c < f.connections; ++c) {
        auto db = std::make_unique<SqlSession>();
        std::string err;
        if (!db->Connect(stack.mysql_host, stack.mysql_port, stack.mysql_user, stack.mysql_password,
                         schema, err)) {
            f.errors = 1;
            f.first_error = "connect: " + err;
            return f;
        }
        sessions.push_back(std::move(db));
    }
    // Emptied first, outside the timing: the service also started on (nearly) empty tables.
    for (int d = 0; d < plan.devices(); ++d) {
        if (auto err = sessions[0]->Exec("TRUNCATE TABLE " + QuoteName(ReadingPlan::Table(d)));
            !err.empty()) {
            f.errors = 1;
            f.first_error = "truncate: " + err;
            return f;
        }
    }

    std::atomic<std::int64_t> inserted{0}, failed{0};
    std::mutex error_lock;
    const auto cpu_before = cpu.Sample();
    const auto started = Clock::now();
    std::vector<std::thread> threads;
    for (int c = 0; c < f.connections; ++c) {
        threads.emplace_back([&, c] {
            SqlSession& db = *sessions[static_cast<std::size_t>(c)];
            for (const Job& job : work[static_cast<std::size_t>(c)]) {
                if (auto err = db.InsertReading(job.table, job.row); err.empty()) {
                    ++inserted;
                } else {
                    ++failed;
                    std::lock_guard<std::mutex> g(error_lock);
                    if (f.first_error.empty()) f.first_error = err;
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    f.seconds = std::chrono::duration<double>(Clock::now() - started).count();
    const auto cpu_after = cpu.Sample();
    f.rows = inserted;
    f.errors = failed;
    if (f.seconds > 0) f.rows_per_s = double(f.rows) / f.seconds;
    for (const auto& [proc, after] : cpu_after) {
        auto before = cpu_before.find(proc);
        if (before == cpu_before.end() || before->second < 0 || after < 0 || f.rows == 0) continue;
        f.cpu_ms_per_1k[proc] = (after - before->second) * 1000.0 / double(f.rows) * 1000.0;
    }
    return f;
}

}  // namespace bench
