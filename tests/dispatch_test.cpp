// Decoding a request and dispatching it by its "type", and one whole request
// cycle in-process.
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <new>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "dispatch.hpp"
#include "host_constants.hpp"
#include "request_cycle.hpp"
#include "test_support.hpp"
#include "tunnel_commands.hpp"

namespace wghost {
namespace {

namespace fs = std::filesystem;

// A marker value for PATH; a test that still sees it afterwards knows dispatch left PATH alone.
constexpr const char* kInheritedPath = "/inherited/bin";

// nested(3) gives "[[[]]]", three arrays deep.
std::string nested(std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

// The files the handlers look at live in a scratch directory: a tunnel
// configuration of our own (so "disconnect" runs its command line), no status
// record, and a wg binary. PATH is set to a marker before each test and put
// back after it.
class DispatchFixture : public testing::Test {
protected:
    void SetUp() override {
        const char* path = std::getenv("PATH");
        // An unset PATH is kept as nullopt so TearDown can unset it again instead of setting it
        // empty.
        savedPath_ = path ? std::optional<std::string>(path) : std::nullopt;
        setenv("PATH", kInheritedPath, 1);
        // A 0600 configuration of our own lets "disconnect" run its command line; the empty wg
        // file gives the handlers a binary path that exists.
        test::writeFile(configPath, "[Interface]\n");
        chmod(configPath.c_str(), 0600);
        test::writeFile(wgPath, "");
    }
    // Restores the PATH seen before SetUp so later tests and the rest of the process are not
    // affected by the marker.
    void TearDown() override {
        if (savedPath_) {
            setenv("PATH", savedPath_->c_str(), 1);
        } else {
            unsetenv("PATH");
        }
    }

    static std::string currentPath() {
        const char* path = std::getenv("PATH");
        return path ? path : "";
    }

    // Always returns 0, the status of a command that succeeded, so disconnect goes on to report
    // success.
    CommandRunner recordingRunner() {
        return [this](const std::string& line) {
            commands.push_back(line);
            return 0;
        };
    }

    test::ScratchDir dir;
    fs::path configPath = dir / "wg98.conf";
    fs::path statusPath = dir / "WG_status.json";
    fs::path wgPath = dir / "wg";
    std::vector<std::string> commands;

private:
    std::optional<std::string> savedPath_;
};

struct DispatchCase {
    const char* name;
    // The raw request bytes, which may contain NULs or an unbalanced nesting.
    std::string body;
    // The log entries of the decoding; for a case that raises, those written
    // before the exception.
    std::string log;
    std::string reply;      // empty when the case raises
    int exceptionId = 0;    // the JSON library's id, 0 when nothing is raised
    bool pathSet = false;   // whether PATH was set for the child processes
    std::size_t commandsRun = 0;
};

// Logged when the body fails to parse; no JSON line follows it.
const std::string kValidFalse = "Is valid json: false\n";
// The log of a body that parsed: the validity line, then the parsed value as serialized text.
std::string decoded(const std::string& json) {
    return "Is valid json: true\nJSON: " + json + "\n";
}

const std::string kTrue = R"({"result":true})";
const std::string kFalse = R"({"result":false})";
const std::string kInvalidJson = R"({"error":"invalid json"})";
const std::string kInvalidType = R"({"error":"invalid type"})";

std::vector<DispatchCase> dispatchCases() {
    // The outer object adds one level, so deep511 nests 512 deep and deep512 nests 513 deep.
    const std::string deep511 = R"({"a":)" + nested(511) + R"(,"type":"wgInstall"})";
    const std::string deep512 = R"({"a":)" + nested(512) + R"(,"type":"wgInstall"})";
    // pathSet is true exactly when the object has a "type" key, even when reading it then raises
    // 302; CapitalType and EmptyObject leave PATH alone. Backslashes are all removed before
    // parsing, so "x\\y" becomes "xy" and "a\nb" becomes "anb", while an escaped quote inside a
    // string ends that string early and gives 101. After a NUL the rest is ignored: the 24 bytes
    // of NulAfterValue are the 17-byte object, the NUL and 6 junk bytes. The logged JSON has its
    // members sorted. For NestedOneTooDeep only the validity line is logged, so the depth check
    // comes after the validity check and before the JSON line.
    return {
        // Each request type reaches its own handler.
        {"Status", R"({"type":"status"})", decoded(R"({"type":"status"})"), kFalse, 0, true},
        {"WgInstall", R"({"type":"wgInstall"})", decoded(R"({"type":"wgInstall"})"), kTrue, 0,
         true},
        {"IsWgInstalled", R"({"type":"isWgInstalled"})", decoded(R"({"type":"isWgInstalled"})"),
         kTrue, 0, true},
        {"Disconnect", R"({"type":"disconnect"})", decoded(R"({"type":"disconnect"})"), kTrue, 0,
         true, 1},
        {"ConnectWithoutParams", R"({"type":"connect"})", decoded(R"({"type":"connect"})"),
         R"({"error":"invalid json, no 'params'"})", 0, true},
        // Not JSON at all.
        {"EmptyBody", "", kValidFalse, "", 101},
        {"WhitespaceOnly", " \t\r\n", kValidFalse, "", 101},
        {"BlockCommentBefore", R"(/* c */{"type":"status"})", kValidFalse, "", 101},
        {"LineCommentAfter", R"({"type":"status"} // c)", kValidFalse, "", 101},
        {"SecondValue", R"({"type":"status"}{})", kValidFalse, "", 101},
        {"NumberTooLarge", R"({"type":"status","n":1e400})", kValidFalse, "", 406},
        {"NulBeforeValue", std::string("\0{\"type\":\"status\"}", 18), kValidFalse, "", 101},
        {"NulInsideString", std::string("{\"type\":\"sta\0tus\"}", 18), kValidFalse, "", 101},
        {"WholeRequestAsString", R"("{\"type\":\"status\"}")", kValidFalse, "", 101},
        {"EscapedQuotesAroundAWord", R"({"type":"status","x":"a \"word\" b"})", kValidFalse, "",
         101},
        {"UnbalancedDeepNesting", std::string(600, '['), kValidFalse, "", 101},
        // Accepted around the value.
        {"TrailingWhitespace", "{\"type\":\"status\"} \t\r\n", decoded(R"({"type":"status"})"),
         kFalse, 0, true},
        {"NulAfterValue", std::string("{\"type\":\"status\"}\0[[junk", 24),
         decoded(R"({"type":"status"})"), kFalse, 0, true},
        {"ByteOrderMark", "\xEF\xBB\xBF{\"type\":\"status\"}", decoded(R"({"type":"status"})"),
         kFalse, 0, true},
        // Backslashes go before anything looks at the text.
        {"EscapedQuotesEverywhere", R"({\"type\":\"status\"})", decoded(R"({"type":"status"})"),
         kFalse, 0, true},
        {"EscapedTabInType", R"({"type":"s\tatus"})", decoded(R"({"type":"status"})"), kFalse, 0,
         true},
        {"EscapesLoseTheirBackslash", R"({"type":"x\\y","z":"a\nb"})",
         decoded(R"({"type":"xy","z":"anb"})"), kInvalidType, 0, true},
        // Valid JSON that is not a request.
        {"Array", R"(["status"])", decoded(R"(["status"])"), kInvalidJson},
        {"String", R"("status")", decoded(R"("status")"), kInvalidJson},
        {"Number", "42", decoded("42"), kInvalidJson},
        {"Boolean", "true", decoded("true"), kInvalidJson},
        {"Null", "null", decoded("null"), kInvalidJson},
        {"EmptyObject", "{}", decoded("{}"), kInvalidJson},
        {"CapitalType", R"({"Type":"status"})", decoded(R"({"Type":"status"})"), kInvalidJson},
        // "type" of every other kind.
        {"TypeNull", R"({"type":null})", decoded(R"({"type":null})"), "", 302, true},
        {"TypeNumber", R"({"type":1})", decoded(R"({"type":1})"), "", 302, true},
        {"TypeBoolean", R"({"type":true})", decoded(R"({"type":true})"), "", 302, true},
        {"TypeArray", R"({"type":["status"]})", decoded(R"({"type":["status"]})"), "", 302, true},
        {"TypeObject", R"({"type":{}})", decoded(R"({"type":{}})"), "", 302, true},
        {"TypeOtherCase", R"({"type":"Status"})", decoded(R"({"type":"Status"})"), kInvalidType,
         0, true},
        {"TypeTrailingBlank", R"({"type":"status "})", decoded(R"({"type":"status "})"),
         kInvalidType, 0, true},
        {"TypeEmpty", R"({"type":""})", decoded(R"({"type":""})"), kInvalidType, 0, true},
        {"DuplicateTypeLaterWins", R"({"type":"status","type":"disconnect"})",
         decoded(R"({"type":"disconnect"})"), kTrue, 0, true, 1},
        {"SortedMembersNonAsciiUnescaped", "{\"z\":\"\xC3\xA9\",\"type\":\"status\"}",
         decoded("{\"type\":\"status\",\"z\":\"\xC3\xA9\"}"), kFalse, 0, true},
        // Nesting up to the bound is served, one level more is refused.
        {"NestedAtTheBound", deep511, decoded(deep511), kTrue, 0, true},
        {"NestedOneTooDeep", deep512, "Is valid json: true\n", kInvalidJson},
        {"MillionLevels", nested(1'000'000), "Is valid json: true\n", kInvalidJson},
    };
}

void PrintTo(const DispatchCase& c, std::ostream* out) {
    *out << c.name;
}

class DispatchRequest : public DispatchFixture,
                        public testing::WithParamInterface<DispatchCase> {};

// Only JSON library exceptions are caught here; their id is compared, and 0 stands for nothing
// raised.
TEST_P(DispatchRequest, ReplyLogPathAndCommands) {
    const DispatchCase& c = GetParam();
    std::string body = c.body;
    nlohmann::json request;
    std::ostringstream reply;
    std::ostringstream log;

    int raised = 0;
    try {
        dispatchRequest(body, request, reply, log, configPath, statusPath, wgPath,
                        recordingRunner());
    } catch (const nlohmann::json::exception& error) {
        raised = error.id;
    }

    EXPECT_EQ(raised, c.exceptionId);
    EXPECT_EQ(reply.str(), c.reply);
    EXPECT_EQ(log.str(), c.log);
    // PATH is either replaced by kChildPath or still the marker; no case may leave any other
    // value.
    EXPECT_EQ(currentPath(), c.pathSet ? std::string(kChildPath) : kInheritedPath);
    EXPECT_EQ(commands.size(), c.commandsRun);
}

INSTANTIATE_TEST_SUITE_P(Dispatch, DispatchRequest, testing::ValuesIn(dispatchCases()),
                         [](const testing::TestParamInfo<DispatchCase>& param) {
                             return std::string(param.param.name);
                         });

using DispatchDetails = DispatchFixture;

TEST_F(DispatchDetails, DisconnectRunsTheDownCommandLine) {
    std::string body = R"({"type":"disconnect"})";
    nlohmann::json request;
    std::ostringstream reply;
    std::ostringstream log;
    dispatchRequest(body, request, reply, log, configPath, statusPath, wgPath, recordingRunner());
    EXPECT_EQ(commands, std::vector<std::string>{"pkexec bash -c 'wg-quick down " +
                                                 configPath.string() + "'"});
}

// The request argument keeps the parsed object, with the backslashes already removed, for the
// handlers.
TEST_F(DispatchDetails, ParsedRequestIsKeptForTheHandlers) {
    std::string body = R"({\"type\":\"status\"})";
    nlohmann::json request;
    std::ostringstream reply;
    std::ostringstream log;
    dispatchRequest(body, request, reply, log, configPath, statusPath, wgPath, recordingRunner());
    EXPECT_EQ(request, nlohmann::json({{"type", "status"}}));
}

// A balanced body is refused by the depth check with "invalid json", while one bracket short fails
// to parse with 101; both must finish within five seconds and leave the request unfilled.
TEST_F(DispatchDetails, MillionLevelsAreAnsweredQuickly) {
    for (const bool balanced : {true, false}) {
        SCOPED_TRACE(balanced ? "balanced" : "one bracket short");
        std::string body = nested(1'000'000);
        if (!balanced) {
            body.pop_back();
        }
        nlohmann::json request;
        std::ostringstream reply;
        std::ostringstream log;
        const auto start = std::chrono::steady_clock::now();
        try {
            dispatchRequest(body, request, reply, log, configPath, statusPath, wgPath,
                            recordingRunner());
        } catch (const nlohmann::json::exception& error) {
            EXPECT_FALSE(balanced);
            EXPECT_EQ(error.id, 101);
        }
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
        EXPECT_EQ(reply.str(), balanced ? kInvalidJson : "");
        EXPECT_TRUE(request.is_null());
    }
}

// deeper is whether text nests more than limit containers deep.
struct DepthCase {
    const char* text;
    std::size_t limit;
    bool deeper;
};

// limit is the number of open arrays and objects allowed: "[]" exceeds 0 but not 1, and brackets
// inside strings are not counted, so {"]]]]":[[]]} is 3 deep and exceeds 2.
TEST(DispatchNesting, CountsOpenArraysAndObjectsOutsideStrings) {
    const DepthCase cases[] = {
        {"", 0, false},
        {"1", 0, false},
        {"[]", 0, true},
        {"[]", 1, false},
        {"[[]]", 1, true},
        {"[[],[],[]]", 2, false},
        {"[[],[[]],[]]", 2, true},
        {R"({"a":{"b":[]}})", 2, true},
        {R"({"a":{"b":[]}})", 3, false},
        {R"(["[[[[", "{{{{"])", 1, false},
        {R"({"]]]]":[[]]})", 2, true},
    };
    for (const DepthCase& c : cases) {
        EXPECT_EQ(nestsDeeperThan(c.text, c.limit), c.deeper) << c.text << " limit " << c.limit;
    }
}

TEST(DispatchNesting, StopsAtNulLikeTheParser) {
    // Counting stops at the NUL, so only "[]" is seen, which is 1 deep and not deeper than 1.
    EXPECT_FALSE(nestsDeeperThan(std::string("[]\0[[[[", 7), 1));
}

// At the bound and one level below it the text is accepted; one level above it is refused.
TEST(DispatchNesting, AgreesWithTheParsedDepthAroundTheBound) {
    for (const std::size_t depth : {kMaxNestingDepth - 1, kMaxNestingDepth, kMaxNestingDepth + 1}) {
        const std::string text = nested(depth);
        EXPECT_EQ(nestsDeeperThan(text, kMaxNestingDepth), depth > kMaxNestingDepth) << depth;
    }
}

// serveOneRequest on in-memory input, with a runner that can fail in ways the
// JSON library has nothing to do with.
class RequestCycleInProcess : public DispatchFixture {
protected:
    // out is the framed reply, log is the log text.
    struct Outcome {
        std::string out;
        std::string log;
    };

    // bytes is a local copy that outlives the stream in, since fmemopen reads from that buffer; an
    // empty input goes through /dev/null instead, giving a stream that is at its end at once.
    Outcome serve(const std::string& input, const CommandRunner& runner) {
        std::string bytes = input;
        std::unique_ptr<std::FILE, int (*)(std::FILE*)> in(
            bytes.empty() ? std::fopen("/dev/null", "rb")
                          : fmemopen(bytes.data(), bytes.size(), "rb"),
            &std::fclose);
        EXPECT_TRUE(in);
        std::ostringstream out;
        std::ostringstream log;
        serveOneRequest(in.get(), out, log, configPath, statusPath, wgPath, runner);
        return {out.str(), log.str()};
    }
};

const std::string kDisconnect = R"({"type":"disconnect"})";
// 21 is the byte length of kDisconnect, which the frame header carries.
const std::string kDisconnectLog =
    "Length: 21\nReceived: " + kDisconnect + "\n" + decoded(kDisconnect);

// Exceptions other than JSON errors, thrown here by the runner, become a "system error" reply; the
// what() text is logged with no newline before the "Sent" line.
TEST_F(RequestCycleInProcess, OtherExceptionsAreSystemErrors) {
    struct Case {
        const char* name;
        CommandRunner runner;
        std::string what;
    };
    const Case cases[] = {
        {"runtime_error", [](const std::string&) -> int { throw std::runtime_error("no shell"); },
         "no shell"},
        {"bad_alloc", [](const std::string&) -> int { throw std::bad_alloc(); },
         std::bad_alloc().what()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome outcome = serve(test::frame(kDisconnect), c.runner);
        EXPECT_EQ(test::unframe(outcome.out), R"({"error":"system error"})");
        EXPECT_EQ(outcome.log, kDisconnectLog + "System exception: " + c.what +
                                   "Sent: {\"error\":\"system error\"}\n");
    }
}

// Without a configuration no command runs, and the status path is a directory with an entry, so
// removing the record raises a filesystem error whose what() is rebuilt here the same way.
TEST_F(RequestCycleInProcess, FileSystemErrorIsASystemError) {
    fs::remove(configPath);
    fs::create_directory(statusPath);
    test::writeFile(statusPath / "entry", "");
    const std::string what =
        fs::filesystem_error("cannot remove", statusPath,
                             std::make_error_code(std::errc::directory_not_empty))
            .what();

    const Outcome outcome = serve(test::frame(kDisconnect), recordingRunner());

    EXPECT_EQ(test::unframe(outcome.out), R"({"error":"system error"})");
    EXPECT_EQ(outcome.log,
              kDisconnectLog + "System exception: " + what + "Sent: {\"error\":\"system error\"}\n");
}

// The JSON exception line ends without a newline, so "Sent" continues it.
TEST_F(RequestCycleInProcess, JsonExceptionLineIsContinuedBySent) {
    const Outcome outcome = serve(test::frame(R"({"type":1})"), recordingRunner());
    EXPECT_EQ(test::unframe(outcome.out), R"({"error":"json exception"})");
    EXPECT_EQ(outcome.log,
              "Length: 10\nReceived: {\"type\":1}\n" + decoded(R"({"type":1})") +
                  "JSON exception: [json.exception.type_error.302] type must be string, but is "
                  "number, exception id: 302Sent: {\"error\":\"json exception\"}\n");
}

// The 15 bytes are a 4-byte header and the first 11 body bytes; a frame that is cut short gets
// "incomplete message", no command runs and PATH keeps the marker.
TEST_F(RequestCycleInProcess, FrameCutShortIsNeverDispatched) {
    const std::string input = test::frame(kDisconnect).substr(0, 15);
    const Outcome outcome = serve(input, recordingRunner());
    EXPECT_EQ(test::unframe(outcome.out), R"({"error":"incomplete message"})");
    EXPECT_EQ(outcome.log, "Length: 21\nReceived: " + kDisconnect.substr(0, 11) +
                               "\nSent: {\"error\":\"incomplete message\"}\n");
    EXPECT_TRUE(commands.empty());
    EXPECT_EQ(currentPath(), kInheritedPath);
}

}  // namespace
}  // namespace wghost
