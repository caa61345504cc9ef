/*
 * Reads one request frame byte by byte and writes reply frames, both prefixed by a four-byte
 * little-endian length, logging each step. Reading stops at the announced length, at the end of
 * the input, or at once when the length passes kMaxRequestLength, so the body never grows past
 * that limit.
 */
#include "framing.hpp"

#include <array>
#include <cstdint>

#include "host_constants.hpp"

namespace wghost {

namespace {

constexpr int kLengthFieldSize = 4;

void logReceived(std::ostream& log, const std::string& body) {
    log << kLogReceived << body << std::endl;
}

}  // namespace

FrameStatus readRequestFrame(std::FILE* in, std::ostream& log, std::string& body) {
    std::uint32_t length = 0;
    // Byte `index` fills bits 8*index upward: bytes 05 00 00 00 give a length of 5.
    for (int index = 0; index < kLengthFieldSize; ++index) {
        const int byte = std::getc(in);
        if (byte == EOF) {
            logReceived(log, body);
            return FrameStatus::incomplete;
        }
        length |= static_cast<std::uint32_t>(byte) << (8 * index);
    }
    log << kLogLength << length << std::endl;

    if (length > kMaxRequestLength) {
        logReceived(log, body);
        return FrameStatus::tooLong;
    }
    // Bytes past the announced length stay unread in `in`.
    while (body.size() < length) {
        const int byte = std::getc(in);
        if (byte == EOF) {
            break;
        }
        body.push_back(static_cast<char>(byte));
    }
    logReceived(log, body);
    return body.size() == length ? FrameStatus::complete : FrameStatus::incomplete;
}

std::string_view frameErrorReply(FrameStatus status) {
    return status == FrameStatus::tooLong ? kReplyMessageTooLong : kReplyIncompleteMessage;
}

void writeReplyFrame(std::ostream& out, std::string_view reply, std::ostream& log) {
    // Replies are bounded by the request size, far below 4 GiB.
    const auto length = static_cast<std::uint32_t>(reply.size());
    // The same little-endian order that readRequestFrame decodes.
    const std::array<char, kLengthFieldSize> lengthField = {
        static_cast<char>(length & 0xFFU),
        static_cast<char>((length >> 8) & 0xFFU),
        static_cast<char>((length >> 16) & 0xFFU),
        static_cast<char>((length >> 24) & 0xFFU),
    };
    out.write(lengthField.data(), lengthField.size());
    out.write(reply.data(), static_cast<std::streamsize>(reply.size()));
    out.flush();
    log << kLogSent << reply << std::endl;
}

}  // namespace wghost
