// Frames: a 32-bit little-endian length followed by that many bytes of JSON.
#pragma once

#include <cstdio>
#include <ostream>
#include <string>
#include <string_view>

namespace wghost {

enum class FrameStatus {
    complete,    // the whole announced body arrived
    incomplete,  // input ended or failed before the frame was whole
    tooLong,     // the announced length exceeds kMaxRequestLength; no body read
};

// Reads one request frame from `in` with getc, one byte per call, into `body`
// (which must be empty), and writes the "Length: " and "Received: " entries.
// "Length: " is written only once all four length bytes have arrived;
// "Received: " always, with the body bytes that did arrive.
FrameStatus readRequestFrame(std::FILE* in, std::ostream& log, std::string& body);

// The reply for a frame that could not be read whole.
std::string_view frameErrorReply(FrameStatus status);

// Writes `reply` to `out` as one frame, flushes `out` and writes the "Sent: "
// entry. A failed write is not reported: the entry follows all the same.
void writeReplyFrame(std::ostream& out, std::string_view reply, std::ostream& log);

}  // namespace wghost
