// The built host as the browser starts it: one frame in, one frame out, the
// log under its private /tmp, exit status 0, whatever the input.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "host_constants.hpp"
#include "sandbox.hpp"
#include "test_support.hpp"

namespace wghost {
namespace {

namespace fs = std::filesystem;
using test::frame;
using test::lengthBytes;
using test::readFile;
using test::Sandbox;

// Log entries, built the way the host writes them.
std::string received(const std::string& body) {
    // The length is the body's byte count, so every NUL or multibyte byte counts as one.
    return "Length: " + std::to_string(body.size()) + "\nReceived: " + body + "\n";
}
std::string decoded(const std::string& json) {
    return "Is valid json: true\nJSON: " + json + "\n";
}
// No trailing newline: the Sent entry that follows continues this line, as in every refused case.
std::string jsonException(const std::string& what, int id) {
    return "JSON exception: " + what + ", exception id: " + std::to_string(id);
}
std::string sent(const std::string& reply) {
    return "Sent: " + reply + "\n";
}

// Reply bodies are compared byte for byte; kIncomplete and kTooLong are the texts frameErrorReply
// gives for those statuses.
const std::string kValidFalse = "Is valid json: false\n";
const std::string kTrue = R"({"result":true})";
const std::string kJsonException = R"({"error":"json exception"})";
const std::string kInvalidJson = R"({"error":"invalid json"})";
const std::string kInvalidType = R"({"error":"invalid type"})";
const std::string kIncomplete = R"({"error":"incomplete message"})";
const std::string kTooLong = R"({"error":"message too long"})";
const std::string kWgInstall = R"({"type":"wgInstall"})";

// The parser's message when it finds no value at all; NulBeforeValue expects the same text, so a
// leading NUL is read as the end of input.
const std::string kEndOfInputError =
    "[json.exception.parse_error.101] parse error at line 1, column 1: syntax error while "
    "parsing value - unexpected end of input; expected '[', '{', or a literal";

// Id 302 is expected when "type" is present but not a string; the decoding entries come first
// because the body itself parsed.
std::string typeError(const std::string& kind) {
    return jsonException("[json.exception.type_error.302] type must be string, but is " + kind,
                         302);
}

// input is every byte written to the host, length field included; log is the entire log file
// content after the run.
struct BlackBoxCase {
    const char* name;
    std::string input;  // every byte the caller writes
    std::string reply;
    std::string log;
};

// A request that decodes to a JSON exception.
BlackBoxCase refused(const char* name, const std::string& body, const std::string& middle) {
    // middle holds every entry between the received and sent entries, since what is logged there
    // depends on where decoding failed.
    return {name, frame(body), kJsonException, received(body) + middle + sent(kJsonException)};
}

// A request that is answered with `reply` after the two decoding entries.
BlackBoxCase answered(const char* name, const std::string& body, const std::string& json,
                      const std::string& reply) {
    // json is the value as logged after decoding, which differs from the body in the escaped-quote
    // and trailing-NUL cases.
    return {name, frame(body), reply, received(body) + decoded(json) + sent(reply)};
}

// Makes a string of exactly these byte values, NUL and values above 0x7F included.
std::string bytes(std::initializer_list<unsigned char> values) {
    std::string text;
    for (const unsigned char value : values) {
        text.push_back(static_cast<char>(value));
    }
    return text;
}

// Only a JSON object whose "type" is a known string gets true; other parsed values get invalid
// json or invalid type, parse failures and non-string types a JSON exception, and bad framing
// incomplete message or message too long with no decoding entries. When a key repeats, the later
// value counts.
std::vector<BlackBoxCase> badInputCases() {
    // The explicit length 21 keeps the NUL, which would otherwise end the string.
    const std::string nulInside("{\"type\":\"wg\0Install\"}", 21);
    // Explicit length 7 for the same reason; the value ends before the NUL, and the table expects
    // it answered normally.
    const std::string nulAfter = kWgInstall + std::string("\0[[junk", 7);
    const std::string escapedWord = R"({"type":"wgInstall","note":"a \"word\" b"})";
    // kWgInstall is 20 bytes, so 278 blanks bring it to 298 = 0x012A, matching the length bytes
    // 0x2A 0x01 0x00 0x00 below.
    const std::string body298 = kWgInstall + std::string(298 - kWgInstall.size(), ' ');
    // 524,288 opening plus 524,288 closing brackets are exactly 1,048,576 bytes, the largest
    // accepted body.
    const std::string deepest = std::string(524'288, '[') + std::string(524'288, ']');
    return {
        refused("EmptyBody", "", kValidFalse + jsonException(kEndOfInputError, 101)),
        refused("WhitespaceOnly", " \t\r\n",
                kValidFalse +
                    jsonException("[json.exception.parse_error.101] parse error at line 2, column "
                                  "1: syntax error while parsing value - unexpected end of input; "
                                  "expected '[', '{', or a literal",
                                  101)),
        refused("NulBeforeValue", std::string(1, '\0') + kWgInstall,
                kValidFalse + jsonException(kEndOfInputError, 101)),
        refused("NulInsideValue", nulInside,
                kValidFalse +
                    jsonException("[json.exception.parse_error.101] parse error at line 1, column "
                                  "12: syntax error while parsing value - invalid string: control "
                                  "character U+0000 (NUL) must be escaped to \\u0000; last read: "
                                  "'\"wg<U+0000>'",
                                  101)),
        answered("NulAfterValue", nulAfter, kWgInstall, kTrue),
        answered("EscapedQuotesMakeAnObject", R"({\"type\":\"wgInstall\"})", kWgInstall, kTrue),
        refused("EscapedQuotesMakeInvalidJson", escapedWord,
                kValidFalse +
                    jsonException("[json.exception.parse_error.101] parse error at line 1, column "
                                  "32: syntax error while parsing object - invalid literal; last "
                                  "read: '\"a \"w'; expected '}'",
                                  101)),
        refused("BlockComment", "/* c */" + kWgInstall,
                kValidFalse +
                    jsonException("[json.exception.parse_error.101] parse error at line 1, column "
                                  "1: syntax error while parsing value - invalid literal; last "
                                  "read: '/'",
                                  101)),
        refused("LineComment", kWgInstall + " // c",
                kValidFalse +
                    jsonException("[json.exception.parse_error.101] parse error at line 1, column "
                                  "22: syntax error while parsing value - invalid literal; last "
                                  "read: '\"wgInstall\"} /'; expected end of input",
                                  101)),
        refused("SecondValue", kWgInstall + "{}",
                kValidFalse +
                    jsonException("[json.exception.parse_error.101] parse error at line 1, column "
                                  "21: syntax error while parsing value - unexpected '{'; "
                                  "expected end of input",
                                  101)),
        refused("NumberTooLarge", R"({"type":"wgInstall","n":1e400})",
                kValidFalse +
                    jsonException("[json.exception.out_of_range.406] number overflow parsing "
                                  "'1e400'",
                                  406)),
        answered("NonObject", R"(["wgInstall"])", R"(["wgInstall"])", kInvalidJson),
        answered("CapitalType", R"({"Type":"wgInstall"})", R"({"Type":"wgInstall"})",
                 kInvalidJson),
        refused("TypeNull", R"({"type":null})", decoded(R"({"type":null})") + typeError("null")),
        refused("TypeNumber", R"({"type":7})", decoded(R"({"type":7})") + typeError("number")),
        refused("TypeBoolean", R"({"type":false})",
                decoded(R"({"type":false})") + typeError("boolean")),
        refused("TypeArray", R"({"type":["wgInstall"]})",
                decoded(R"({"type":["wgInstall"]})") + typeError("array")),
        refused("TypeObject", R"({"type":{}})", decoded(R"({"type":{}})") + typeError("object")),
        answered("TypeUnknownString", R"({"type":"WgInstall"})", R"({"type":"WgInstall"})",
                 kInvalidType),
        answered("DuplicateTypeLaterWins", R"({"type":"nothing","type":"wgInstall"})", kWgInstall,
                 kTrue),
        {"LengthBytesOfTheExample", bytes({0x2A, 0x01, 0x00, 0x00}) + body298, kTrue,
         "Length: 298\nReceived: " + body298 + "\n" + decoded(kWgInstall) + sent(kTrue)},
        {"AllOnesLengthTooLong", bytes({0xFF, 0xFF, 0xFF, 0xFF}) + kWgInstall, kTooLong,
         "Length: 4294967295\nReceived: \n" + sent(kTooLong)},
        {"TopBitLengthTooLong", bytes({0x00, 0x00, 0x00, 0x80}), kTooLong,
         "Length: 2147483648\nReceived: \n" + sent(kTooLong)},
        {"OneAboveTheBoundTooLong", lengthBytes(1'048'577) + kWgInstall, kTooLong,
         "Length: 1048577\nReceived: \n" + sent(kTooLong)},
        {"NoInput", "", kIncomplete, "Received: \n" + sent(kIncomplete)},
        {"CutInLengthField", bytes({0x14, 0x00, 0x00}), kIncomplete,
         "Received: \n" + sent(kIncomplete)},
        {"CutInBody", lengthBytes(20) + "{\"type\"", kIncomplete,
         "Length: 20\nReceived: {\"type\"\n" + sent(kIncomplete)},
        {"BoundLengthCutShort", lengthBytes(1'048'576) + "{}", kIncomplete,
         "Length: 1048576\nReceived: {}\n" + sent(kIncomplete)},
        {"DeepestNestingWithinTheBound", frame(deepest), kInvalidJson,
         received(deepest) + "Is valid json: true\n" + sent(kInvalidJson)},
        {"BytesAfterTheFrameIgnored", frame(kWgInstall) + frame(R"({"type":"status"})"), kTrue,
         received(kWgInstall) + decoded(kWgInstall) + sent(kTrue)},
    };
}

class RequestCycleBlackBox : public testing::Test {
protected:
    void SetUp() override {
        if (!Sandbox::available()) {
            // Tests skip rather than fail where no Sandbox can be made.
            GTEST_SKIP() << "cannot make a private mount namespace (needs root)";
        }
        // The optional lets the fixture exist without a Sandbox on the skip path; sandbox() is
        // valid only once this line ran.
        sandbox_.emplace();
    }

