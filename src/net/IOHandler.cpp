/*
 * Implements buffered reading and writing over a socket reached only through virtual hooks
 * (ReceiveFromSocket, SendToSocket, WaitReadable, SocketAvailable, ErrorCodeOf,
 * RaiseSocketFailure). FillInputBuffer receives into m_inputBuffer, passing each chunk through the
 * intercept when one is set, and the ReadLine family cuts lines out of that buffer. WriteBytes
 * either sends at once through SendNow or, between BeginWriteBuffering and EndWriteBuffering or
 * CancelWriteBuffering, gathers bytes in m_writeBuffer. A zero or failed receive or send sets
 * m_closedGracefully, which CheckPeerClosed turns into a close report. OpenHandler resets these
 * flags and the buffers before use.
 */
#include "net/IOHandler.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <istream>

#include "net/Exceptions.h"
#include "net/Intercept.h"

namespace larkpost {

namespace {

// The steady clock is used so that deadlines do not move when the wall clock is changed.
int64_t NowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// The position of the first LF, or -1; ascii tells whether every byte before it is below 128.
// One pass of sixteen bytes at a time (SSE2, every x86-64) finds both.
int FindLineFeed(const uint8_t* data, int size, bool& ascii) {
    int i = 0;
    unsigned high = 0;
#if defined(__SSE2__)
    const __m128i lf = _mm_set1_epi8('\n');
    for (; i + 16 <= size; i += 16) {
        __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
        unsigned hits = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, lf)));
        // The movemask of the raw block collects the top bit of each byte, which marks the lanes
        // that are not ASCII.
        unsigned bits = static_cast<unsigned>(_mm_movemask_epi8(block));
        if (hits) {
            // hits & -hits keeps the lowest LF bit; subtracting one masks the lanes before it. For
            // example, with an LF in lane 3, hits & -hits is 8 and before is 7, so only lanes 0-2
            // count for ascii.
            unsigned before = (hits & -hits) - 1;
            ascii = high == 0 && (bits & before) == 0;
            return i + __builtin_ctz(hits);
        }
        high |= bits;
    }
#endif
    // This loop scans the tail of fewer than 16 bytes, or every byte when SSE2 is absent; high
    // carries over from the vector blocks.
    for (; i < size; ++i) {
        if (data[i] == '\n') {
            ascii = high == 0;
            return i;
        }
        // Any nonzero value of high means a non-ASCII byte was seen, so only the top bit is kept.
        high |= data[i] & 0x80;
    }
    return -1;
}

// Strips bytes up to and including space from both ends, so a line made only of blanks or controls
// becomes empty.
std::string TrimControls(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && static_cast<unsigned char>(s[b]) <= ' ') ++b;
    while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ') --e;
    return s.substr(b, e - b);
}

}  // namespace

TLpIOHandler::TLpIOHandler() : m_defaultEncoding(ASCIIEncoding()) {}

TLpIOHandler::~TLpIOHandler() = default;

void TLpIOHandler::SetDefaultTextEncoding(TLpTextEncodingPtr encoding) {
    // A null encoding falls back to ASCII, so m_defaultEncoding is never null; ReadLineInto and
    // WriteText dereference it without a check.
    m_defaultEncoding = encoding ? std::move(encoding) : ASCIIEncoding();
}

// ---- Life cycle -----------------------------------------------------------------------------

int TLpIOHandler::WaitLeftMs() const {
    // -1 means there is no deadline. Otherwise the remaining time is clamped at 0, so a passed
    // deadline reads as 0 and never as a negative value.
    if (m_waitDeadlineMs < 0) return -1;
    return static_cast<int>(std::max<int64_t>(m_waitDeadlineMs - NowMs(), 0));
}

// The write buffer is cleared but kept, so write buffering started before opening stays in effect.
void TLpIOHandler::OpenHandler() {
    m_unitBytes = 0;
    m_unitWaitedMs = 0;
    m_opened = false;
    m_closedGracefully = false;
    if (m_writeBuffer) m_writeBuffer->Clear();
    m_inputBuffer.Clear();
    m_opened = true;
}

