/*
 * Implements MIME message parts, the list that owns them, and the file-backed attachment.
 * Content-* headers live in each part's header set, except that SetContentType and
 * SetContentDisposition lift the charset, name and filename parameters into fields of their own.
 * An attachment's content is written through PrepareTempContent and FinishTempContent and read
 * back through OpenContent and CloseContent. TLpAttachmentFile keeps that content in a file,
 * creating a temporary one when it has no path, and reads it through FdReadBuffer, which turns
 * read errors into exceptions. TLpMessageParts holds the parts and tallies them by kind.
 */
#include "mail/MessagePart.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <streambuf>

#include "mail/Encoders.h"
#include "mail/MimeTable.h"
#include "platform/TextEncoding.h"
#include "platform/SystemError.h"

namespace larkpost {
namespace {

// Value of one hex digit in either case; -1 for any other character.
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Value in the standard base64 alphabet; the padding "=" and every other character give -1.
int Base64Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Decodes one encoded word's text; false when it is not well-formed.
bool DecodeWordText(char letter, const std::string& text, std::string& bytes) {
    bytes.clear();
    // Q encoding: "_" stands for a space and "=XY" for the byte with hex value XY, so "=41_b"
    // gives "A b".
    if (letter == 'Q' || letter == 'q') {
        for (size_t i = 0; i < text.size(); ++i) {
            const char c = text[i];
            if (c == '_') {
                bytes += ' ';
            } else if (c == '=') {
                // A "=" needs two characters after it; "ab=4" fails here rather than reading past
                // the end.
                if (i + 2 >= text.size()) return false;
                const int hi = HexValue(text[i + 1]), lo = HexValue(text[i + 2]);
                if (hi < 0 || lo < 0) return false;
                bytes += static_cast<char>(hi * 16 + lo);
                i += 2;
            } else {
                bytes += c;
            }
        }
        return true;
    }
    if (letter != 'B' && letter != 'b') return false;
    unsigned value = 0;
    int bits = 0;
    // Bits gather six at a time and leave as a byte whenever eight are held. "QUI=" gives 16, 20
    // and 8, which yield "AB"; leftover bits below eight are dropped.
    for (const char c : text) {
        // Decoding stops at the first "=", so anything after the padding is ignored.
        if (c == '=') break;
        const int v = Base64Value(c);
        if (v < 0) return false;
        value = (value << 6) | static_cast<unsigned>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            bytes += static_cast<char>((value >> bits) & 0xFF);
        }
    }
    return true;
}

// RFC 2047 encoded words in a parameter value turned back into UTF-8; blanks between two
// encoded words vanish, anything not well-formed stays as it is.
std::string DecodeHeaderWords(const std::string& value) {
    std::string result;
    std::string pendingBlanks;
    bool lastWasEncoded = false;
    size_t pos = 0;
    while (pos < value.size()) {
        // A candidate has the form "=?charset?X?text?=": q1 and q2 are the two inner question
        // marks, and end is the closing "?=".
        const size_t start = value.find("=?", pos);
        if (start == std::string::npos) break;
        const size_t q1 = value.find('?', start + 2);
        const size_t q2 = q1 == std::string::npos ? q1 : value.find('?', q1 + 1);
        const size_t end = q2 == std::string::npos ? q2 : value.find("?=", q2 + 1);
        std::string bytes;
        // q2 must sit exactly two past q1, so the encoding is a single letter. A malformed word
        // has its "=?" copied literally, and the scan resumes just after it.
        if (end == std::string::npos || q2 != q1 + 2 ||
            !DecodeWordText(value[q1 + 1], value.substr(q2 + 1, end - q2 - 1), bytes)) {
            result += value.substr(pos, start + 2 - pos);
            pos = start + 2;
            lastWasEncoded = false;
            continue;
        }
        // Text before a word is kept, except blanks between two decoded words: "=?a?Q?x?=
        // =?a?Q?y?=" gives "xy", while "a =?a?Q?x?=" keeps the "a ".
        const std::string between = value.substr(pos, start - pos);
        const bool blanksOnly = between.find_first_not_of(" \t\r\n") == std::string::npos;
        if (!(lastWasEncoded && blanksOnly)) result += between;
        std::string charset = value.substr(start + 2, q1 - start - 2);
        const size_t star = charset.find('*');  // RFC 2231 language suffix
        if (star != std::string::npos) charset.resize(star);
        const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
        result += CharsetToEncoding(charset)->GetString(data, bytes.size());
        pos = end + 2;
        lastWasEncoded = true;
    }
    // Whatever follows the last decoded word, or the whole value when none was found, is appended
    // unchanged.
    result += value.substr(pos < value.size() ? pos : value.size());
    return result;
}

// Reads a file descriptor in blocks; large reads go straight into the caller's buffer. A read
// error raises instead of looking like the end of the file, so a damaged disk never yields a
// silently shortened attachment.
class FdReadBuffer : public std::streambuf {
public:
    // Owns fd and closes it on destruction. The 64 KiB get area starts empty, so the first read
    // goes through underflow.
    FdReadBuffer(int fd, std::string path) : m_fd(fd), m_path(std::move(path)), m_buffer(65536) {
        setg(m_buffer.data(), m_buffer.data(), m_buffer.data());
    }
    ~FdReadBuffer() override { ::close(m_fd); }

protected:
    // A zero-byte read is the end of the file; a failing read throws from ReadSome instead.
    int_type underflow() override {
        const ssize_t got = ReadSome(m_buffer.data(), m_buffer.size());
        if (got <= 0) return traits_type::eof();
        setg(m_buffer.data(), m_buffer.data(), m_buffer.data() + got);
        return traits_type::to_int_type(m_buffer[0]);
    }

