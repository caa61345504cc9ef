// Reading the request frame byte by byte and writing the reply frame.
#include <cstdio>
#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "framing.hpp"
#include "host_constants.hpp"
#include "test_support.hpp"

namespace wghost {
namespace {

using test::frame;
using test::lengthBytes;

// Test names from the table's own names.
template <typename Case>
std::string caseName(const testing::TestParamInfo<Case>& param) {
    // gtest accepts only letters, digits and underscores in a test name, and every name in the
    // read and write tables keeps to those.
    return param.param.name;
}

// Deleter for FilePtr; unique_ptr never calls its deleter on a null pointer, so a failed fopen
// needs no special case.
struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// A stdio stream that reads exactly `bytes`, NUL bytes included. fmemopen
// may refuse an empty buffer, so empty input comes from /dev/null.
class ByteInput {
public:
    // bytes_ is initialised before file_ because it is declared first, and fmemopen reads straight
    // out of its buffer; members are destroyed in reverse order, so the stream is closed before
    // the bytes go away.
    explicit ByteInput(std::string bytes) : bytes_(std::move(bytes)) {
        if (bytes_.empty()) {
            file_.reset(std::fopen("/dev/null", "rb"));
        } else {
            // The explicit size, rather than a search for a terminating NUL, is what keeps
            // embedded NUL bytes readable.
            file_.reset(fmemopen(bytes_.data(), bytes_.size(), "rb"));
        }
        // Failing here stops the test rather than handing readRequestFrame a null stream.
        if (!file_) {
            throw std::runtime_error("cannot open input stream");
        }
    }
    std::FILE* get() const { return file_.get(); }