void TLpIOHandler::CloseHandler() {
    // The handler is marked closed and its write buffer cleared whether or not the intercept's
    // disconnect throws. The input buffer is left alone, so data already received can still be
    // read.
    try {
        if (m_intercept) m_intercept->InterceptDisconnect();
    } catch (...) {
        m_opened = false;
        ClearWriteBuffer();
        throw;
    }
    m_opened = false;
    ClearWriteBuffer();
}

bool TLpIOHandler::IsConnected() {
    CheckPeerClosed(false, false);
    // After a graceful close, the handler still counts as connected while unread input remains.
    return m_opened && (!m_closedGracefully || !InputBufferEmpty());
}

void TLpIOHandler::CheckPeerClosed(bool raiseIfDisconnected, bool ignoreBuffer) {
    bool disconnected;
    // While the socket still reports itself available after a graceful close, it is closed here
    // and hsDisconnected is reported.
    if (m_closedGracefully) {
        if (SocketAvailable()) {
            CloseHandler();
            ReportStatus(hsDisconnected);
        }
        disconnected = true;
    } else {
        disconnected = !SocketAvailable();
    }
    // Raises only when asked to. Unless ignoreBuffer is set, it also waits until buffered input is
    // drained, so callers can read whatever arrived before the close.
    if (disconnected && (ignoreBuffer || InputBufferEmpty()) && raiseIfDisconnected)
        throw ELpConnClosedGracefully("Connection Closed Gracefully.");
}

// ---- Reading --------------------------------------------------------------------------------

int TLpIOHandler::FillInputBuffer(bool raiseIfDisconnected, int timeoutMs, bool raiseOnTimeout) {
    // -1 selects the handler's read time-out, which itself becomes -1 (wait without limit) when it
    // is not positive.
    if (timeoutMs == -1) timeoutMs = m_readTimeout <= 0 ? -1 : m_readTimeout;
    CheckPeerClosed(raiseIfDisconnected, false);
    if (!SocketAvailable()) {
        if (raiseIfDisconnected) throw ELpNotConnected("Not Connected");
        return 0;
    }
    for (;;) {
        if (!WaitReadable(timeoutMs)) {
            if (raiseOnTimeout) throw ELpReadTimeout("Read timed out.");
            return -1;
        }
        // Readable now; a TLS record may still need more bytes, within what is left of the wait.
        m_waitDeadlineMs = timeoutMs < 0 ? -1 : NowMs() + timeoutMs;
        int count = 0;
        // At least one byte is received, even if the receive buffer size is set to zero or less.
        int chunk = std::max(m_recvBufferSize, 1);
        if (!m_opened) {
            if (raiseIfDisconnected) throw ELpNotConnected("Not Connected");
        } else if (!SocketAvailable()) {
            if (raiseIfDisconnected) throw ELpClosedSocket("Disconnected.");
        } else if (m_intercept) {
            // The bytes pass through a scratch vector because the intercept may change their
            // contents and count before they reach the input buffer.
            m_receiveChunk.resize(chunk);
            count = ReceiveFromSocket(m_receiveChunk.data(), chunk);
            if (count > 0) {
                m_receiveChunk.resize(count);
                m_intercept->InterceptReceive(m_receiveChunk);
                count = static_cast<int>(m_receiveChunk.size());
                m_inputBuffer.Append(m_receiveChunk);
            }
        } else {
            // No intercept to show the chunk to: receive straight into the input buffer.
            uint8_t* target = m_inputBuffer.PrepareAppend(chunk);
            // PrepareAppend reserves chunk bytes, and CommitAppend then adds only the number
            // actually received.
            count = ReceiveFromSocket(target, chunk);
            if (count > 0) m_inputBuffer.CommitAppend(count);
        }
        if (count < 0) {
            int code = ErrorCodeOf(count);
            // Error code 10060 is handled as a read time-out: the handler stays open and the call
            // raises or returns -1.
            if (code == 10060) {
                if (raiseOnTimeout) throw ELpReadTimeout("Read timed out.");
                return -1;
            }
            // Any other error closes the handler. The failure is raised only when no buffered
            // input is left; otherwise it is treated as a close so the buffered data stays
            // readable.
            m_closedGracefully = true;
            CloseHandler();
            if (InputBufferEmpty() && raiseIfDisconnected) RaiseSocketFailure(code);
            count = 0;
        }
        // A receive of zero bytes is taken as the peer closing.
        if (count == 0) m_closedGracefully = true;
        CheckPeerClosed(raiseIfDisconnected, false);
        // The loop waits again only while nothing was added and the socket is still available.
        if (count != 0 || !SocketAvailable()) return count;
    }
}

