// Monitoring task periods: descriptor of `device_task` and its insert, update and newest-row read.
#include "models/Device/DeviceTask.h"

#include "logs/LogPrintln.h"
#include "models/Device/field_def.h"

namespace Device {

using orm::Kind;

const orm::Descriptor<DeviceTask>& DeviceTask::Meta() {
    using T = DeviceTask;
    using F = detail::FieldDef<T>;
    // T_sn and the three time columns accept NULL; T_State defaults to 1.
    static const orm::Descriptor<T> d{
        "device_task",
        {
            F("Id", Kind::Int, &T::Id).Id(),
            F("T_sn", Kind::Text, &T::T_sn).Size(256).Nullable(),
            F("T_Ut_start", Kind::DateTime, &T::T_Ut_start).Nullable(),
            F("T_Ut_end", Kind::DateTime, &T::T_Ut_end).Nullable(),
            F("T_Ut", Kind::DateTime, &T::T_Ut).Nullable(),
            F("T_State", Kind::Int, &T::T_State).Default("1"),
        }};
    return d;
}

std::pair<std::int64_t, orm::Error> Add_DeviceTask(DeviceTask r) {
    r.Id = 0;
    std::int64_t id = 0;
    // The new key comes back through the id out-parameter rather than through r. A failure is
    // logged with Println, not PrintlnError.
    orm::Error e = orm::Insert(r, &id);
    if (e) {
        logs::Println("Add_DeviceTask", e.str());
        return {0, e};
    }
    return {id, {}};
}

orm::Error Update_DeviceTask(DeviceTask r) {
    // T_sn is not in the list, so this call never moves a row to another device.
    return orm::Update(r, {"T_Ut_start", "T_Ut_end", "T_Ut", "T_State"});
}

std::pair<DeviceTask, models::Found> Read_DeviceTask_All_Limit_1(const std::string& T_sn) {
    DeviceTask r{};
    // The highest Id is the most recently inserted row of the serial.
    const orm::Error e = orm::Query<DeviceTask>().Filter("T_sn", T_sn).OrderBy("-Id").One(r);
    const models::Found found = models::FoundOf(e);
    if (found == models::Found::Error) logs::PrintlnError("Read_DeviceTask_All_Limit_1", e.str());
    // "Not found" and errors both return a default record, so callers must check found before
    // using its fields.
    if (found != models::Found::Yes) return {DeviceTask{}, found};
    return {r, found};
}

}  // namespace Device
