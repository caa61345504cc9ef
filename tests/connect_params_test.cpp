/*
 * Pins how readInt32Param, readTextParam and checkConnectParams behave on each kind of JSON value.
 * Conversions and errors must match what nlohmann::json itself produces: numeric rows compare the
 * 32-bit result, and error rows compare the exception id and its full message. Fault rows start
 * from soundParams, break two members at a time and check that the error reported belongs to the
 * member read first.
 */
#include "connect_params.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <string_view>

namespace wghost {
namespace {

using nlohmann::json;

// All nine connect members with the types the readers accept; fault cases edit a copy of it.
json soundParams() {
    return json::parse(R"({"wgPrivateKey":"priv","ipV4":"10.8.0.2","ipV6":"fd00::2",
        "hostPublicKey":"pub","host":"vpn.example","port":51820,"address":"addr",
        "sessionId":7,"nodeAddress":"node"})");
}

// Runs `read` and returns "id|what" of the JSON type error it raises.
template <typename Read>
std::string typeErrorOf(Read read) {
    try {
        read();
    } catch (const json::type_error& error) {
        return std::to_string(error.id) + "|" + error.what();
    }
    return "no error";
}

struct Int32Case {
    const char* jsonText;
    std::int32_t expected;
};

// Test listings name a row after its JSON text: "-2147483648.9" is
// Minus2147483648Point9, "1e10" 1e10.
std::string int32CaseName(std::string_view jsonText) {
    std::string name;
    for (const char c : jsonText) {
        if (c == '-') {
            name += "Minus";
        } else if (c == '.') {
            name += "Point";
        } else {
            name += c;
        }
    }
    return name;
}

void PrintTo(const Int32Case& c, std::ostream* os) {
    *os << c.jsonText;
}

class ReadInt32Param : public testing::TestWithParam<Int32Case> {};

TEST_P(ReadInt32Param, ConvertsAsTheLibraryReadsA32BitInteger) {
    json params = json::object();
    // The text is parsed as JSON, so "true" is a boolean and "1e10" a floating-point number, not
    // strings.
    params["port"] = json::parse(GetParam().jsonText);
    EXPECT_EQ(readInt32Param(params, "port"), GetParam().expected) << GetParam().jsonText;
}

// Fractions truncate toward zero (51820.9 gives 51820, -0.5 gives 0). Integers keep their low 32
// bits: 4294967297 gives 1, 4294967295 gives -1, 2147483648 gives INT32_MIN, -2147483649 gives
// INT32_MAX, and -9223372036854775808 gives 0. For floating-point values outside the range, the
// rows expect INT32_MIN.
INSTANTIATE_TEST_SUITE_P(
    NumbersAndBooleans, ReadInt32Param,
    testing::Values(Int32Case{"51820", 51820}, Int32Case{"-1", -1}, Int32Case{"0", 0},
                    Int32Case{"70000", 70000}, Int32Case{"true", 1}, Int32Case{"false", 0},
                    Int32Case{"51820.9", 51820}, Int32Case{"-0.5", 0},
                    Int32Case{"-51820.9", -51820}, Int32Case{"1e10", INT32_MIN},
                    Int32Case{"-1e10", INT32_MIN}, Int32Case{"1e300", INT32_MIN},
                    Int32Case{"2147483647.9", INT32_MAX}, Int32Case{"-2147483648.9", INT32_MIN},
                    Int32Case{"2147483648.0", INT32_MIN}, Int32Case{"4294967297", 1},
                    Int32Case{"2147483648", INT32_MIN}, Int32Case{"4294967295", -1},
                    Int32Case{"2147483647", INT32_MAX}, Int32Case{"-2147483648", INT32_MIN},
                    Int32Case{"-2147483649", INT32_MAX}, Int32Case{"18446744073709551615", -1},
                    Int32Case{"-9223372036854775808", 0},
                    // Too large for 64 bits: the parser holds it as floating point.
                    Int32Case{"36893488147419103233", INT32_MIN}),
    [](const testing::TestParamInfo<Int32Case>& row) { return int32CaseName(row.param.jsonText); });

// The full message is this prefix followed by the JSON type name of the offending value.
const std::string kNotString = "302|[json.exception.type_error.302] type must be string, but is ";
const std::string kNotNumber = "302|[json.exception.type_error.302] type must be number, but is ";
// Raised when params itself is an array, string, number or boolean, so no member can be looked up
// by name.
const std::string kNotIndexable =
    "305|[json.exception.type_error.305] cannot use operator[] with a string argument with ";

struct TypeErrorCase {
    const char* paramsText;  // the whole "params" value
    const char* key;
    // true reads through readInt32Param, false through readTextParam.
    bool asInteger;
    std::string expected;  // "id|what"