    const Sandbox& sandbox() const { return *sandbox_; }
    // The host sees this file as /tmp/WG_log.txt, as the symlink targets below assume.
    fs::path logPath() const { return sandbox().tmpFile("WG_log.txt"); }

    // Runs the host and checks the parts every run shares: exit status 0, the
    // reply frame alone on stdout, nothing on stderr.
    void expectReply(const std::string& input, const std::string& reply) const {
        const test::HostRun run = sandbox().run(input);
        EXPECT_TRUE(run.exitedWith(0)) << test::describe(run);
        // frame(reply) is the whole expected stdout, so any extra byte written there fails the
        // check.
        EXPECT_EQ(run.out, frame(reply));
        EXPECT_EQ(run.err, "");
    }

private:
    std::optional<Sandbox> sandbox_;
};

void PrintTo(const BlackBoxCase& c, std::ostream* out) {
    *out << c.name;
}

// Combines the fixture with a parameter so each table row gets the skip and the Sandbox from
// SetUp.
class RequestCycleBadInput : public RequestCycleBlackBox,
                             public testing::WithParamInterface<BlackBoxCase> {};

TEST_P(RequestCycleBadInput, ExactReplyAndLog) {
    const BlackBoxCase& c = GetParam();
    expectReply(c.input, c.reply);
    EXPECT_EQ(readFile(logPath()), c.log);
    // The log ends up owner-only whatever the input.
    EXPECT_EQ(test::fileMode(logPath()), 0600U);
}

INSTANTIATE_TEST_SUITE_P(RequestCycle, RequestCycleBadInput, testing::ValuesIn(badInputCases()),
                         [](const testing::TestParamInfo<BlackBoxCase>& param) {
                             // Test names come from the row names, which use only letters and
                             // digits.
                             return std::string(param.param.name);
                         });

// The full log of one successful wgInstall request, for tests that start from an existing log.
const std::string kWgInstallLog = received(kWgInstall) + decoded(kWgInstall) + sent(kTrue);

TEST_F(RequestCycleBlackBox, BodyAtTheBoundIsServed) {
    const std::string head = R"({"pad":")";
    const std::string tail = R"(","type":"wgInstall"})";
    // head is 8 bytes and tail 21, so 1,048,547 'x' make the body exactly 1,048,576 bytes.
    const std::string body = head + std::string(1'048'576 - head.size() - tail.size(), 'x') + tail;
    // ASSERT stops the test if the arithmetic above no longer gives the bound.
    ASSERT_EQ(body.size(), 1'048'576U);
    expectReply(frame(body), kTrue);
    // At the bound the body is read, logged in full and answered like a short request.
    EXPECT_EQ(readFile(logPath()), received(body) + decoded(body) + sent(kTrue));
}

