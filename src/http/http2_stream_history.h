// What the HTTP/2 session remembers of the client's streams once nghttp2 has
// forgotten them (it keeps no closed streams for us), so that a frame on a
// closed stream or on a lower stream ID that was never opened is answered
// as RFC 9113 section 5.1 asks instead of being dropped in silence.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace relaisd {

// The fate of the client's newest stream IDs (odd numbers), one byte each.
// IDs more than `window` client streams below the newest are forgotten, so
// a connection holds this much whatever its client does.
struct StreamHistory {
    enum class Fate : std::uint8_t { neverOpened, open, ended, resetByClient, resetByUs };
    static constexpr std::int32_t window = 256;

    std::int32_t newest = 0;  // the highest stream ID the client opened; 0: none yet
    std::array<Fate, window> fates{};

    bool remembers(std::int32_t id) const {
        return id > 0 && id % 2 == 1 && id <= newest && newest / 2 - id / 2 < window;
    }
    static std::size_t slot(std::int32_t id) { return static_cast<std::size_t>(id / 2 % window); }
    Fate fate(std::int32_t id) const { return fates[slot(id)]; }

    void opened(std::int32_t id);
    void closed(std::int32_t id);  // without a reset: both sides sent END_STREAM
    void reset(std::int32_t id, bool byClient);
};

// What a frame of the client asks for on a stream: nothing of ours (nghttp2
// judges it, or it is dropped), or the end of the connection with this code.
enum class FrameVerdict { pass, streamClosed, protocolError };

// alive: nghttp2 still has the stream (open or half-closed), and with it the
// rules for it.
FrameVerdict judgeFrame(const StreamHistory& history, std::uint8_t type, std::int32_t id, bool alive);

// Follows the frame boundaries of the client's bytes (after the 24-byte
// preface), so that a frame can be judged before nghttp2 reads it.
struct FrameCursor {
    std::size_t prefaceLeft = 24;
    std::array<std::uint8_t, 9> head{};
    std::size_t headBytes = 0;
    std::uint32_t payloadLeft = 0;

    // Takes bytes up to the end of the input or up to and including the one
    // that completes a frame head, whichever comes first; returns how many.
    std::size_t advance(const std::uint8_t* data, std::size_t size);
    bool headComplete() const { return headBytes == head.size(); }
    std::uint8_t type() const { return head[3]; }
    std::int32_t streamId() const;
};

}  // namespace relaisd
