// Device message type 12: device events. Each event becomes a `warning` record with code 100 +
// its kind; event 101 is told to the administrators first; the monitoring task periods follow
// events 115 (started), 116 (record printed) and 117 (ended), and so does the device's
// monitoring flag. Every event is offered to the company's notice strategies before it is
// stored. The message is answered with status 1, or 3 when an event lies more than 10 s ahead.
//
// As for alarms, an event that cannot be stored for a reason that may pass (or whose task period
// or device cannot be read) leaves the message unanswered with its repeat marks lifted.
#include <limits>

#include "MqttServer/MqttServer.h"
#include "MqttServer/V3MqttHandle.h"
#include "MqttServer/WarningNotice/WarningNotice.h"
#include "lib/MinuteToDataTime.h"
#include "logs/LogPrintln.h"
#include "models/Device/DeviceTask.h"
#include "models/Warning/Warning.h"
#include "models/store_outcome.h"

namespace MqttServer {

namespace {

constexpr std::int64_t kFutureTolerance = 10;  // seconds an event may lie ahead of the server
constexpr std::string_view kUnstored = "设备事件 存储失败，不回复，等待设备重发";

constexpr std::int64_t kEventCodeBase = 100;
constexpr std::int64_t kAdminEvent = 101;
constexpr std::int64_t kTaskStart = 115;
constexpr std::int64_t kTaskPrint = 116;
constexpr std::int64_t kTaskEnd = 117;

// Opens, splits or closes the device's task period for events 115, 116 and 117 and sets the
// remark and the monitoring flag they carry. Returns the error that stops the handling: the
// newest period unread, or a new period that could not be stored for a reason that may pass.
std::string FollowTask(Device::Device& device, Warning::Warning& r) {
    Device::DeviceTask task;
    const auto read_newest = [&]() -> bool {
        auto [newest, found] = Device::Read_DeviceTask_All_Limit_1(r.T_sn);
        if (found == models::Found::Error) return false;
        task = newest;  // all zero when there is none
        return true;
    };
    // A period left open by a failed close would stay open (or a split would add a second one).
    const auto save = [&](const Device::DeviceTask& period) -> std::string {
        orm::Error err = Device::Update_DeviceTask(period);
        return err && !models::IsPermanent(err) ? "Update_DeviceTask " + err.str() : "";
    };
    const auto add = [&](const Device::DeviceTask& period) -> std::string {
        logs::Println("插入新任务");
        auto [id, err] = Device::Add_DeviceTask(period);
        return err && !models::IsPermanent(err) ? err.str() : "";
    };

    switch (r.T_tp) {
        case kTaskStart: {
            r.T_Remark = "开始监测任务";
            if (!read_newest()) return "Read_DeviceTask_All_Limit_1";
            logs::Println("DeviceTask_r.id:", task.Id);
            if (task.Id != 0 && task.T_Ut_end.IsZero()) {
                logs::Println("没有结束 强制 更新上一条");
                task.T_Ut_end = r.T_Ut;
                if (auto err = save(task); !err.empty()) return err;
            }
            Device::DeviceTask period;
            period.T_sn = r.T_sn;
            period.T_Ut_start = r.T_Ut;
            period.T_Ut = r.T_Ut;
            period.T_State = 1;
            if (auto err = add(period); !err.empty()) return err;
            device.T_monitor = 1;
            return "";
        }
        case kTaskPrint: {
            r.T_Remark = "中途打印任务";
            if (!read_newest()) return "Read_DeviceTask_All_Limit_1";
            if (task.Id == 0 || !task.T_Ut_end.IsZero()) return "";
            task.T_Ut_end = r.T_Ut;
            task.T_State = 3;
            if (auto err = save(task); !err.empty()) return err;
            Device::DeviceTask period;
            period.T_sn = r.T_sn;
            period.T_Ut_start = task.T_Ut_start;
            period.T_Ut = r.T_Ut;
            period.T_State = 1;
            return add(period);
        }
        case kTaskEnd: {
            r.T_Remark = "结束监测任务";
            if (!read_newest()) return "Read_DeviceTask_All_Limit_1";
            if (task.Id != 0 && task.T_Ut_end.IsZero()) {
                task.T_Ut_end = r.T_Ut;
                task.T_State = 2;
                if (auto err = save(task); !err.empty()) return err;
            }
            device.T_monitor = 0;
            return "";
        }
        default:
            return "";
    }
}

}  // namespace

std::int64_t EventCode(const nlohmann::json& item) {
    std::int64_t code = 0;
    if (__builtin_add_overflow(kEventCodeBase, lib::To_int(DataValue(item, "tp")), &code)) {
        return std::numeric_limits<std::int64_t>::max();
    }
    return code;
}

void handle_device_event(Device::Device& device, const Ms2m_Project& env,
                         const std::string& payload) {
    Ms2_Project_list msg;
    if (auto err = Decode_Ms2_Project_list(payload, msg); !err.empty()) {
        logs::PrintlnError("MqttServer", "JSON反序列化失败[Ms_project_2]", payload, err);
        return Reply(device, env, 1);
    }
    const std::string alarm_key = device.T_sn + "|" + std::to_string(msg.mid);
    if (Warning::Redis_Warning_Repeat_T_sn_Msid(alarm_key) && !env.handle_again) {
        logs::Println("MqttServer", " 存在报警 跳过:", payload);
        return Reply(device, env, 1);
    }
    const auto stop = [&](const std::string& reason) {
        StopAlarmUnstored(env, alarm_key, kUnstored, reason);
    };

    std::int64_t status = 1;
    for (const auto& item : msg.data) {
        Warning::Warning r;
        r.T_tp = EventCode(item);
        r.T_sn = device.T_sn;
        r.T_id = -1;
        r.T_Msid = msg.mid;
        r.T_D_name = device.T_devName;
        r.T_DS_name = device.T_devName;
        const std::int64_t ut = ReadUt(item);
        r.T_Ut = lib::Time::FromUnix(ut);
        r.T_Remark = lib::To_string(DataValue(item, "msg"));
        r.T_State = 1;

        if (ut > lib::Now().Unix() + kFutureTolerance) {
            status = 3;
            continue;
        }
        std::int64_t fut = ReadUnix(item, "fut");
        if (fut == 0) fut = ut;
        r.T_fUt = lib::Time::FromUnix(fut);
        const std::int64_t duration = Duration(ut, fut);
        logs::Println(std::to_string(msg.mid) + "持续时间:", duration);
        if (duration > 0) r.T_Remark += " 已持续" + lib::MinuteToDataTime(duration);
        if (!CompleteCompany(r)) return stop("Read_Device_ByT_sn");

        if (r.T_tp == kAdminEvent) {
            r.T_State = 3;
            WarningNotice::WarningToAdminId(r, {});
        } else if (auto err = FollowTask(device, r); !err.empty()) {
            return stop(err);
        }
        WarningNotice::WarningCompanyNotice(r, 0, 0);
        auto [id, err] = Warning::Add_Warning(r);
        if (err && !models::IsPermanent(err)) return stop(err.str());
    }
    Reply(device, env, status);
}

}  // namespace MqttServer
