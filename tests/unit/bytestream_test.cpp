// The append operators and the growable byte buffer.
#include "bytestream.h"
#include "growthlimit.h"
#include "types.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace
{

std::vector<byte> contents(const ByteStream& s)
{
    if (s.getLength() == 0)
        return std::vector<byte>();
    return std::vector<byte>(s.getReadPtr(), s.getReadPtr() + s.getLength());
}

ByteStream streamOf(const std::vector<byte>& bytes)
{
    ByteStream s;
    s.pushBytesBack(bytes.data(), static_cast<uint32>(bytes.size()));
    return s;
}

}  // namespace

TEST(AppendOperators, ChainFromLeftToRightAndReturnTheLeftOperand)
{
    UTF8String text("x");
    UTF8String& result = text << "ab" << UTF8String("cd") << 'e' << static_cast<const char*>(0) << "";
    EXPECT_EQ(&text, &result);
    EXPECT_EQ("xabcde", text);
}

TEST(AppendOperators, NulBytes)
{
    UTF8String text;
    text << "a\0b";  // a C text ends at its first NUL
    EXPECT_EQ(UTF8String("a"), text);

    text << UTF8String("b\0c", 3) << '\0';  // a UTF8String and a char keep every byte
    EXPECT_EQ(UTF8String("ab\0c\0", 5), text);
}

TEST(ByteStream, NewStreamHasNoBlock)
{
    ByteStream s;
    EXPECT_EQ(0u, s.getLength());
    EXPECT_EQ(0u, s.getCapacity());
    EXPECT_EQ(nullptr, s.getReadPtr());
}

TEST(ByteStream, EmptyAppendsAllocateNothing)
{
    ByteStream s;
    EXPECT_FALSE(s.pushBytesBack(static_cast<const byte*>(0), 5));
    EXPECT_FALSE(s.pushBytesBack(static_cast<const char*>(0), 5));
    const byte one = 1;
    EXPECT_TRUE(s.pushBytesBack(&one, 0));
    EXPECT_TRUE(s.reserve(0));
    EXPECT_EQ(0u, s.getLength());
    EXPECT_EQ(nullptr, s.getReadPtr());

    EXPECT_TRUE(s.pushByteBack(0));
    EXPECT_EQ(std::vector<byte>(1, 0), contents(s));
}

