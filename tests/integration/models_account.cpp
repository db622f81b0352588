// Accounts, companies, notice strategies and product types against the local MariaDB and Redis:
// the table layouts, cache-first reads of values written by other services, the company match
// of administrators, strategy order and the product type map.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <thread>

#include <fmt/format.h>

#include "cache/codec.h"
#include "conf/config.h"
#include "lib/Time.h"
#include "models/Account/Admin.h"
#include "models/Account/Company.h"
#include "models/Account/init.h"
#include "models/Company/CompanyNotice.h"
#include "models/Company/init.h"
#include "models/Product/ProductType.h"
#include "models/Product/init.h"
#include "orm/orm.h"
#include "stack_env.h"
#include "store_fixture.h"

namespace {

// Scratch schema name that every SQL helper here runs against; the suite drops it once all tests
// are done.
std::string schema;
// Redis database index that the tests seed cache values into and read back from.
int redis_db = 0;

// Values other services write into the caches, byte for byte (their clocks run at +08:00).
const std::string kAdminJson =
    R"({"Id":7,"T_uuid":"u-7","T_pid":2,"T_pids":"[1],[12]","T_power":3,"T_user":"zhang",)"
    R"("T_pass":"secret","T_name":"张三","T_phone":"13800000000","T_mail":"z@example.com",)"
    R"("T_wx":"oX1|张三","T_State":0,"CreateTime":"2024-03-05T10:20:30+08:00",)"
    R"("UpdateTime":"2024-03-05T10:20:30.123456789+08:00"})";
// 12.5 is exactly representable as a float, so T_money can be compared with 12.5f and can encode
// back as the same text.
const std::string kCompanyJson =
    R"({"Id":3,"T_mid":0,"T_name":"冷链物流","T_key":"k3","T_warning":1,"T_money":12.5,)"
    R"("T_State":1,"CreateTime":"2024-01-02T03:04:05+08:00",)"
    R"("UpdateTime":"2024-01-02T03:04:05+08:00"})";

// SHOW CREATE TABLE gives one row whose second column is the full DDL. at() throws when the table
// is missing, which fails the test instead of reading out of range.
std::string CreateTable(const std::string& table) {
    auto rows = stack_env::Sql(schema, "SHOW CREATE TABLE `" + table + "`");
    return rows.at(0).at(1).value_or("");
}

// Only the columns the tests read are filled. The name is built as "name" plus the id, so id 8
// reads back as "name8". The text is formatted straight into SQL, so uuid and pids must hold no
// quote.
void InsertAdmin(std::int64_t id, const std::string& uuid, const std::string& pids,
                 std::int64_t state) {
    stack_env::Sql(schema, fmt::format("INSERT INTO admin (ID, t_uuid, t_pids, t_name, t__state, "
                                       "create_time, update_time) VALUES ({}, '{}', '{}', "
                                       "'name{}', {}, NOW(), NOW())",
                                       id, uuid, pids, id, state));
}

// t_money is always 8.25, which a float holds exactly; CompanyIsCacheFirstThenInForceRow compares
// it with 8.25f.
void InsertCompany(std::int64_t id, const std::string& name, std::int64_t state) {
    stack_env::Sql(schema, fmt::format("INSERT INTO company (ID, t_name, t_money, t__state, "
                                       "create_time, update_time) VALUES ({}, '{}', 8.25, {}, "
                                       "NOW(), NOW())",
                                       id, name, state));
}

// The whole suite shares one schema, one Redis database and one module initialisation, so rows
// inserted by one test are visible to the others.
class AccountStore : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // The cached values carry +08:00; encoding back uses the local offset.
        store_fixture::SetTimeZone("CST-8");
        // This call fills schema and redis_db. Every later step depends on them, so it must come
        // before registering the database.
        store_fixture::UseScratchStore(schema, redis_db);
        ASSERT_FALSE(store_fixture::RegisterDataBase());
        ASSERT_TRUE(Account::Init());
        ASSERT_TRUE(Company::Init());
        // The product type loader stays asleep until a test wakes it.
        Product::Set_ProductType_LoaderTiming(std::chrono::hours(1), std::chrono::hours(1));
        ASSERT_TRUE(Product::Init());
        // The tests never create admin, company, company_notice, product_type or product_upgrade
        // themselves; they rely on this setup having done so.
        ASSERT_FALSE(orm::RunSyncdb(false));
    }
    // Only the schema is dropped; keys written to redis_db stay.
    static void TearDownTestSuite() { stack_env::DropSchema(schema); }
};