// A body of exactly the bound: `open`, then items joined by commas for as
// long as they fit, then `close`, padded with blanks.
std::string bodyAtTheBound(const std::string& open, std::string (*item)(std::size_t),
                           const std::string& close) {
    constexpr std::size_t kBound = 1'048'576;
    std::string body = open;
    // With "[", "{}" and "]" the body is 3k bytes after k items; item 349,525 brings it to
    // 1,048,575, the next would pass the bound once the closing bracket is counted, and "]" ends
    // it at exactly 1,048,576 with no padding.
    for (std::size_t index = 0;; ++index) {
        std::string next = index == 0 ? "" : ",";
        next += item(index);
        // close.size() is counted so the closing text always fits.
        if (body.size() + next.size() + close.size() > kBound) {
            break;
        }
        body += next;
    }
    body += close;
    // JSON allows blanks after the value, so padding changes only the size.
    body.resize(kBound, ' ');
    return body;
}

struct ShapeCase {
    const char* name;
    std::string body;
    std::string reply;
};

void PrintTo(const ShapeCase& c, std::ostream* out) {
    *out << c.name;
}

// Bodies whose parsed value is many times their size.
std::vector<ShapeCase> costlyShapes() {
    // Every body is exactly the bound; arrays are not objects and get invalid json, while ManyKeys
    // still carries "type":"wgInstall" and gets true.
    return {
        {"EmptyObjects", bodyAtTheBound("[", [](std::size_t) -> std::string { return "{}"; }, "]"),
         kInvalidJson},
        {"EmptyArrays", bodyAtTheBound("[", [](std::size_t) -> std::string { return "[]"; }, "]"),
         kInvalidJson},
        {"EmptyStrings",
         bodyAtTheBound("[", [](std::size_t) -> std::string { return R"("")"; }, "]"),
         kInvalidJson},
        {"Numbers", bodyAtTheBound("[", [](std::size_t) -> std::string { return "0"; }, "]"),
         kInvalidJson},
        {"ManyKeys",
         bodyAtTheBound(R"({"type":"wgInstall",)",
                        [](std::size_t index) { return "\"k" + std::to_string(index) + "\":0"; },
                        "}"),
         kTrue},
        {"DeepestNesting", std::string(524'288, '[') + std::string(524'288, ']'), kInvalidJson},
    };
}

class RequestCycleCostlyShape : public RequestCycleBlackBox,
                                public testing::WithParamInterface<ShapeCase> {};

// AddressSanitizer reserves terabytes of address space for its shadow, so a
// sanitized host runs these without the limit.
#if defined(__SANITIZE_ADDRESS__)
constexpr unsigned long kAddressSpaceLimit = 0;
#else
// 128 MiB of address space; the zero above means the run sets no limit.
constexpr unsigned long kAddressSpaceLimit = 128UL * 1024 * 1024;
#endif

TEST_P(RequestCycleCostlyShape, IsAnsweredWithin128MiBOfAddressSpace) {
    const ShapeCase& c = GetParam();
    // The shapes are only comparable if each is exactly the bound.
    ASSERT_EQ(c.body.size(), 1'048'576U);
    const test::HostRun run = sandbox().run(frame(c.body), {.addressSpaceLimit = kAddressSpaceLimit});
    EXPECT_TRUE(run.exitedWith(0)) << test::describe(run);
    EXPECT_EQ(run.out, frame(c.reply));
}

INSTANTIATE_TEST_SUITE_P(RequestCycle, RequestCycleCostlyShape, testing::ValuesIn(costlyShapes()),
                         [](const testing::TestParamInfo<ShapeCase>& param) {
                             return std::string(param.param.name);
                         });

// Memory that runs out while a request is read is answered like any other
// memory failure. A small request is answered under the same limit, so the
// limit leaves the host room to start and reply.
TEST_F(RequestCycleBlackBox, RequestBeyondTheMemoryLeftIsASystemError) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer reserves more address space than any small limit";
#endif
    // 4 MiB: enough to answer a small request, not enough to take in a 1 MiB body, as the two
    // iterations expect.
    constexpr unsigned long kSmallLimit = 4UL * 1024 * 1024;
    // The opening part is 27 bytes and the closing quote and brace 2, so 1,048,547 'x' fill it to
    // the bound.
    const std::string large = R"({"type":"wgInstall","pad":")" +
                              std::string(1'048'576 - 29, 'x') + R"("})";
    ASSERT_EQ(large.size(), 1'048'576U);
    const std::string systemError = R"({"error":"system error"})";

    // The small request runs first and shows the limit itself lets the host start and reply, so
    // the system error for the large one comes from reading that request.
    for (const auto& [body, reply] : {std::pair{kWgInstall, kTrue}, std::pair{large, systemError}}) {
        SCOPED_TRACE(body.size());
        // A new Sandbox per iteration keeps each run's log apart.
        const Sandbox box;
        const test::HostRun run = box.run(frame(body), {.addressSpaceLimit = kSmallLimit});
        EXPECT_TRUE(run.exitedWith(0)) << test::describe(run);
        EXPECT_EQ(run.out, frame(reply));
        // Only the end is checked, since what else the log holds depends on where memory ran out.
        EXPECT_TRUE(readFile(box.tmpFile("WG_log.txt")).ends_with(sent(reply)));
    }
}

