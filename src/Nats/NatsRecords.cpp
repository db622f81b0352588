// Field lists of the command records and the encoding of the alarm reply.
#include "Nats/NatsRecords.h"

namespace Nats {

// Entries are matched by exact name against map keys, and by position against an array payload. An
// array for this record must therefore carry exactly these 22 values in this order; inserting,
// removing or reordering an entry shifts every later value into the wrong field.
std::span<const WireField<Device::DeviceParameter>> DeviceParameterFields() {
    using P = Device::DeviceParameter;
    // A function-local static is built once, on the first call, so the returned span points at
    // storage that lives for the rest of the program.
    static const WireField<P> fields[] = {
        {"Id", &P::Id},
        {"T_sn", &P::T_sn},
        {"T_name", &P::T_name},
        {"T_saveT", &P::T_saveT},
        {"T_overA", &P::T_overA},
        {"T_outA", &P::T_outA},
        {"T_lostA", &P::T_lostA},
        {"T_bat", &P::T_bat},
        {"T_warn", &P::T_warn},
        {"T_warnD", &P::T_warnD},
        {"T_speed", &P::T_speed},
        {"T_dormancy", &P::T_dormancy},
        {"T_snum", &P::T_snum},
        {"T_btname", &P::T_btname},
        {"T_btsid", &P::T_btsid},
        {"T_btchar", &P::T_btchar},
        {"T_uuid", &P::T_uuid},
        {"T_Msid", &P::T_Msid},
        {"T_SendState", &P::T_SendState},
        {"T_State", &P::T_State},
        {"CreateTime", &P::CreateTime},
        {"UpdateTime", &P::UpdateTime},
    };
    return fields;
}

// An array payload for a sensor row must hold exactly 23 values, one per entry below, in this
// order.
std::span<const WireField<Device::DeviceSensorParameter>> DeviceSensorParameterFields() {
    using P = Device::DeviceSensorParameter;
    static const WireField<P> fields[] = {
        {"Id", &P::Id},
        {"T_sn", &P::T_sn},
        {"T_id", &P::T_id},
        {"T_name", &P::T_name},
        {"T_Tlower", &P::T_Tlower},
        {"T_Tupper", &P::T_Tupper},
        {"T_RHlower", &P::T_RHlower},
        {"T_RHupper", &P::T_RHupper},
        {"T_enprel", &P::T_enprel},
        {"T_tprel", &P::T_tprel},
        {"T_tpreu", &P::T_tpreu},
        {"T_hprel", &P::T_hprel},
        {"T_hpreu", &P::T_hpreu},
        {"T_speed", &P::T_speed},
        {"T_sense", &P::T_sense},
        {"T_en", &P::T_en},
        {"T_free", &P::T_free},
        {"T_uuid", &P::T_uuid},
        {"T_Msid", &P::T_Msid},
        {"T_SendState", &P::T_SendState},
        {"T_State", &P::T_State},
        {"CreateTime", &P::CreateTime},
        {"UpdateTime", &P::UpdateTime},
    };
    return fields;
}

// An array payload is exactly two values: the T_sn first, then the T_task.
std::span<const WireField<Device_task>> Device_taskFields() {
    static const WireField<Device_task> fields[] = {
        {"T_sn", &Device_task::T_sn},
        {"T_task", &Device_task::T_task},
    };
    return fields;
}

std::span<const WireField<ProductUpgrade_T>> ProductUpgrade_TFields() {
    using U = ProductUpgrade_T;
    // An array payload is three values: serial, version, file.
    static const WireField<U> fields[] = {
        {"T_sn", &U::T_sn},
        {"T_version", &U::T_version},
        {"T_file", &U::T_file},
    };
    return fields;
}

std::span<const WireField<T_Warning>> T_WarningFields() {
    using W = T_Warning;
    // The positional order runs row by row, left to right: T_tp, T_sn, T_D_name, T_id, T_DS_name,
    // T_Remark, T_Ut, T_ToAdmin, T_State.
    static const WireField<W> fields[] = {
        {"T_tp", &W::T_tp}, {"T_sn", &W::T_sn},           {"T_D_name", &W::T_D_name},
        {"T_id", &W::T_id}, {"T_DS_name", &W::T_DS_name}, {"T_Remark", &W::T_Remark},
        {"T_Ut", &W::T_Ut}, {"T_ToAdmin", &W::T_ToAdmin}, {"T_State", &W::T_State},
    };
    return fields;
}

std::string Encode_T_R(const T_R& r) {
    msgpack::sbuffer buf;
    msgpack::packer<msgpack::sbuffer> pk(buf);
    // Exactly two pairs, Code before Msg, so the bytes come out the same for equal replies.
    pk.pack_map(2);
    pk.pack("Code");
    // A plain pack would choose the shortest form; 200 would become cc c8. The fixed form always
    // writes d1 followed by two big-endian bytes, so kCodeOk is d1 00 c8.
    pk.pack_fix_int16(r.Code);
    pk.pack("Msg");
    pk.pack(r.Msg);
    // The string is built from data and size, so zero bytes inside the encoding are kept.
    return std::string(buf.data(), buf.size());
}

}  // namespace Nats