// The success flag is dropped here. A timed-out read returns an empty string that can only be told
// apart from an empty line through m_readLineTimedOut.
std::string TLpIOHandler::ReadLine(const std::string& terminator, int timeoutMs, int maxLength,
                                   const TLpTextEncodingPtr& encoding) {
    std::string line;
    ReadLineInto(line, terminator, timeoutMs, maxLength, encoding);
    return line;
}

bool TLpIOHandler::ReadLineInto(std::string& line, std::string_view terminator, int timeoutMs,
                                int maxLength, const TLpTextEncodingPtr& encoding) {
    line.clear();
    const ILpTextEncoding& enc = encoding ? *encoding : *m_defaultEncoding;
    // An empty terminator means LF.
    const bool lfTerminator = terminator.empty() || terminator == "\n";
    const int codePage = enc.CodePage();
    // In these two code pages even LF takes more than one byte, so the single-byte fast path and
    // the single-byte LF search are skipped.
    const bool wide = codePage == 1200 || codePage == 1201;
    // -1 takes the handler's limit. A limit of 0 or less means no limit at all (see the checks on
    // maxLength below).
    if (maxLength == -1) maxLength = m_maxLineLength;
    m_readLineSplit = false;
    m_readLineTimedOut = false;

    // The usual case: LF in a byte-oriented encoding and a whole line already buffered.
    int searchStart = 0;
    if (lfTerminator && !wide && m_inputBuffer.Size() > 0) {
        const uint8_t* data = m_inputBuffer.Data();
        bool ascii = false;
        int p = FindLineFeed(data, m_inputBuffer.Size(), ascii);
        // What was scanned without a LF is not scanned again below.
        if (p < 0) searchStart = m_inputBuffer.Size();
        if (p >= 0 && (maxLength <= 0 || p <= maxLength)) {
            // A CR before the LF is dropped: for "AB\r\n", p is 3 and lineEnd is 2.
            int lineEnd = p > 0 && data[p - 1] == '\r' ? p - 1 : p;
            // Pure 7-bit bytes read the same in the byte-oriented encodings.
            if (ascii && (codePage == 20127 || codePage == 28591 || codePage == 65001))
                line.assign(reinterpret_cast<const char*>(data), lineEnd);
            else
                enc.AppendString(data, lineEnd, line);
            // Removes the line together with its LF, and with any CR before it.
            m_inputBuffer.Remove(p + 1);
            return true;
        }
    }

    static const uint8_t kLineFeed = '\n';
    TLpBytes converted;
    const uint8_t* termBytes = &kLineFeed;
    int termLength = 1;
    // Any other terminator is encoded in the text encoding, and so is LF when the encoding is
    // wide.
    if (!lfTerminator || wide) {
        converted = enc.GetBytes(lfTerminator ? std::string_view("\n") : terminator);
        termBytes = converted.data();
        termLength = static_cast<int>(converted.size());
    }
    const int fillTimeout = timeoutMs == -1 ? (m_readTimeout <= 0 ? -1 : m_readTimeout) : timeoutMs;
    // The clock is read only when the line as a whole has a limit.
    const int64_t start = timeoutMs >= 0 ? NowMs() : 0;

    int termPos = -1;
    for (;;) {
        const int size = m_inputBuffer.Size();
        if (size > 0) {
            termPos = -1;
            // Find runs only when bytes have arrived beyond those already searched.
            if (searchStart < size)
                termPos = m_inputBuffer.Find(termBytes, termLength, searchStart);
            // Resume where a match can still begin: bytes already searched are not searched again.
            searchStart = std::max(size - termLength + 1, 0);
        }
        // A line is too long when its terminator lies past maxLength, or when none was found and
        // more than maxLength bytes were already searched. With maException this raises; otherwise
        // the first maxLength bytes are returned as a split line and the rest stays buffered.
        if (maxLength > 0 && (termPos > maxLength || (termPos < 0 && searchStart > maxLength))) {
            if (m_maxLineAction == maException)
                throw ELpReadLnMaxLineLengthExceeded("Max line length exceeded.");
            m_readLineSplit = true;
            enc.AppendString(m_inputBuffer.Data(), maxLength, line);
            m_inputBuffer.Remove(maxLength);
            return true;
        }
        if (termPos < 0) {
            // An incomplete last line is not returned once the peer has closed.
            CheckPeerClosed(true, true);
            // A limit on the whole line: each wait gets only what is left of it.
            const int wait = timeoutMs >= 0
                                 ? static_cast<int>(std::max<int64_t>(timeoutMs - (NowMs() - start), 0))
                                 : fillTimeout;
            // FillInputBuffer raises on a disconnect but returns -1 on a time-out, so a time-out
            // ends the read without an exception.
            if (FillInputBuffer(true, wait, false) == -1) m_readLineTimedOut = true;
            // The whole-line limit also counts as expired when data did arrive but the time has
            // run out.
            if (!m_readLineTimedOut && timeoutMs >= 0 && NowMs() - start >= timeoutMs)
                m_readLineTimedOut = true;
            // The partial line stays in the input buffer for a later read, and line is returned
            // empty.
            if (m_readLineTimedOut) return false;
            continue;
        }
        int lineEnd = termPos;
        // The CR is stripped only when the terminator is LF; a custom terminator is removed
        // exactly as given.
        if (lfTerminator && termPos > 0 && m_inputBuffer.Peek(termPos - 1) == '\r') --lineEnd;
        enc.AppendString(m_inputBuffer.Data(), lineEnd, line);
        m_inputBuffer.Remove(termPos + termLength);
        return true;
    }
}