// Each expected fragment is looked up as a substring of the DDL. Extra columns or a different
// column order do not fail the test; a missing fragment reports the table, the fragment and the
// whole definition.
TEST_F(AccountStore, TablesFollowTheConventions) {
    struct Case {
        std::string table;
        std::vector<std::string> parts;
    };
    // The default of t__state differs per table: 1 for admin, 0 for company.
    const Case cases[] = {
        {"admin",
         {"`ID` int(11) NOT NULL AUTO_INCREMENT", "`t_pids` varchar(256) NOT NULL DEFAULT ''",
          "`t_mail` varchar(200) NOT NULL DEFAULT ''", "`t__state` int(11) NOT NULL DEFAULT 1",
          "`update_time` datetime NOT NULL"}},
        {"company",
         {"`t_money` decimal(12,2) NOT NULL DEFAULT 0", "`t_warning` int(11) NOT NULL DEFAULT 1",
          "`t__state` int(11) NOT NULL DEFAULT 0", "KEY `company_t_key` (`t_key`)"}},
        {"company_notice",
         {"`t__notice_wx` longtext NOT NULL", "`t__notice_mechanism` longtext NOT NULL",
          "`t__notice_bind` longtext NOT NULL", "KEY `company_notice_t_pid` (`t_pid`)"}},
        {"product_type", {"`t_model` varchar(256) NOT NULL DEFAULT ''"}},
        {"product_upgrade",
         {"`t_carryout` int(11) NOT NULL DEFAULT 0", "`create_time` datetime NOT NULL"}},
    };
    for (const auto& c : cases) {
        const std::string def = CreateTable(c.table);
        for (const auto& part : c.parts) {
            EXPECT_NE(def.find(part), std::string::npos) << c.table << ": " << part << "\n" << def;
        }
    }
}

// The read must decode what the other services wrote, and the encode must give back the same
// bytes.
TEST_F(AccountStore, CachedValuesOfOtherServicesDecodeAndEncodeBack) {
    stack_env::Redis(redis_db, {"SET", "redis_Vorn_User_Admin:u-7", kAdminJson});
    auto [admin, found] = Account::Redis_Admin_Get("u-7");
    ASSERT_TRUE(found);
    EXPECT_EQ(admin.Id, 7);
    EXPECT_EQ(admin.T_pids, "[1],[12]");
    EXPECT_EQ(admin.T_name, "张三");
    EXPECT_EQ(admin.T_phone, "13800000000");
    EXPECT_EQ(admin.T_wx, "oX1|张三");
    EXPECT_EQ(admin.T_State, 0);
    // UpdateTime keeps all nine fractional digits of its text, so the nanosecond count ends in
    // 123456789.
    EXPECT_EQ(admin.UpdateTime.UnixNano(), 1709605230123456789);
    // Byte equality checks three things together: field order, the +08:00 offset produced under
    // the CST-8 zone, and that CreateTime, which has no fraction, encodes without one.
    EXPECT_EQ(cache::Encode(admin), kAdminJson);

    stack_env::Redis(redis_db, {"SET", "redis_Company:3", kCompanyJson});
    auto [company, hit] = Account::Redis_Company_Get("3");
    ASSERT_TRUE(hit);
    EXPECT_EQ(company.T_name, "冷链物流");
    EXPECT_EQ(company.T_money, 12.5f);
    EXPECT_EQ(company.CreateTime.Unix(), 1704135845);
    EXPECT_EQ(cache::Encode(company), kCompanyJson);

    // Keys that name no field are ignored; a value that decodes only in part is still a hit.
    stack_env::Redis(
        redis_db, {"SET", "redis_Company:4", R"({"Id":4,"T_name":7,"T_money":1.5,"Extra":true})"});
    // T_name arrives as the number 7, so that field stays empty while Id and T_money still decode;
    // the key Extra is dropped.
    auto [partial, partial_hit] = Account::Redis_Company_Get("4");
    EXPECT_TRUE(partial_hit);
    EXPECT_EQ(partial.Id, 4);
    EXPECT_EQ(partial.T_name, "");
    EXPECT_EQ(partial.T_money, 1.5f);

    // An absent key is a miss, shown by second being false.
    EXPECT_FALSE(Account::Redis_Admin_Get("nobody").second);
}