    // Serves buffered bytes first. When a whole block or more is still wanted it reads straight
    // into out; otherwise it refills the buffer. With 100 bytes buffered and 200000 asked, the 100
    // are copied, then reads go directly into out until fewer than 65536 remain.
    std::streamsize xsgetn(char* out, std::streamsize count) override {
        const auto blockSize = static_cast<std::streamsize>(m_buffer.size());
        std::streamsize done = 0;
        while (done < count) {
            const std::streamsize buffered = egptr() - gptr();
            if (buffered > 0) {
                const std::streamsize take = std::min(buffered, count - done);
                std::memcpy(out + done, gptr(), static_cast<size_t>(take));
                gbump(static_cast<int>(take));
                done += take;
                continue;
            }
            if (count - done >= blockSize) {
                const ssize_t got = ReadSome(out + done, static_cast<size_t>(count - done));
                // Only the end of the file stops this short; a read error throws.
                if (got <= 0) break;
                done += got;
                continue;
            }
            if (underflow() == traits_type::eof()) break;
        }
        return done;
    }

private:
    // Interrupted reads are retried; any other failure becomes ELpFileError carrying the path and
    // the system message.
    ssize_t ReadSome(char* out, size_t count) {
        for (;;) {
            const ssize_t got = ::read(m_fd, out, count);
            if (got >= 0) return got;
            if (errno == EINTR) continue;
            throw ELpFileError("Cannot read file \"" + m_path + "\". " + SysErrorMessage(errno));
        }
    }

    int m_fd;
    std::string m_path;
    std::vector<char> m_buffer;
};

}  // namespace

// ---- TLpMessagePart ----------------------------------------------------------------------------

TLpMessagePart::TLpMessagePart(TLpMessageParts& collection) : m_collection(&collection) {}

// -1 for a part that has no collection, or one its collection does not hold.
int TLpMessagePart::Index() const {
    return m_collection == nullptr ? -1 : m_collection->IndexOf(*this);
}

std::string TLpMessagePart::ContentDisposition() const {
    return m_headers.GetHeader("Content-Disposition");
}
std::string TLpMessagePart::ContentType() const {
    return m_headers.GetHeader("Content-Type");
}
std::string TLpMessagePart::ContentTransfer() const {
    return m_headers.GetHeader("Content-Transfer-Encoding");
}
std::string TLpMessagePart::ContentID() const {
    return m_headers.GetHeader("Content-ID");
}
std::string TLpMessagePart::ContentLocation() const {
    return m_headers.GetHeader("Content-Location");
}
std::string TLpMessagePart::ContentDescription() const {
    return m_headers.GetHeader("Content-Description");
}