// When the block cannot grow, an append or a reserve says so and leaves the
// stream exactly as it was: same block, same capacity, same bytes. A count
// that would carry the length past 32 bits fails the same way, before any
// allocation and without touching the bytes it was given.
TEST(ByteStream, AppendsThatCannotGrowTheBlockFailAndChangeNothing)
{
    struct Case
    {
        const char* name;
        std::vector<byte> held;   // appended before the limit applies
        uint32 reserved;          // reserved before, 0 for none
        size_t limit;             // largest block the heap then gives
        uint32 count;             // appended under the limit
        bool ok;
        int requests;             // allocations asked for
    };
    const uint32 past32Bits = 0xFFFFFFFFu - 2;   // with 3 bytes held, one too many
    const std::vector<Case> cases = {
        {"first block refused", {}, 0, 0, 5, false, 1},
        {"growth refused", {1, 2, 3}, 0, 7, 5, false, 1},
        {"growth within the limit", {1, 2, 3}, 0, 8, 5, true, 1},
        {"fits the reserved block", {1, 2, 3}, 8, 0, 5, true, 0},
        {"one past the reserved block", {1, 2, 3}, 8, 8, 6, false, 1},
        {"length past 32 bits", {1, 2, 3}, 0, static_cast<size_t>(-1), past32Bits, false, 0},
        {"length of exactly 32 bits", {1, 2, 3}, 0, 0, past32Bits - 1, false, 1},
    };
    const std::vector<byte> source(16, 0xEE);   // a count past 16 is never read from it
    for (size_t i = 0; i < cases.size(); ++i)
    {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        ByteStream s;
        if (c.reserved != 0)
        {
            ASSERT_TRUE(s.reserve(c.reserved));
        }
        if (!c.held.empty())
        {
            ASSERT_TRUE(s.pushBytesBack(c.held.data(), static_cast<uint32>(c.held.size())));
        }
        const byte* block = s.getReadPtr();
        const uint32 capacity = s.getCapacity();

        GrowthLimit limit(c.limit);
        EXPECT_EQ(c.ok, s.pushBytesBack(source.data(), c.count));
        EXPECT_EQ(c.requests, limit.requested());
        if (c.ok)
        {
            std::vector<byte> expected = c.held;
            expected.insert(expected.end(), source.begin(), source.begin() + c.count);
            EXPECT_EQ(expected, contents(s));
            continue;
        }
        EXPECT_EQ(block, s.getReadPtr());
        EXPECT_EQ(capacity, s.getCapacity());
        EXPECT_EQ(c.held, contents(s));
    }

    // reserve, pushByteBack and copies under a heap that gives nothing.
    ByteStream s;
    ASSERT_TRUE(s.pushBytesBack("\x01\x02", 2));
    GrowthLimit none(0);
    EXPECT_FALSE(s.reserve(3));
    EXPECT_TRUE(s.reserve(2));
    EXPECT_FALSE(s.pushByteBack(3));
    EXPECT_EQ((std::vector<byte>{1, 2}), contents(s));
    ByteStream copy(s);   // a copy that finds no block is empty
    EXPECT_EQ(0u, copy.getLength());
    EXPECT_EQ(nullptr, copy.getReadPtr());
    EXPECT_EQ((std::vector<byte>{1, 2}), contents(s));
}

TEST(ByteStream, GrowsToExactlyTheSizeNeeded)
{
    ByteStream s;
    const byte first[] = {1, 2, 3};
    s.pushBytesBack(first, 3);
    EXPECT_EQ(3u, s.getCapacity());
    EXPECT_EQ(3u, s.getLength());

    s.pushBytesBack("\x04\x05", 2);
    EXPECT_EQ(5u, s.getCapacity());
    EXPECT_EQ((std::vector<byte>{1, 2, 3, 4, 5}), contents(s));

    // Byte by byte: every append grows the block by exactly one.
    ByteStream many;
    std::vector<byte> expected;
    for (int i = 0; i < 10000; ++i)
    {
        many.pushByteBack(static_cast<byte>(i * 7));
        expected.push_back(static_cast<byte>(i * 7));
    }
    EXPECT_EQ(10000u, many.getCapacity());
    EXPECT_EQ(expected, contents(many));
}

TEST(ByteStream, ReserveNeverShrinksAndAppendsWithinItKeepTheBlock)
{
    ByteStream s;
    s.reserve(100);
    EXPECT_EQ(100u, s.getCapacity());
    EXPECT_EQ(0u, s.getLength());
    const byte* block = s.getReadPtr();
    ASSERT_NE(nullptr, block);

    std::vector<byte> forty(40, 0xAB);
    s.pushBytesBack(forty.data(), 40);
    s.reserve(10);
    EXPECT_EQ(100u, s.getCapacity());
    EXPECT_EQ(block, s.getReadPtr());
    EXPECT_EQ(forty, contents(s));

    // Growing a block keeps what it holds.
    s.reserve(5000);
    EXPECT_EQ(5000u, s.getCapacity());
    EXPECT_EQ(forty, contents(s));
}