// Empty strings and zero times are still written out, and a zero time encodes as
// 0001-01-01T00:00:00Z rather than with a local offset.
TEST_F(AccountStore, StrategyAndProductRecordsEncodeInFieldOrder) {
    Company::CompanyNotice n;
    n.Id = 2;
    n.T_pid = 3;
    n.T_name = "默认";
    n.T_Notice_wx = "o1/张三|";
    n.T_Notice_mechanism = "1,1,1,1";
    n.T_State = 1;
    EXPECT_EQ(cache::Encode(n),
              R"({"Id":2,"T_pid":3,"T_name":"默认","T_Notice_wx":"o1/张三|",)"
              R"("T_Notice_phone":"","T_Notice_message":"","T_Notice_mailbox":"",)"
              R"("T_Notice_mechanism":"1,1,1,1","T_Notice_bind":"","T_State":1,)"
              R"("CreateTime":"0001-01-01T00:00:00Z","UpdateTime":"0001-01-01T00:00:00Z"})");
    // Aggregate order here is Id, T_name, T_model, the same order the encoded text must keep.
    Product::ProductType p{5, "温湿度记录仪", "KF-TH"};
    EXPECT_EQ(cache::Encode(p), R"({"Id":5,"T_name":"温湿度记录仪","T_model":"KF-TH"})");
}

TEST_F(AccountStore, AccountByUuidIsCacheFirstAndById) {
    // u-7 is cached as inactive and its row is inactive too; u-8 is only in the table.
    stack_env::Redis(redis_db, {"SET", "redis_Vorn_User_Admin:u-7", kAdminJson});
    InsertAdmin(7, "u-7", "[1]", 0);
    InsertAdmin(8, "u-8", "[2]", 1);

    // u-7 comes back from the cache with the cached name, even though its row has t__state 0.
    auto [cached, err] = Account::Read_Admin_ByUuid("u-7");
    EXPECT_FALSE(err) << err.str();
    EXPECT_EQ(cached.T_name, "张三");
    // Row 7 exists but has t__state 0, and the read by id reports no_row for it. So a read by id
    // does not return what the cache gave for u-7.
    EXPECT_TRUE(Account::Read_Admin_Byid(7).second.no_row);

    auto [from_table, err8] = Account::Read_Admin_ByUuid("u-8");
    EXPECT_FALSE(err8) << err8.str();
    EXPECT_EQ(from_table.Id, 8);
    EXPECT_EQ(from_table.T_name, "name8");
    // A value read from the table is not written back into the cache.
    EXPECT_FALSE(stack_env::Redis(redis_db, {"GET", "redis_Vorn_User_Admin:u-8"}).has_value());

    auto [by_id, err_id] = Account::Read_Admin_Byid(8);
    EXPECT_FALSE(err_id);
    EXPECT_EQ(by_id.T_uuid, "u-8");

    EXPECT_TRUE(Account::Read_Admin_ByUuid("u-missing").second.no_row);
}

TEST_F(AccountStore, AdministratorsOfACompanyMatchTheWholeId) {
    struct Case {
        std::int64_t id;
        std::string pids;
        std::int64_t state;
        bool for_company_1;
    };
    // Ids 104 to 106 contain the digit 1 but are not company 1. Id 109 matches only through "[1]",
    // since "110" merely starts with 1. Id 107 would match but has t__state 0.
    const Case cases[] = {
        {101, "1", 1, true},        {102, "2,1,3", 1, true},   {103, "[1]", 1, true},
        {104, "10", 1, false},      {105, "21", 1, false},     {106, "12", 1, false},
        {107, "[1],[3]", 0, false},  // not in force
        {108, "", 1, false},        {109, "110,[1]", 1, true},
    };
    for (const auto& c : cases) InsertAdmin(c.id, fmt::format("tp-{}", c.id), c.pids, c.state);

    // Rows go in with ascending ids and the list comes newest first, so the cases are walked
    // backwards. The expected result is 109, 103, 102, 101.
    std::vector<std::int64_t> want;  // newest first
    for (auto it = std::rbegin(cases); it != std::rend(cases); ++it) {
        if (it->for_company_1) want.push_back(it->id);
    }
    std::vector<std::int64_t> got;
    // Only ids 101 to 199 are kept, because other tests in the suite may already have inserted
    // admins 7 and 8 into the shared schema.
    for (const auto& a : Account::Read_Admin_Tpids_List(1).first) {
        if (a.Id > 100 && a.Id < 200) got.push_back(a.Id);
    }
    EXPECT_EQ(got, want);

    got.clear();
    // Only 106 holds 12 as a whole id. The cached admin 7 lists [12] only in Redis, and it is not
    // returned, so this list is built from the table alone.
    for (const auto& a : Account::Read_Admin_Tpids_List(12).first) got.push_back(a.Id);
    EXPECT_EQ(got, std::vector<std::int64_t>{106});
}