// Blank lines (after trimming) use up attempts, while a time-out raises at once. A failCount of 0
// or less raises without reading.
std::string TLpIOHandler::ReadLineWait(int failCount, const TLpTextEncodingPtr& encoding) {
    for (int attempts = 0; attempts < failCount; ++attempts) {
        std::string line = TrimControls(ReadLine("\n", -1, -1, encoding));
        if (!line.empty()) return line;
        if (m_readLineTimedOut) throw ELpReadTimeout("Read timed out.");
    }
    throw ELpReadLnWaitMaxAttemptsExceeded("Max line read attempts exceeded.");
}

// ---- Writing --------------------------------------------------------------------------------

void TLpIOHandler::WriteBytes(const TLpBytes& bytes, int length, int offset) {
    // A negative offset counts as 0, and a negative length means up to the end. For example, 10
    // bytes with offset 4 and length 20 send 6 bytes.
    int available = static_cast<int>(bytes.size()) - std::max(offset, 0);
    int count = (length >= 0 && length < available) ? length : available;
    if (count < 1) return;
    WriteBytes(bytes.data() + std::max(offset, 0), count);
}

void TLpIOHandler::WriteBytes(const uint8_t* data, int length) {
    if (length < 1) return;
    // Without write buffering, the bytes go straight to the socket.
    if (!m_writeBuffer) {
        SendNow(data, length);
        return;
    }
    m_writeBuffer->Append(data, length);
    // A positive threshold sends the buffer in threshold-sized pieces once it holds that many
    // bytes. A threshold of -1, as used by WriteLines, holds everything until EndWriteBuffering.
    if (m_writeBufferThreshold > 0)
        while (m_writeBuffer && m_writeBuffer->Size() >= m_writeBufferThreshold)
            FlushWriteBuffer(m_writeBufferThreshold);
}

void TLpIOHandler::SendNow(const TLpBytes& bytes, int length, int offset) {
    int available = static_cast<int>(bytes.size()) - std::max(offset, 0);
    int count = (length >= 0 && length < available) ? length : available;
    if (count < 1) return;
    SendNow(bytes.data() + std::max(offset, 0), count);
}