// The filename parameter is taken out of the stored header and, with its RFC 2047 words decoded,
// becomes the part's file name. An absent or empty filename keeps the previous name.
void TLpMessagePart::SetContentDisposition(const std::string& value) {
    std::string fileName;
    const std::string rest = RemoveParam(value, "filename", qtMIME, &fileName);
    m_headers.SetHeader("Content-Disposition", rest);
    if (!fileName.empty()) m_fileName = DecodeHeaderWords(fileName);
}

// charset and name are taken out of the stored header into their own fields, with name left
// undecoded; an empty value leaves the previous one.
void TLpMessagePart::SetContentType(const std::string& value) {
    std::string charSet;
    std::string name;
    std::string rest = RemoveParam(value, "charset", qtMIME, &charSet);
    rest = RemoveParam(rest, "name", qtMIME, &name);
    m_headers.SetHeader("Content-Type", rest);
    if (!charSet.empty()) m_charSet = charSet;
    if (!name.empty()) m_name = name;
}

void TLpMessagePart::SetContentTransfer(const std::string& value) {
    m_headers.SetHeader("Content-Transfer-Encoding", value);
}
void TLpMessagePart::SetContentID(const std::string& value) {
    m_headers.SetHeader("Content-ID", value);
}
void TLpMessagePart::SetContentDescription(const std::string& value) {
    m_headers.SetHeader("Content-Description", value);
}
void TLpMessagePart::SetContentLocation(const std::string& value) {
    m_headers.SetHeader("Content-Location", value);
}

// ---- TLpText -----------------------------------------------------------------------------------

TLpText::TLpText(TLpMessageParts& collection, const std::vector<std::string>& body)
    : TLpMessagePart(collection), m_body(body) {}

// ---- TLpAttachment -----------------------------------------------------------------------------

void TLpAttachment::LoadFromFile(const std::string& path) {
    // Opened in binary mode so no line-end translation touches the data.
    std::ifstream in(path, std::ios::binary);
    if (!in) RaiseFileOpenError(path, errno);
    LoadFromStream(in);
}

// The content goes through the part's temporary-content pair: PrepareTempContent gives the sink
// and FinishTempContent ends it, so a file-backed part has it written to its file.
void TLpAttachment::LoadFromStream(std::istream& source) {
    std::ostream& out = PrepareTempContent();
    out << source.rdbuf();
    FinishTempContent();
}

void TLpAttachment::SaveToFile(const std::string& path) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) RaiseFileCreateError(path, errno);
    SaveToStream(out);
}

// CloseContent runs whether or not the copy throws, so the content stream is released either way.
void TLpAttachment::SaveToStream(std::ostream& destination) {
    std::istream& in = OpenContent();
    try {
        destination << in.rdbuf();
    } catch (...) {
        CloseContent();
        throw;
    }
    CloseContent();
}

// ---- TLpAttachmentFile -------------------------------------------------------------------------

struct TLpAttachmentFile::TContentStream {
    // buffer is declared before stream, so it is built first. With badbit as the exception mask,
    // an ELpFileError thrown by the buffer during a read is rethrown to the reader instead of only
    // setting the stream's state.
    TContentStream(int fd, const std::string& path) : buffer(fd, path), stream(&buffer) {
        stream.exceptions(std::ios::badbit);
    }
    FdReadBuffer buffer;
    std::istream stream;
};

TLpAttachmentFile::TLpAttachmentFile(TLpMessageParts& collection, const std::string& path)
    : TLpAttachment(collection), m_sourcePath(path) {
    // The file name is the path's last component; a path ending in "/" leaves it empty and the
    // content type unset.
    const size_t slash = path.rfind('/');
    SetFileName(slash == std::string::npos ? path : path.substr(slash + 1));
    if (!FileName().empty()) SetContentType(MediaTypeForFile(FileName()));
}

// Both streams are closed before the file is removed, and the file is unlinked only if this object
// created it with mkstemp.
TLpAttachmentFile::~TLpAttachmentFile() {
    CloseContent();
    m_tempStream.reset();
    if (m_fileIsTempFile && !m_sourcePath.empty()) ::unlink(m_sourcePath.c_str());
}