TEST_F(AccountStore, CompanyIsCacheFirstThenInForceRow) {
    stack_env::Redis(redis_db, {"SET", "redis_Company:3", kCompanyJson});
    InsertCompany(5, "在用公司", 1);
    InsertCompany(6, "停用公司", 0);

    // Company 3 exists only in the cache, yet the read succeeds.
    auto [cached, err3] = Account::Read_Company_id(3);  // no row in the table
    EXPECT_FALSE(err3);
    EXPECT_EQ(cached.T_name, "冷链物流");

    auto [row, err5] = Account::Read_Company_id(5);
    EXPECT_FALSE(err5);
    EXPECT_EQ(row.T_name, "在用公司");
    EXPECT_EQ(row.T_money, 8.25f);
    // As with admins, a company read from the table is not cached.
    EXPECT_FALSE(stack_env::Redis(redis_db, {"GET", "redis_Company:5"}).has_value());

    // A company with t__state 0 is reported as no_row, with a default-constructed value.
    auto [none, err6] = Account::Read_Company_id(6);
    EXPECT_TRUE(err6.no_row);
    EXPECT_EQ(none.Id, 0);
    EXPECT_EQ(none.T_name, "");
}

TEST_F(AccountStore, StrategiesOfACompanyInAscendingId) {
    for (auto [id, pid, state] :
         {std::tuple{9, 4, 1}, {2, 4, 1}, {5, 4, 1}, {3, 4, 0}, {4, 8, 1}}) {
        stack_env::Sql(schema,
                       fmt::format("INSERT INTO company_notice (ID, t_pid, t_name, t__notice_wx, "
                                   "t__notice_phone, t__notice_message, t__notice_mailbox, "
                                   "t__notice_mechanism, t__notice_bind, t__state, create_time, "
                                   "update_time) VALUES ({}, {}, 's{}', 'wx', '', '', '', "
                                   "'1,1', 'SN1,1|', {}, NOW(), NOW())",
                                   id, pid, id, state));
    }
    std::vector<std::int64_t> ids;
    for (const auto& n : Company::Read_CompanyNotice_List(4).first) {
        ids.push_back(n.Id);
        EXPECT_EQ(n.T_Notice_bind, "SN1,1|");
    }
    EXPECT_EQ(ids, (std::vector<std::int64_t>{2, 5, 9}));
    // A company with no strategies gets an empty list and no error, unlike the single-row reads,
    // which report no_row.
    auto [none, none_err] = Company::Read_CompanyNotice_List(77);
    EXPECT_FALSE(none_err);
    EXPECT_TRUE(none.empty());
}

TEST_F(AccountStore, ProductTypeMapAddsAndOverwritesButNeverRemoves) {
    EXPECT_EQ(Product::ProductTypeName("KF-T1"), std::make_pair(std::string(), false));
    // KF-H1 appears twice. The name expected below is the one from row 3, so the later row
    // overwrites the earlier one.
    stack_env::Sql(
        schema,
        "INSERT INTO product_type (ID, t_name, t_model) VALUES "
        "(1, '温度记录仪', 'KF-T1'), (2, '旧名', 'KF-H1'), (3, '温湿度记录仪', 'KF-H1')");
    // The explicit refresh loads the map before it returns, so the checks that follow need no
    // wait.
    ASSERT_TRUE(Product::Refresh_ProductType());
    EXPECT_EQ(Product::ProductTypeName("KF-T1"), std::make_pair(std::string("温度记录仪"), true));
    EXPECT_EQ(Product::ProductTypeName("KF-H1"), std::make_pair(std::string("温湿度记录仪"), true));

    // The loader task keeps the map: a type removed from the table stays named.
    stack_env::Sql(schema, "DELETE FROM product_type WHERE ID = 1");
    stack_env::Sql(schema,
                   "INSERT INTO product_type (ID, t_name, t_model) VALUES "
                   "(4, '冷藏箱', 'KF-B1')");
    // Setting the first timing value to zero is what lets the task, asleep since setup, load
    // within the wait below.
    Product::Set_ProductType_LoaderTiming(std::chrono::milliseconds(0), std::chrono::hours(1));
    // Waits for the task's first load, not for a speed.
    for (int i = 0; i < 100 && !Product::ProductTypeName("KF-B1").second; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(Product::ProductTypeName("KF-B1").first, "冷藏箱");
    // Row 1 was deleted before this load, yet its model keeps its name.
    EXPECT_EQ(Product::ProductTypeName("KF-T1").first, "温度记录仪");
    EXPECT_FALSE(Product::ProductTypeName("KF-X9").second);
}

}  // namespace