void TLpIOHandler::SendNow(const uint8_t* data, int length) {
    // Sending is refused after a graceful close, even while unread input remains.
    CheckPeerClosed(true, true);
    TLpBytes copy;
    // The intercept works on a copy, so the caller's bytes are left untouched and their length may
    // change.
    if (m_intercept) {
        copy.assign(data, data + length);
        m_intercept->InterceptSend(copy);
        data = copy.data();
        length = static_cast<int>(copy.size());
    }
    // The read time-out also bounds the sends.
    const int timeout = m_readTimeout;
    while (length > 0) {
        // One unit at most per call, so a large buffered write is measured as it goes.
        const int piece = std::min(length, kWriteProgressUnit);
        const int64_t before = timeout > 0 ? NowMs() : 0;
        if (timeout > 0) {
            // m_unitWaitedMs adds up the time spent on the current unit across calls. Once it
            // reaches the time-out, the send fails with 10060 before trying again.
            if (m_unitWaitedMs >= timeout) RaiseSocketFailure(10060);
            // The subclass sees this deadline through WaitLeftMs. For example, with a 30000 ms
            // time-out and 20000 ms already spent on the unit, the deadline is now plus 10000.
            m_waitDeadlineMs = before + (timeout - m_unitWaitedMs);
        } else {
            m_waitDeadlineMs = -1;
        }
        int sent = SendToSocket(data, piece);
        if (timeout > 0) {
            m_unitWaitedMs += NowMs() - before;
            if (sent > 0) m_unitBytes += sent;
            // A unit through: the next one has the whole time-out again.
            if (m_unitBytes >= kWriteProgressUnit) {
                // Bytes beyond a whole unit count toward the next one.
                m_unitBytes %= kWriteProgressUnit;
                m_unitWaitedMs = 0;
            }
        }
        if (sent < 0) {
            int code = ErrorCodeOf(sent);
            // A 10060 failure leaves the handler open; any other failure closes it before raising.
            if (code != 10060) {
                m_closedGracefully = true;
                CloseHandler();
            }
            RaiseSocketFailure(code);
        }
        if (sent == 0) m_closedGracefully = true;
        CheckPeerClosed(true, false);
        // Still unread input keeps CheckPeerClosed quiet; a send that moved nothing must not
        // spin, so the close is reported here.
        if (sent == 0) throw ELpConnClosedGracefully("Connection Closed Gracefully.");
        // Progress is reported for each piece sent, and a partial send moves on past the bytes
        // already taken.
        DoWork(wmWrite, sent);
        data += sent;
        length -= sent;
    }
}

void TLpIOHandler::WriteText(const std::string& text, const TLpTextEncodingPtr& encoding) {
    if (text.empty()) return;
    const ILpTextEncoding& enc = encoding ? *encoding : *m_defaultEncoding;
    TLpBytes bytes = enc.GetBytes(text);
    WriteBytes(bytes.data(), static_cast<int>(bytes.size()));
}

void TLpIOHandler::WriteLine(const std::string& text, const TLpTextEncodingPtr& encoding) {
    WriteText(text + "\r\n", encoding);
}

void TLpIOHandler::WriteLineDotStuffed(const std::string& text,
                                       const TLpTextEncodingPtr& encoding) {
    // A line that starts with "." gets a second one, so "." goes out as "..". The end-of-data line
    // that follows is written without stuffing.
    if (!text.empty() && text[0] == '.') {
        WriteLine("." + text, encoding);
        return;
    }
    WriteLine(text, encoding);
}

void TLpIOHandler::WriteDotStuffedLines(const std::vector<std::string>& lines, bool writeTerminator,
                                        const TLpTextEncodingPtr& encoding) {
    for (const auto& line : lines) WriteLineDotStuffed(line, encoding);
    if (writeTerminator) WriteLine(".", encoding);
}