    // The bytes that readRequestFrame left unread.
    std::string rest() const {
        // Reads from wherever readRequestFrame stopped, so calling it before the read would
        // consume the whole input.
        std::string unread;
        // getc returns an int, so a 0xFF byte (255) stays distinct from EOF and is kept.
        for (int byte = std::getc(get()); byte != EOF; byte = std::getc(get())) {
            unread.push_back(static_cast<char>(byte));
        }
        return unread;
    }

private:
    std::string bytes_;
    FilePtr file_;
};

// Keeps what it held at every flush, so a test can see that each entry was
// flushed as soon as it was written.
class FlushRecordingBuffer : public std::stringbuf {
public:
    // str() returns everything written so far, so each entry is the whole buffer and later entries
    // extend earlier ones; entries "A" then "AB" mean the first flush came right after A was
    // written.
    std::vector<std::string> atFlush;

protected:
    // Reached through pubsync when the owning ostream is flushed, for example by std::flush.
    int sync() override {
        atFlush.push_back(str());
        return std::stringbuf::sync();
    }
};

// input is every byte the stream holds, length field included; body, log and unread are what the
// call must leave behind, unread being whatever rest() still finds afterwards.
struct ReadCase {
    const char* name;
    std::string input;
    FrameStatus status;
    std::string body;
    std::string log;
    std::string unread;
};

// Makes a string of exactly these byte values, NUL and values above 0x7F included.
std::string withBytes(std::initializer_list<unsigned char> bytes) {
    std::string text;
    for (const unsigned char byte : bytes) {
        text.push_back(static_cast<char>(byte));
    }
    return text;
}

// 17 bytes of JSON plus 281 blanks make 298, which is 0x012A, so its length field is 0x2A 0x01
// 0x00 0x00 as in LeastSignificantByteFirst.
const std::string kBody298 = R"({"type":"status"})" + std::string(298 - 17, ' ');
// NUL, bytes above 0x7F (0xFF among them, the value of EOF as a char) and a
// backslash are all plain bytes to the framing.
const std::string kOddBytes = std::string("a\0b", 3) + withBytes({0xC3, 0xA9, 0xFF, 0x80}) + "\\\"";

// 1,048,576 is the largest accepted length: the table reads a body of exactly this size, while
// 1,048,577 gives tooLong.
const std::string kLargestBody(1'048'576, 'x');

// complete needs four length bytes and that many body bytes; incomplete keeps whatever body bytes
// arrived; tooLong reads no body, so its bytes stay unread. The "Length:" entry appears only once
// all four length bytes were read, while "Received:" is written in every case. kOddBytes is 3 + 4
// + 2 = 9 bytes, hence "Length: 9".
std::vector<ReadCase> readCases() {
    return {
        {"EmptyBody", lengthBytes(0), FrameStatus::complete, "", "Length: 0\nReceived: \n", ""},
        {"LeastSignificantByteFirst", withBytes({0x2A, 0x01, 0x00, 0x00}) + kBody298,
         FrameStatus::complete, kBody298, "Length: 298\nReceived: " + kBody298 + "\n", ""},
        {"OddBytesKept", frame(kOddBytes), FrameStatus::complete, kOddBytes,
         "Length: 9\nReceived: " + kOddBytes + "\n", ""},
        {"BytesAfterFrameLeftUnread", frame("{}") + "{\"type\":\"x\"}", FrameStatus::complete, "{}",
         "Length: 2\nReceived: {}\n", "{\"type\":\"x\"}"},
        {"NoInputAtAll", "", FrameStatus::incomplete, "", "Received: \n", ""},
        {"OneLengthByte", withBytes({0x05}), FrameStatus::incomplete, "", "Received: \n", ""},
        {"ThreeLengthBytes", withBytes({0x05, 0x00, 0x00}), FrameStatus::incomplete, "",
         "Received: \n", ""},
        {"BodyCutShort", lengthBytes(20) + "{\"type\"", FrameStatus::incomplete, "{\"type\"",
         "Length: 20\nReceived: {\"type\"\n", ""},
        {"LengthOnly", lengthBytes(3), FrameStatus::incomplete, "", "Length: 3\nReceived: \n", ""},
        {"LargestAcceptedLengthRead", lengthBytes(1'048'576) + kLargestBody + "{}",
         FrameStatus::complete, kLargestBody, "Length: 1048576\nReceived: " + kLargestBody + "\n",
         "{}"},
        {"LargestAcceptedLengthCutShort", lengthBytes(1'048'576) + "abc",
         FrameStatus::incomplete, "abc", "Length: 1048576\nReceived: abc\n", ""},
        {"OneAboveLargestLength", lengthBytes(1'048'577) + "abc", FrameStatus::tooLong,
         "", "Length: 1048577\nReceived: \n", "abc"},
        {"TopBitSet", withBytes({0x00, 0x00, 0x00, 0x80}) + "{}", FrameStatus::tooLong, "",
         "Length: 2147483648\nReceived: \n", "{}"},
        {"AllOnes", withBytes({0xFF, 0xFF, 0xFF, 0xFF}) + "{}", FrameStatus::tooLong, "",
         "Length: 4294967295\nReceived: \n", "{}"},
    };
}

// gtest prints a failing parameter with this, so only the name shows instead of a 1 MiB body.
void PrintTo(const ReadCase& c, std::ostream* out) {
    *out << c.name;
}

class ReadRequestFrame : public testing::TestWithParam<ReadCase> {};

TEST_P(ReadRequestFrame, StatusBodyLogAndWhatStaysUnread) {
    const ReadCase& c = GetParam();
    ByteInput input(c.input);
    std::ostringstream log;
    std::string body;

    // body is an out-parameter filled by the call; the status is the return value.
    EXPECT_EQ(readRequestFrame(input.get(), log, body), c.status);
    EXPECT_EQ(body, c.body);
    EXPECT_EQ(log.str(), c.log);
    // rest() runs after the read so it sees only what the call left behind.
    EXPECT_EQ(input.rest(), c.unread);
}

INSTANTIATE_TEST_SUITE_P(Framing, ReadRequestFrame, testing::ValuesIn(readCases()),
                         caseName<ReadCase>);

TEST(FramingRead, ReadErrorEndsTheFrameLikeEndOfInput) {
    // getc on a stream opened for writing only fails with an error, not EOF.
    const FilePtr writeOnly(std::fopen("/dev/null", "wb"));
    // ASSERT, not EXPECT, because the call below would otherwise get a null stream.
    ASSERT_TRUE(writeOnly);
    std::ostringstream log;
    std::string body;

    // No byte was read, so no length entry is logged, only an empty "Received:" entry.
    EXPECT_EQ(readRequestFrame(writeOnly.get(), log, body), FrameStatus::incomplete);
    EXPECT_EQ(body, "");
    EXPECT_EQ(log.str(), "Received: \n");
}

TEST(FramingRead, EachEntryIsFlushedWhenWritten) {
    // frame puts the four length bytes before the two-byte body, giving a complete frame.
    ByteInput input(frame("ab"));
    FlushRecordingBuffer logBuffer;
    std::ostream log(&logBuffer);
    std::string body;

    readRequestFrame(input.get(), log, body);

    // Exactly two flushes: one right after the length entry and one after the received entry, each
    // snapshot holding the log so far.
    EXPECT_EQ(logBuffer.atFlush,
              (std::vector<std::string>{"Length: 2\n", "Length: 2\nReceived: ab\n"}));
}

TEST(FramingErrorReply, NamesTheFault) {
    EXPECT_EQ(frameErrorReply(FrameStatus::incomplete), R"({"error":"incomplete message"})");
    EXPECT_EQ(frameErrorReply(FrameStatus::tooLong), R"({"error":"message too long"})");
}

// frameBytes is the exact expected output: four length bytes, least significant first, then the
// reply unchanged.
struct WriteCase {
    const char* name;
    std::string reply;
    std::string frameBytes;
};

std::vector<WriteCase> writeCases() {
    // 300 is 0x012C, so its frame starts 0x2C 0x01, putting a non-zero value in the second length
    // byte; {"result":true} is 15 bytes (0x0F) and {"error":"json exception"} 26 (0x1A).
    const std::string kLong(300, 'x');
    return {
        {"ResultTrue", R"({"result":true})",
         withBytes({0x0F, 0x00, 0x00, 0x00}) + R"({"result":true})"},
        {"JsonException", R"({"error":"json exception"})",
         withBytes({0x1A, 0x00, 0x00, 0x00}) + R"({"error":"json exception"})"},
        {"Empty", "", withBytes({0x00, 0x00, 0x00, 0x00})},
        {"SecondLengthByteUsed", kLong, withBytes({0x2C, 0x01, 0x00, 0x00}) + kLong},
        {"NulAndHighBytes", kOddBytes, withBytes({0x09, 0x00, 0x00, 0x00}) + kOddBytes},
    };
}

// Prints only the case name when gtest shows a parameter.
void PrintTo(const WriteCase& c, std::ostream* out) {
    *out << c.name;
}

class WriteReplyFrame : public testing::TestWithParam<WriteCase> {};

TEST_P(WriteReplyFrame, ExactFrameFlushedThenSentEntry) {
    const WriteCase& c = GetParam();
    FlushRecordingBuffer outBuffer;
    std::ostream out(&outBuffer);
    std::ostringstream log;

    // Arguments are the output stream, the reply, then the log.
    writeReplyFrame(out, c.reply, log);

    EXPECT_EQ(outBuffer.str(), c.frameBytes);
    // ASSERT guards the back() call below, which needs at least one flush.
    ASSERT_FALSE(outBuffer.atFlush.empty());
    // The last flush must already hold the whole frame, so no part of it waits in the buffer after
    // the call.
    EXPECT_EQ(outBuffer.atFlush.back(), c.frameBytes);
    EXPECT_EQ(log.str(), "Sent: " + c.reply + "\n");
}

INSTANTIATE_TEST_SUITE_P(Framing, WriteReplyFrame, testing::ValuesIn(writeCases()),
                         caseName<WriteCase>);

TEST(FramingWrite, FailedOutputStillLogsSent) {
    std::ostream out(nullptr);  // every write fails
    std::ostringstream log;
    // The reply cannot be written, yet its Sent entry must still reach the log.
    writeReplyFrame(out, R"({"result":true})", log);
    EXPECT_EQ(log.str(), "Sent: {\"result\":true}\n");
}

TEST(FramingWrite, SentContinuesAnUnfinishedExceptionLine) {
    std::ostringstream out;
    std::ostringstream log;
    // The line is left without a newline; the Sent entry is appended right after it, with no
    // newline inserted first.
    log << "JSON exception: oops, exception id: 101";
    writeReplyFrame(out, R"({"error":"json exception"})", log);
    EXPECT_EQ(log.str(),
              "JSON exception: oops, exception id: 101Sent: {\"error\":\"json exception\"}\n");
}

}  // namespace
}  // namespace wghost
