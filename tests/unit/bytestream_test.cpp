// The append operators and the growable byte buffer.
#include "bytestream.h"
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
    s.pushBytesBack(static_cast<const byte*>(0), 5);
    s.pushBytesBack(static_cast<const char*>(0), 5);
    const byte one = 1;
    s.pushBytesBack(&one, 0);
    s.reserve(0);
    EXPECT_EQ(0u, s.getLength());
    EXPECT_EQ(nullptr, s.getReadPtr());

    s.pushByteBack(0);
    EXPECT_EQ(std::vector<byte>(1, 0), contents(s));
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