    friend void PrintTo(const TypeErrorCase& c, std::ostream* os) {
        *os << c.key << " in " << c.paramsText;
    }
};

class ReadParamTypeError : public testing::TestWithParam<TypeErrorCase> {};

TEST_P(ReadParamTypeError, RaisesTheLibrarysTypeError) {
    const TypeErrorCase& testCase = GetParam();
    json params = json::parse(testCase.paramsText);
    EXPECT_EQ(typeErrorOf([&] {
                  if (testCase.asInteger) {
                      readInt32Param(params, testCase.key);
                  } else {
                      readTextParam(params, testCase.key);
                  }
              }),
              testCase.expected)
        << testCase.paramsText;
}

// The rows show that a missing key and a key of different case both read as null, and so does null
// params. Arrays, strings, numbers and booleans as params raise 305 instead.
INSTANTIATE_TEST_SUITE_P(
    WrongTypes, ReadParamTypeError,
    testing::Values(TypeErrorCase{R"({})", "host", false, kNotString + "null"},
                    TypeErrorCase{R"({"host":null})", "host", false, kNotString + "null"},
                    TypeErrorCase{R"({"Host":"h"})", "host", false, kNotString + "null"},
                    TypeErrorCase{R"({"host":1})", "host", false, kNotString + "number"},
                    TypeErrorCase{R"({"host":1.5})", "host", false, kNotString + "number"},
                    TypeErrorCase{R"({"host":true})", "host", false, kNotString + "boolean"},
                    TypeErrorCase{R"({"host":[]})", "host", false, kNotString + "array"},
                    TypeErrorCase{R"({"host":{}})", "host", false, kNotString + "object"},
                    TypeErrorCase{R"(null)", "host", false, kNotString + "null"},
                    TypeErrorCase{R"({})", "port", true, kNotNumber + "null"},
                    TypeErrorCase{R"({"port":"51820"})", "port", true, kNotNumber + "string"},
                    TypeErrorCase{R"({"port":[1]})", "port", true, kNotNumber + "array"},
                    TypeErrorCase{R"({"port":{}})", "port", true, kNotNumber + "object"},
                    TypeErrorCase{R"(null)", "port", true, kNotNumber + "null"},
                    TypeErrorCase{R"([])", "host", false, kNotIndexable + "array"},
                    TypeErrorCase{R"("text")", "host", false, kNotIndexable + "string"},
                    TypeErrorCase{R"(3)", "port", true, kNotIndexable + "number"},
                    TypeErrorCase{R"(false)", "port", true, kNotIndexable + "boolean"}));

// Spaces, brackets, '#', non-ASCII text and the empty string all come back unchanged.
TEST(ReadTextParam, YieldsTheStringUnchanged) {
    json params = json::parse(R"({"host":"a b=[c] #d é","wgPrivateKey":""})");
    EXPECT_EQ(readTextParam(params, "host"), "a b=[c] #d é");
    EXPECT_EQ(readTextParam(params, "wgPrivateKey"), "");
}

// The extra "interface" member, even as a number, is not looked at.
TEST(CheckConnectParams, AcceptsSoundParametersAndIgnoresOtherMembers) {
    json params = soundParams();
    params["interface"] = 5;
    EXPECT_NO_THROW(checkConnectParams(params));
}

struct FaultCase {
    const char* name;
    // Test listings show the case's name, not its bytes.
    friend void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }
    // A null value means the member is erased instead of set to null.
    json faults;  // members replaced (null removes) in sound parameters
    std::string expected;
};

class CheckConnectParamsFault : public testing::TestWithParam<FaultCase> {};

// Each row breaks two members, so only the reading order decides which error is reported. The rows
// fix wgPrivateKey before ipV4 and address, ipV6 before port, port before address, address before
// sessionId, and sessionId before nodeAddress.
TEST_P(CheckConnectParamsFault, ReportsTheFirstFaultyParameterInReadingOrder) {
    json params = soundParams();
    for (const auto& [key, value] : GetParam().faults.items()) {
        if (value.is_null()) {
            params.erase(key);
        } else {
            params[key] = value;
        }
    }
    EXPECT_EQ(typeErrorOf([&] { checkConnectParams(params); }), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, CheckConnectParamsFault,
    testing::Values(
        FaultCase{"KeyFirstAndIpV4Missing",
                  {{"wgPrivateKey", 1}, {"ipV4", nullptr}},
                  kNotString + "number"},
        FaultCase{"KeyAndAddressMissing",
                  {{"wgPrivateKey", nullptr}, {"address", nullptr}},
                  kNotString + "null"},
        FaultCase{"IpV6BeforePort", {{"ipV6", true}, {"port", "1"}}, kNotString + "boolean"},
        FaultCase{"PortBeforeAddress", {{"port", "51820"}, {"address", 1}}, kNotNumber + "string"},
        FaultCase{"AddressBeforeSessionId",
                  {{"address", json::array()}, {"sessionId", "x"}},
                  kNotString + "array"},
        FaultCase{"SessionIdBeforeNodeAddress",
                  {{"sessionId", "1"}, {"nodeAddress", nullptr}},
                  kNotNumber + "string"},
        FaultCase{"NodeAddressLast", {{"nodeAddress", json::object()}}, kNotString + "object"}),
    [](const testing::TestParamInfo<FaultCase>& caseInfo) { return caseInfo.param.name; });

// Non-object params fail on the first lookup with 305 naming their own type. Null params report
// 302 with a null value, like a missing member.
TEST(CheckConnectParams, ParamsThatAreNotAnObject) {
    for (const char* text : {"[]", "\"s\"", "1", "true"}) {
        json params = json::parse(text);
        const std::string typeName = params.type_name();
        EXPECT_EQ(typeErrorOf([&] { checkConnectParams(params); }), kNotIndexable + typeName);
    }
    json nullParams;
    EXPECT_EQ(typeErrorOf([&] { checkConnectParams(nullParams); }), kNotString + "null");
}

}  // namespace
}  // namespace wghost