TEST_F(RequestCycleBlackBox, ExistingLogKeepsItsContent) {
    // "unfinished" has no newline, and the host's entries must follow it directly.
    test::writeFile(logPath(), "earlier run\nunfinished");
    // 0600 keeps the log in place; a wider mode makes the host replace it, as the next test shows.
    ASSERT_EQ(chmod(logPath().c_str(), 0600), 0);
    expectReply(frame(kWgInstall), kTrue);
    EXPECT_EQ(readFile(logPath()), "earlier run\nunfinished" + kWgInstallLog);
}

TEST_F(RequestCycleBlackBox, OurOwnWiderLogIsReplacedByAPrivateCopy) {
    test::writeFile(logPath(), "earlier run\n");
    // Group and others may read and write this log, so the host must move its content into an
    // owner-only copy.
    ASSERT_EQ(chmod(logPath().c_str(), 0666), 0);
    expectReply(frame(kWgInstall), kTrue);
    EXPECT_EQ(readFile(logPath()), "earlier run\n" + kWgInstallLog);
    EXPECT_EQ(test::fileMode(logPath()), 0600U);
}

TEST_F(RequestCycleBlackBox, UnwritableLogGivesTheSameReply) {
    struct Case {
        // prepare places something at the log's path that the host must leave untouched.
        const char* name;
        void (*prepare)(const Sandbox&);
    };
    const Case cases[] = {
        {"symlink to a file",
         [](const Sandbox& box) {
             test::writeFile(box.tmpFile("target"), "target\n");
             // The link target is absolute; /tmp here is the Sandbox's.
             fs::create_symlink("/tmp/target", box.tmpFile("WG_log.txt"));
         }},
        {"dangling symlink",
         [](const Sandbox& box) { fs::create_symlink("/tmp/target", box.tmpFile("WG_log.txt")); }},
        {"another user's file",
         [](const Sandbox& box) {
             test::writeFile(box.tmpFile("WG_log.txt"), "theirs\n");
             // The mode allows writing, so only the foreign owner puts this log off limits.
             chmod(box.tmpFile("WG_log.txt").c_str(), 0666);
             ASSERT_EQ(lchown(box.tmpFile("WG_log.txt").c_str(), test::kOtherUser,
                              test::kOtherUser),
                       0);
         }},
        {"second hard link",
         [](const Sandbox& box) {
             test::writeFile(box.tmpFile("WG_log.txt"), "shared\n");
             // The log's link count becomes 2, shared with target.
             fs::create_hard_link(box.tmpFile("WG_log.txt"), box.tmpFile("target"));
         }},
        {"directory", [](const Sandbox& box) { fs::create_directory(box.tmpFile("WG_log.txt")); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a fresh Sandbox, so earlier cases leave nothing behind.
        const Sandbox box;
        c.prepare(box);
        // is_regular_file follows symlinks, so a link to a file is recorded with its target's
        // content.
        std::vector<std::pair<fs::path, std::string>> before;
        for (const auto& entry : fs::recursive_directory_iterator(box.tmp())) {
            if (entry.is_regular_file()) {
                before.emplace_back(entry.path(), readFile(entry.path()));
            }
        }

        const test::HostRun run = box.run(frame(kWgInstall));

        EXPECT_TRUE(run.exitedWith(0)) << "wait status " << run.waitStatus;
        EXPECT_EQ(run.out, frame(kTrue));
        std::vector<std::pair<fs::path, std::string>> after;
        for (const auto& entry : fs::recursive_directory_iterator(box.tmp())) {
            if (entry.is_regular_file()) {
                after.emplace_back(entry.path(), readFile(entry.path()));
            }
        }
        // Every regular file must match in path and content: the host writes no log here and
        // creates no regular file.
        EXPECT_EQ(after, before);
    }
}

TEST_F(RequestCycleBlackBox, CallerGoneStillLogsSentAndExitsZero) {
    // The host starts with SIGPIPE at its default action, as a browser starts it.
    const test::HostRun run = sandbox().run(frame(kWgInstall), {.callerGone = true});
    EXPECT_TRUE(run.exitedWith(0)) << "wait status " << run.waitStatus;
    // Even with nobody reading stdout, the log gets every entry including Sent, and the exit
    // status stays 0.
    EXPECT_EQ(readFile(logPath()), kWgInstallLog);
}

// A connect through the stand-in pkexec and wg-quick, and its reply.
const std::string kConnect =
    R"({"type":"connect","params":{"wgPrivateKey":"priv","ipV4":"10.8.0.2","ipV6":"fd00::2",)"
    R"("hostPublicKey":"pub","host":"vpn.example","port":51820,"address":"addr",)"
    R"("sessionId":7,"nodeAddress":"node"}})";
// The status record the connect must produce, naming interface wg98.
const std::string kRecord =
    R"({"address":"addr","interface":"wg98","nodeAddress":"node","sessionId":7})";
const std::string kConnectReply = R"({"result":true,"response":)" + kRecord + "}";
// Differs from kConnectReply only by the blank after the comma; replies are compared byte for
// byte.
const std::string kStatusReply = R"({"result":true, "response":)" + kRecord + "}";

// The log holds private keys: whoever the host starts must not hold it open,
// and the copy that replaces a log others may read is a new descriptor.
TEST_F(RequestCycleBlackBox, HandedOverLogIsNotInheritedByTheTunnelCommand) {
    // Puts in place the commands the connect starts.
    sandbox().installStandIns();
    test::writeFile(logPath(), "earlier run\n");
    // 0644 makes the host replace the log with a private copy, the case where a new descriptor is
    // opened.
    ASSERT_EQ(chmod(logPath().c_str(), 0644), 0);
    // An empty file that the commands fill with their open descriptors.
    test::writeFile(sandbox().tmpFile("standin.fds"), "");

    const test::HostRun run = sandbox().run(frame(kConnect));

    EXPECT_TRUE(run.exitedWith(0)) << test::describe(run);
    EXPECT_EQ(run.out, frame(kConnectReply));
    EXPECT_EQ(test::fileMode(logPath()), 0600U);
    const std::string descriptors = readFile(sandbox().tmpFile("standin.fds"));
    // /dev/null in the list shows the list was written at all, so an empty list cannot pass the
    // next check.
    EXPECT_NE(descriptors.find("/dev/null"), std::string::npos) << "pkexec listed nothing";
    EXPECT_EQ(descriptors.find("WG_log"), std::string::npos) << descriptors;
}

// A launcher may leave 0, 1 or 2 closed; the log must not take its number.
TEST_F(RequestCycleBlackBox, ReplyNeverReachesTheLogWithStdoutClosed) {
    // With descriptor 1 closed, a log opened there would catch the reply frame; the log must hold
    // just the usual entries.
    const test::HostRun run = sandbox().run(frame(kWgInstall), {.closedDescriptors = {1}});
    EXPECT_TRUE(run.exitedWith(0)) << test::describe(run);
    EXPECT_EQ(readFile(logPath()), kWgInstallLog);
}

TEST_F(RequestCycleBlackBox, CommandOutputNeverReachesTheLogWithStderrClosed) {
    sandbox().installStandIns();
    const test::HostRun run = sandbox().run(frame(kConnect), {.closedDescriptors = {2}});
    EXPECT_TRUE(run.exitedWith(0)) << test::describe(run);
    EXPECT_EQ(run.out, frame(kConnectReply));
    const std::string log = readFile(logPath());
    // "junk" is expected only in the commands' output, which must not end up in the log.
    EXPECT_EQ(log.find("junk"), std::string::npos) << log;
    EXPECT_TRUE(log.ends_with(sent(kConnectReply))) << log;
    // What stands in for the closed stderr must take the commands' output:
    // the real wg-quick stops when it cannot write its trace.
    const std::string commands = sandbox().standInLog();
    // wg-quick must have run with its "up" argument.
    EXPECT_NE(commands.find("wg-quick [up]"), std::string::npos) << commands;
    EXPECT_EQ(commands.find("unwritable"), std::string::npos) << commands;
}

TEST_F(RequestCycleBlackBox, ClosedStdinIsAnIncompleteMessage) {
    // With descriptor 0 closed nothing can be read, which is answered like empty input.
    const test::HostRun run = sandbox().run("", {.closedDescriptors = {0}});
    EXPECT_TRUE(run.exitedWith(0)) << test::describe(run);
    EXPECT_EQ(run.out, frame(kIncomplete));
    EXPECT_EQ(readFile(logPath()), "Received: \n" + sent(kIncomplete));
}

// Past the limit the log's writes fail; the host must still reply. A line
// that the limit cuts short is taken back out, so that the log ends on a
// whole line and the next run's first entry starts a line of its own.
TEST_F(RequestCycleBlackBox, LogAtTheFileSizeLimitStillGetsTheReplyAndKeepsWholeLines) {
    constexpr unsigned long kLimit = 8 * 1024;
    // In the first case the log already exceeds the limit, so no entry fits. In the second, 8,172
    // bytes leave 20: "Length: 20\n" takes 11, and the "Received:" line cut short after 9 bytes is
    // removed again.
    const struct {
        const char* name;
        std::string earlier;
        std::string added;
    } cases[] = {
        {"beyond the limit", std::string(10 * 1024, 'e') + "\n", ""},
        // Room for "Length: 20\n" and part of the next line.
        {"room for one line", std::string(kLimit - 20 - 1, 'e') + "\n", "Length: 20\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Sandbox box;
        const fs::path log = box.tmpFile("WG_log.txt");
        test::writeFile(log, c.earlier);
        // 0600 keeps the log in place instead of copying it.
        ASSERT_EQ(chmod(log.c_str(), 0600), 0);
        // A 20-byte body is what gives "Length: 20\n", the entry the second case expects.
        ASSERT_EQ(kWgInstall.size(), 20U);

        const test::HostRun run = box.run(frame(kWgInstall), {.fileSizeLimit = kLimit});

        EXPECT_TRUE(run.exitedWith(0)) << test::describe(run);
        EXPECT_EQ(run.out, frame(kTrue));
        // Only whole lines are added; no partial line stays behind.
        EXPECT_EQ(readFile(log), c.earlier + c.added);
    }
}

// An ordinary user's umask may take the owner's own bits away; the files must
// still be readable by their owner and nobody else.
TEST_F(RequestCycleBlackBox, FilesArePrivateUnderAnyUmask) {
    // 0477 takes the owner's read bit away, 0777 every bit.
    for (const mode_t mask : {mode_t{0477}, mode_t{0777}}) {
        SCOPED_TRACE(mask);
        const Sandbox box;
        box.installStandIns();
        const fs::path log = box.tmpFile("WG_log.txt");
        test::writeFile(log, "earlier run\n");
        // 0644 together with an owner other than the test process makes the host replace the log.
        ASSERT_EQ(chmod(log.c_str(), 0644), 0);
        ASSERT_TRUE(test::giveToOtherUser(log));
        // The host runs as kOtherUser with the mask in place.
        const test::RunOptions asUser{.asOtherUser = true, .umask = mask};

        const test::HostRun connect = box.run(frame(kConnect), asUser);
        EXPECT_TRUE(connect.exitedWith(0)) << test::describe(connect);
        EXPECT_EQ(connect.out, frame(kConnectReply));
        // The config, the status record and the log all end up 0600 and owned by the user who ran
        // the host, whatever the mask.
        for (const char* name : {"wg98.conf", "WG_status.json", "WG_log.txt"}) {
            EXPECT_EQ(test::fileMode(box.tmpFile(name)), 0600U) << name;
            EXPECT_EQ(test::fileOwner(box.tmpFile(name)), test::kOtherUser) << name;
        }
        // The replacing copy keeps the earlier content before the new entries.
        EXPECT_TRUE(readFile(log).starts_with("earlier run\nLength: ")) << readFile(log);

        const test::HostRun status = box.run(frame(R"({"type":"status"})"), asUser);
        // The status run reads the record back, so its owner must be able to read it despite the
        // mask.
        EXPECT_EQ(status.out, frame(kStatusReply));
    }
}

TEST_F(RequestCycleBlackBox, FileSystemErrorIsAnsweredAsSystemError) {
    // A status record that is a non-empty directory cannot be removed.
    fs::create_directory(sandbox().tmpFile("WG_status.json"));
    test::writeFile(sandbox().tmpFile("WG_status.json") / "entry", "");
    // Disconnect has to remove the status record, which the non-empty directory prevents.
    const std::string body = R"({"type":"disconnect"})";
    const std::string reply = R"({"error":"system error"})";
    // The expected text comes from std::filesystem's own error for kStatusRecordPath and
    // ENOTEMPTY, so it follows the library's wording.
    const std::string what = fs::filesystem_error("cannot remove", fs::path(kStatusRecordPath),
                                                  std::make_error_code(std::errc::directory_not_empty))
                                 .what();

    expectReply(frame(body), reply);

    // The system exception entry has no newline; the Sent entry continues its line.
    EXPECT_EQ(readFile(logPath()),
              received(body) + decoded(body) + "System exception: " + what + sent(reply));
}

}  // namespace
}  // namespace wghost