std::istream& TLpAttachmentFile::OpenContent() {
    CloseContent();
    // Opening a named pipe waits for a writer and a device may wait for its hardware: the open
    // must not block, and only a regular file is data to send (a pipe or a device would hold the
    // send inside DATA for as long as it gives bytes or none).
    const int fd = ::open(m_sourcePath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) RaiseFileOpenError(m_sourcePath, errno);
    struct stat info {};
    // errno is saved before close, which could overwrite it.
    if (::fstat(fd, &info) != 0) {
        const int error = errno;
        ::close(fd);
        RaiseFileOpenError(m_sourcePath, error);
    }
    // A directory is reported with EISDIR; a pipe, socket or device gets a generic message.
    if (!S_ISREG(info.st_mode)) {
        ::close(fd);
        if (S_ISDIR(info.st_mode)) RaiseFileOpenError(m_sourcePath, EISDIR);
        throw ELpFileError("Cannot open file \"" + m_sourcePath + "\". Not a regular file");
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // Other writers are denied the way Linux allows it: a read lease is refused while any
    // process holds the file open for writing, so a file still being written is not sent
    // half-done. Where leases are not available (not the owner, a network file system) the file
    // is read as it is.
    if (::fcntl(fd, F_SETLEASE, F_RDLCK) == 0) {
        ::fcntl(fd, F_SETLEASE, F_UNLCK);
    } else if (errno == EAGAIN) {
        ::close(fd);
        // EAGAIN from the lease means some process holds the file open for writing, and it is
        // reported as busy. A granted lease is dropped at once, so it serves only as a check.
        RaiseFileOpenError(m_sourcePath, EBUSY);
    }
    // Ownership of fd passes to the content stream, which replaces any earlier one. The returned
    // stream stays valid until CloseContent or the next OpenContent.
    m_stream = std::make_unique<TContentStream>(fd, m_sourcePath);
    return m_stream->stream;
}

void TLpAttachmentFile::CloseContent() {
    m_stream.reset();
}

std::ostream& TLpAttachmentFile::PrepareTempContent() {
    // An unfinished write stream is closed first. Without a source path, mkstemp creates a unique
    // file that is closed and reopened by name. With a source path, that file itself is truncated
    // and overwritten.
    FinishTempContent();
    if (m_sourcePath.empty()) {
        char pattern[] = "/tmp/larkpost-attachment-XXXXXX";
        const int fd = ::mkstemp(pattern);
        if (fd < 0) RaiseFileCreateError(pattern, errno);
        ::close(fd);
        m_sourcePath = pattern;
        // Marks the file for deletion by the destructor.
        m_fileIsTempFile = true;
    }
    m_tempStream =
        std::make_unique<std::ofstream>(m_sourcePath, std::ios::binary | std::ios::trunc);
    if (!*m_tempStream) RaiseFileCreateError(m_sourcePath, errno);
    return *m_tempStream;
}

void TLpAttachmentFile::FinishTempContent() {
    m_tempStream.reset();
}

// ---- TLpMessageParts ---------------------------------------------------------------------------

int TLpMessageParts::IndexOf(const TLpMessagePart& part) const {
    // Matches by identity, not by content; -1 when the part is not held.
    for (size_t i = 0; i < m_items.size(); ++i)
        if (m_items[i].get() == &part) return static_cast<int>(i);
    return -1;
}

// index must lie between 0 and the part count minus 1.
void TLpMessageParts::Delete(int index) {
    m_items.erase(m_items.begin() + index);
}

// Every part that is not text counts as an attachment, and a part with a Content-ID also counts as
// related, so a text part with an id adds to two tallies.
void TLpMessageParts::CountParts() {
    m_textPartCount = 0;
    m_attachmentCount = 0;
    m_relatedPartCount = 0;
    for (const auto& part : m_items) {
        if (part->PartKind() == mptText)
            ++m_textPartCount;
        else
            ++m_attachmentCount;
        if (!part->ContentID().empty()) ++m_relatedPartCount;
    }
}

void TLpMessageParts::SetAttachmentEncoding(const std::string& value) {
    // ByName is called before the value is stored, so anything it raises leaves the previous
    // encoding in place.
    TLpMessageEncoderList::ByName(value);
    m_attachmentEncoding = value;
}

}  // namespace larkpost
