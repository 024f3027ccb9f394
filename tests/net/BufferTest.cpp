// The byte queue, without a socket.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <random>

#include "net/Buffer.h"
#include "net/Exceptions.h"

namespace larkpost {
namespace {

TLpBytes Bytes(const std::string& s) {
    return TLpBytes(s.begin(), s.end());
}

// Find gives the offset from the head of the first match at or after start, or -1 when there is
// none. An empty pattern, or a start below 0 or not below Size(), throws ELpException, so a start
// of 8 on 8 bytes is refused. A failed extraction of 9 from 8 bytes leaves the content alone:
// Extract(4) still returns the first four bytes.
TEST(Buffer, FindsFromTheStartAndRejectsBadArguments) {
    TLpBuffer b;
    EXPECT_EQ(b.Find(Bytes("\n")), -1);  // empty buffer
    b.Append(Bytes("ab\r\ncd\r\n"));
    EXPECT_EQ(b.Find(Bytes("\r\n")), 2);
    // Starting at 3 skips the CRLF at 2 and finds the next one at 6; the result is still counted
    // from the head, not from start.
    EXPECT_EQ(b.Find(Bytes("\r\n"), 3), 6);
    EXPECT_EQ(b.Find(Bytes("xyz")), -1);
    try {
        b.Find(TLpBytes());
        ADD_FAILURE();
    } catch (const ELpException& e) {
        EXPECT_STREQ(e.what(), "Buffer terminator must be specified.");
    }
    for (int start : {-1, 8}) {
        try {
            b.Find(Bytes("\n"), start);
            ADD_FAILURE() << start;
        } catch (const ELpException& e) {
            EXPECT_STREQ(e.what(), "Buffer start position is invalid.");
        }
    }
    TLpBytes out;
    try {
        b.ExtractToBytes(out, 9);
        ADD_FAILURE();
    } catch (const ELpNotEnoughDataInBuffer& e) {
        EXPECT_STREQ(e.what(), "Not enough data in buffer. (9/8)");
    }
    EXPECT_EQ(b.Extract(4), "ab\r\n");
    EXPECT_EQ(b.Size(), 4);
}

TEST(Buffer, KeepsItsBytesInOrderThroughAppendsAndRemovalsOfAnySize) {
    // Against a plain deque: compaction and shrinking must never lose or reorder a byte, and the
    // capacity never runs past the most that was ever unread.
    std::mt19937 rng(12345);
    TLpBuffer b;
    std::deque<uint8_t> model;
    int removed = 0;
    int peak = 0;
    b.OnBytesRemoved = [&](TLpBuffer*, int n) { removed += n; };
    for (int round = 0; round < 3000; ++round) {
        // Each round appends 0 to 4999 random bytes and then extracts a random amount, checking
        // the extracted bytes against the front of the deque.
        int n = static_cast<int>(rng() % 5000);
        TLpBytes chunk(n);
        for (auto& x : chunk) x = static_cast<uint8_t>(rng());
        b.Append(chunk);
        model.insert(model.end(), chunk.begin(), chunk.end());
        peak = std::max(peak, b.Size());
        // The modulo by size+1 lets take be 0 or the whole content, which exercises both
        // extracting nothing and emptying the buffer.
        int take = static_cast<int>(rng() % (model.size() + 1));
        TLpBytes out;
        b.ExtractToBytes(out, take);
        ASSERT_TRUE(std::equal(out.begin(), out.end(), model.begin()));
        model.erase(model.begin(), model.begin() + take);
        ASSERT_EQ(b.Size(), static_cast<int>(model.size()));
        ASSERT_LE(b.HeadIndex() + b.Size(), b.Capacity());
        ASSERT_LE(b.Capacity(), peak + 2 * b.GrowthFactor());
        // An empty buffer must put its head back at 0, so the next append starts at the front of
        // the storage.
        if (b.Size() == 0) {
            ASSERT_EQ(b.HeadIndex(), 0);
        }
    }
    EXPECT_GT(removed, 0);
}

}  // namespace
}  // namespace larkpost