TEST(ByteStream, PopBytesFrontMovesTheRestToTheSameBlock)
{
    ByteStream s = streamOf({1, 2, 3, 4, 5});
    const byte* block = s.getReadPtr();

    s.popBytesFront(0);
    EXPECT_EQ((std::vector<byte>{1, 2, 3, 4, 5}), contents(s));

    s.popBytesFront(2);
    EXPECT_EQ(block, s.getReadPtr());
    EXPECT_EQ((std::vector<byte>{3, 4, 5}), contents(s));
    EXPECT_EQ(5u, s.getCapacity());

    s.popBytesFront(9);
    EXPECT_EQ(0u, s.getLength());
    EXPECT_EQ(5u, s.getCapacity());
    EXPECT_EQ(block, s.getReadPtr());

    s.popBytesFront(1);  // nothing held: nothing happens
    EXPECT_EQ(0u, s.getLength());

    ByteStream none;
    none.popBytesFront(3);
    EXPECT_EQ(nullptr, none.getReadPtr());
}

TEST(ByteStream, WorksAsAQueue)
{
    // Appends and front drops interleaved, as a reader of framed messages
    // uses the stream: the bytes come out in the order they went in.
    ByteStream s;
    std::vector<byte> model;
    uint32 next = 0;
    for (int round = 0; round < 200; ++round)
    {
        const uint32 add = (round * 37) % 101;
        for (uint32 i = 0; i < add; ++i)
        {
            s.pushByteBack(static_cast<byte>(next));
            model.push_back(static_cast<byte>(next));
            ++next;
        }
        const uint32 drop = (round * 53) % 97;
        s.popBytesFront(drop);
        model.erase(model.begin(), model.begin() + std::min<size_t>(drop, model.size()));
        ASSERT_EQ(model, contents(s)) << "round " << round;
        ASSERT_LE(s.getLength(), s.getCapacity());
    }
}

TEST(ByteStream, ClearLenKeepsTheBlockAndClearFreesIt)
{
    ByteStream s = streamOf({1, 2, 3, 4, 5});
    const byte* block = s.getReadPtr();

    s.clearLen();
    EXPECT_EQ(0u, s.getLength());
    EXPECT_EQ(5u, s.getCapacity());
    s.pushBytesBack("\x09\x08\x07", 3);
    EXPECT_EQ(block, s.getReadPtr());
    EXPECT_EQ((std::vector<byte>{9, 8, 7}), contents(s));

    s.clear();
    EXPECT_EQ(0u, s.getLength());
    EXPECT_EQ(0u, s.getCapacity());
    EXPECT_EQ(nullptr, s.getReadPtr());
}

TEST(ByteStream, CopiesAreDeepAndExactlySized)
{
    ByteStream source;
    source.reserve(64);
    source.pushBytesBack("\x01\x02\x03", 3);

    ByteStream constructed(source);
    ByteStream assigned = streamOf({9, 9, 9, 9, 9, 9, 9, 9});  // replaced, not leaked
    assigned = source;

    for (const ByteStream* copy : {&constructed, &assigned})
    {
        EXPECT_EQ((std::vector<byte>{1, 2, 3}), contents(*copy));
        EXPECT_EQ(3u, copy->getCapacity());  // spare capacity is not copied
        EXPECT_NE(source.getReadPtr(), copy->getReadPtr());
    }

    source.popBytesFront(1);
    source.pushByteBack(4);
    EXPECT_EQ((std::vector<byte>{1, 2, 3}), contents(constructed));
    EXPECT_EQ((std::vector<byte>{1, 2, 3}), contents(assigned));
}

TEST(ByteStream, CopyOfAnEmptiedStreamHasNoBlock)
{
    ByteStream source = streamOf({1, 2, 3});
    source.clearLen();

    ByteStream constructed(source);
    ByteStream assigned = streamOf({7});
    assigned = source;
    EXPECT_EQ(nullptr, constructed.getReadPtr());
    EXPECT_EQ(0u, constructed.getCapacity());
    EXPECT_EQ(nullptr, assigned.getReadPtr());
    EXPECT_EQ(0u, assigned.getCapacity());
}

TEST(ByteStream, SelfAssignmentKeepsTheBytes)
{
    ByteStream s = streamOf({1, 2, 3});
    ByteStream& alias = s;
    s = alias;
    EXPECT_EQ((std::vector<byte>{1, 2, 3}), contents(s));
}