void TLpIOHandler::WriteLines(const std::vector<std::string>& lines, bool writeCount,
                              const TLpTextEncodingPtr& encoding) {
    // A batch is buffered only when no buffering is active yet. Inside a caller's buffering, the
    // lines join that buffer and no flush happens early.
    const bool started = !IsWriteBuffering();
    if (started) BeginWriteBuffering(-1);
    try {
        if (writeCount) {
            // The count goes first as four big-endian bytes; for example, 258 lines give 00 00 01
            // 02.
            uint32_t n = static_cast<uint32_t>(lines.size());
            const uint8_t count[4] = {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8),
                                      uint8_t(n)};
            WriteBytes(count, 4);
        }
        for (const auto& line : lines) WriteLine(line, encoding);
        if (started) EndWriteBuffering();
    } catch (...) {
        // On failure, the buffered lines are discarded rather than sent.
        if (started) CancelWriteBuffering();
        throw;
    }
}

void TLpIOHandler::WriteStream(std::istream& stream, int64_t size, bool writeByteCount) {
    // A size of 0 rewinds to the start and sends the whole stream. A negative size sends from the
    // current position to the end.
    if (size == 0) {
        stream.clear();
        stream.seekg(0, std::ios::beg);
    }
    if (size <= 0) {
        auto here = stream.tellg();
        stream.seekg(0, std::ios::end);
        auto end = stream.tellg();
        stream.seekg(here, std::ios::beg);
        // A stream whose position cannot be told gives a size of 0, and nothing is written.
        size = here < 0 || end < 0 ? 0 : static_cast<int64_t>(end - here);
    }
    if (writeByteCount) {
        if (m_largeStream) {
            uint8_t b[8];
            for (int i = 0; i < 8; ++i) b[i] = uint8_t(uint64_t(size) >> (56 - 8 * i));
            WriteBytes(b, 8);
        } else {
            // Without the large-stream setting, the 4-byte count only holds sizes below 2^31.
            if (size >= (int64_t(1) << 31))
                throw ELpIOHandlerRequiresLargeStream(
                    "Set LargeStream to True to send streams greater than 2GB");
            uint8_t b[4] = {uint8_t(size >> 24), uint8_t(size >> 16), uint8_t(size >> 8),
                            uint8_t(size)};
            WriteBytes(b, 4);
        }
    }
    TLpBytes chunk(static_cast<size_t>(std::max(m_sendBufferSize, 1)));
    while (size > 0) {
        std::streamsize want = static_cast<std::streamsize>(std::min<int64_t>(size, chunk.size()));
        stream.read(reinterpret_cast<char*>(chunk.data()), want);
        std::streamsize got = stream.gcount();
        // A stream shorter than the size raises instead of looping forever.
        if (got <= 0) throw ELpNoDataToRead("No data to read.");
        WriteBytes(chunk.data(), static_cast<int>(got));
        size -= got;
    }
}

void TLpIOHandler::BeginWriteBuffering(int threshold) {
    // The buffer is created once and reused, and any earlier contents are dropped.
    if (!m_writeBuffer) m_writeBuffer = std::make_unique<TLpBuffer>();
    m_writeBuffer->Clear();
    m_writeBufferThreshold = threshold;
}

void TLpIOHandler::FlushWriteBuffer(int byteCount) {
    if (!m_writeBuffer || m_writeBuffer->Size() == 0) return;
    // A negative byteCount sends everything buffered.
    int n = byteCount < 0 ? m_writeBuffer->Size() : std::min(byteCount, m_writeBuffer->Size());
    TLpBytes bytes;
    m_writeBuffer->ExtractToBytes(bytes, n);
    SendNow(bytes.data(), static_cast<int>(bytes.size()));
}

void TLpIOHandler::EndWriteBuffering() {
    try {
        // The buffer is discarded even when the flush throws, so later writes go straight to the
        // socket again.
        FlushWriteBuffer(-1);
    } catch (...) {
        m_writeBuffer.reset();
        throw;
    }
    m_writeBuffer.reset();
}

void TLpIOHandler::ClearWriteBuffer() {
    if (m_writeBuffer) m_writeBuffer->Clear();
}

void TLpIOHandler::CancelWriteBuffering() {
    ClearWriteBuffer();
    // Clearing first means EndWriteBuffering sends nothing and only ends buffering.
    EndWriteBuffering();
}

}  // namespace larkpost
