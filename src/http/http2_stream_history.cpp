#include "http/http2_stream_history.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>

namespace relaisd {

void StreamHistory::opened(std::int32_t id) {
    if (id <= newest || id % 2 == 0) return;
    // The IDs skipped on the way were never opened (and can no longer be).
    std::int32_t from = newest == 0 ? 0 : newest / 2 + 1;
    std::int32_t to = id / 2;
    for (std::int32_t index = std::max(from, to - window + 1); index < to; ++index)
        fates[static_cast<std::size_t>(index % window)] = Fate::neverOpened;
    newest = id;
    fates[slot(id)] = Fate::open;
}

void StreamHistory::closed(std::int32_t id) {
    if (remembers(id) && fates[slot(id)] == Fate::open) fates[slot(id)] = Fate::ended;
}

void StreamHistory::reset(std::int32_t id, bool byClient) {
    if (!remembers(id)) return;
    // A client's reset of an ID it never opened changes nothing: a request
    // on it stays a protocol error.
    if (byClient && fates[slot(id)] == Fate::neverOpened) return;
    fates[slot(id)] = byClient ? Fate::resetByClient : Fate::resetByUs;
}

FrameVerdict judgeFrame(const StreamHistory& history, std::uint8_t type, std::int32_t id, bool alive) {
    // Open and half-closed streams, idle ones (above the newest) and the
    // server's own IDs are nghttp2's to judge.
    if (alive || id <= 0 || id % 2 == 0 || id > history.newest) return FrameVerdict::pass;
    const bool request = type == NGHTTP2_HEADERS || type == NGHTTP2_DATA;
    const bool control = type == NGHTTP2_RST_STREAM || type == NGHTTP2_WINDOW_UPDATE;
    // PRIORITY is allowed in every state; a stray CONTINUATION is nghttp2's.
    if (!request && !control) return FrameVerdict::pass;
    if (!history.remembers(id)) {
        // Closed long ago or never opened: a new request on a lower ID is an
        // error either way (RFC 9113 5.1.1); the rest is dropped, as it may be
        // late traffic of a stream we reset.
        return type == NGHTTP2_HEADERS ? FrameVerdict::protocolError : FrameVerdict::pass;
    }
    switch (history.fate(id)) {
        case StreamHistory::Fate::neverOpened: return request ? FrameVerdict::protocolError : FrameVerdict::pass;
        // After our END_STREAM the client may still send WINDOW_UPDATE or
        // RST_STREAM that crossed it; after its own END_STREAM nothing else.
        case StreamHistory::Fate::ended: return request ? FrameVerdict::streamClosed : FrameVerdict::pass;
        // The client's reset was its last word on the stream.
        case StreamHistory::Fate::resetByClient: return FrameVerdict::streamClosed;
        // After our reset the client may have sent anything before it saw
        // it: dropped, as RFC 9113 5.1 requires.
        case StreamHistory::Fate::resetByUs:
        case StreamHistory::Fate::open: return FrameVerdict::pass;
    }
    return FrameVerdict::pass;
}

std::size_t FrameCursor::advance(const std::uint8_t* data, std::size_t size) {
    if (headComplete()) headBytes = 0;  // its payload follows
    std::size_t taken = 0;
    while (taken < size) {
        if (prefaceLeft > 0) {
            std::size_t n = std::min(prefaceLeft, size - taken);
            prefaceLeft -= n;
            taken += n;
        } else if (payloadLeft > 0) {
            std::size_t n = std::min<std::size_t>(payloadLeft, size - taken);
            payloadLeft -= static_cast<std::uint32_t>(n);
            taken += n;
        } else {
            head[headBytes++] = data[taken++];
            if (headComplete()) {
                payloadLeft = std::uint32_t{head[0]} << 16 | std::uint32_t{head[1]} << 8 | head[2];
                break;
            }
        }
    }
    return taken;
}

std::int32_t FrameCursor::streamId() const {
    std::uint32_t id =
        std::uint32_t{head[5]} << 24 | std::uint32_t{head[6]} << 16 | std::uint32_t{head[7]} << 8 | head[8];
    return static_cast<std::int32_t>(id & 0x7fffffffu);  // the reserved bit is ignored
}

}  // namespace relaisd
