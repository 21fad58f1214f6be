// Conversions, splitting, file reading, quote stripping, comparison, console
// output, clocks and sleeping.
#include "kitchensink.h"

#include <gtest/gtest.h>

#include <float.h>
#include <limits.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

using KitchenSink::floatToString;
using KitchenSink::int32ToString;
using KitchenSink::uint32ToString;

namespace
{

// Builds a list from C strings, for expected results and for the stale content that the functions
// under test must replace.
UTF8StringList listOf(std::initializer_list<const char*> items)
{
    UTF8StringList list;
    for (const char* item : items)
        list.push_back(item);
    return list;
}

// A fresh directory for the test's files, removed with its contents.
class TempDir
{
public:
    TempDir()
    {
        // mkdtemp replaces the six X's in place; if it fails path_ stays empty, which each test
        // checks before use.
        char pattern[] = "/tmp/skarvell-unit-XXXXXX";
        const char* made = mkdtemp(pattern);
        if (made != 0)
            path_ = made;
    }
    ~TempDir()
    {
        // Only a directory that was made gets removed, through the shell, contents and all.
        if (!path_.empty())
            system(("rm -rf '" + path_ + "'").c_str());
    }
    const std::string& path() const { return path_; }
    // Creates or truncates the file in binary mode and returns its path even when opening failed,
    // so the reading code then meets a missing file.
    std::string write(const std::string& name, const std::string& bytes) const
    {
        const std::string file = path_ + "/" + name;
        FILE* f = fopen(file.c_str(), "wb");
        if (f != 0)
        {
            fwrite(bytes.data(), 1, bytes.size(), f);
            fclose(f);
        }
        return file;
    }

private:
    std::string path_;
};

}  // namespace

// Both ends of each range, so no slip in sign or width goes unseen.
TEST(NumberToText, Integers)
{
    EXPECT_EQ("0", int32ToString(0));
    EXPECT_EQ("-1", int32ToString(-1));
    EXPECT_EQ("-2147483648", int32ToString(INT32_MIN));
    EXPECT_EQ("2147483647", int32ToString(INT32_MAX));
    EXPECT_EQ("0", uint32ToString(0));
    EXPECT_EQ("27800", uint32ToString(27800));
    EXPECT_EQ("4294967295", uint32ToString(UINT32_MAX));
}

TEST(NumberToText, Float)
{
    struct Case
    {
        float val;
        uint32 prec;
        const char* expected;
    };
    // Values are printed with exactly prec decimals; when the text would not fit, the whole result
    // falls back to "0" with no decimals at all, as with 24 decimals on FLT_MAX or a precision of
    // 1000.
    const Case cases[] = {
        {1.5f, 2, "1.50"},
        {0.0f, 2, "0.00"},
        {-1.25f, 2, "-1.25"},
        {12.0f, 0, "12"},
        {0.5f, 5, "0.50000"},
        // The largest float has 39 integer digits: with 23 decimals the text
        // is 63 characters and fits, with 24 it is 64 and does not.
        {FLT_MAX, 23, "340282346638528859811704183484516925440.00000000000000000000000"},
        {FLT_MAX, 24, "0"},
        {FLT_MAX, 30, "0"},
        {-FLT_MAX, 22, "-340282346638528859811704183484516925440.0000000000000000000000"},
        {-FLT_MAX, 23, "0"},
        {1.0f, 1000, "0"},
        // Precisions no formatter can honour still give the fallback.
        {1.0f, 0x7FFFFFFFu, "0"},
        {1.0f, 0x80000000u, "0"},
        {1.0f, 0xFFFFFFFFu, "0"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.expected, floatToString(c.val, c.prec)) << c.val << " with precision " << c.prec;
}

TEST(NumberToText, FloatThatIsNotFiniteIsZero)
{
    // Whatever the C runtime would spell: both documents need a number.
    const float values[] = {INFINITY, -INFINITY, NAN, -NAN};
    // Each non-finite value prints as zero with the asked precision, so 2 gives "0.00", while a
    // precision too large for the text still gives the bare "0".
    for (float val : values)
    {
        EXPECT_EQ("0.00", floatToString(val, 2)) << val;
        EXPECT_EQ("0", floatToString(val, 0)) << val;
        EXPECT_EQ("0.00000", floatToString(val, 5)) << val;
        EXPECT_EQ("0", floatToString(val, 1000)) << val;
    }
}

TEST(TextToNumber, Unsigned)
{
    // Leading blanks are skipped and reading stops at the first non-digit; text with no digits
    // gives 0, and the text ends at its first NUL, so "7", NUL, "12" gives 7.
    EXPECT_EQ(27800u, KitchenSink::stringToUInt32("27800"));
    EXPECT_EQ(42u, KitchenSink::stringToUInt32(" 42abc"));
    EXPECT_EQ(4294967295u, KitchenSink::stringToUInt32("4294967295"));
    EXPECT_EQ(0u, KitchenSink::stringToUInt32(""));
    EXPECT_EQ(0u, KitchenSink::stringToUInt32("abc"));
    EXPECT_EQ(0u, KitchenSink::stringToUInt32("   "));
    EXPECT_EQ(0u, KitchenSink::stringToUInt32(UTF8String("\0" "12", 3)));
    EXPECT_EQ(7u, KitchenSink::stringToUInt32(UTF8String("7\0" "12", 4)));
}

TEST(TextToNumber, Signed)
{
    // Both limits of int32 and a leading sign are accepted; a sign with no digits gives 0.
    EXPECT_EQ(-2147483647 - 1, KitchenSink::stringToInt32("-2147483648"));
    EXPECT_EQ(2147483647, KitchenSink::stringToInt32("2147483647"));
    EXPECT_EQ(-17, KitchenSink::stringToInt32("  -17x"));
    EXPECT_EQ(5, KitchenSink::stringToInt32("+5"));
    EXPECT_EQ(0, KitchenSink::stringToInt32(""));
    EXPECT_EQ(0, KitchenSink::stringToInt32("x1"));
    EXPECT_EQ(0, KitchenSink::stringToInt32("-"));
}

TEST(Splitting, Tokens)
{
    struct Case
    {
        UTF8String text;
        UTF8String delimiters;
        UTF8StringList expected;
    };
    // Runs of delimiters give no empty tokens, an empty delimiter set keeps the text whole, and a
    // NUL delimiter works because the strings carry their own length.
    const Case cases[] = {
        {"a,,b,", ",", listOf({"a", "b"})},
        {",,,", ",", listOf({})},
        {"", ",", listOf({})},
        {"abc", ",", listOf({"abc"})},
        {"abc", "", listOf({"abc"})},
        {",abc", ",", listOf({"abc"})},
        {" a\tb  c ", " \t", listOf({"a", "b", "c"})},
        {"1.2.3;4", ".;", listOf({"1", "2", "3", "4"})},
        {UTF8String("a\0\0b\0", 5), UTF8String("\0", 1), listOf({"a", "b"})},
    };
    for (const Case& c : cases)
    {
        // Seeded with two entries that must not survive, showing the list is replaced rather than
        // appended to.
        UTF8StringList tokens = listOf({"left", "over"});
        KitchenSink::parseStringIntoTokens(c.text, tokens, c.delimiters);
        EXPECT_EQ(c.expected, tokens) << "text \"" << c.text << "\" delimiters \"" << c.delimiters << "\"";
    }
}

TEST(Splitting, Lines)
{
    struct Case
    {
        UTF8String text;
        UTF8StringList expected;
    };
    // CR, LF and any mix of them end a line, empty lines are dropped, and spaces and tabs inside a
    // line are kept.
    const Case cases[] = {
        {"one\r\n\r\ntwo", listOf({"one", "two"})},
        {"a\rb\nc\n\rd\r\n", listOf({"a", "b", "c", "d"})},
        {"\n\r\n", listOf({})},
        {"", listOf({})},
        {"last", listOf({"last"})},
        {" spaced \t\n", listOf({" spaced \t"})},
    };
    for (const Case& c : cases)
    {
        UTF8StringList lines = listOf({"stale"});
        KitchenSink::parseStringIntoLines(c.text, lines);
        EXPECT_EQ(c.expected, lines) << "text \"" << c.text << "\"";
    }
}

TEST(FileReading, MissingEmptyAndDirectory)
{
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    UTF8String text = "stale";

    // A missing file fails and still clears the text.
    EXPECT_FALSE(KitchenSink::parseFileToString(dir.path() + "/missing.ini", text));
    EXPECT_EQ("", text);

    text = "stale";
    // An empty file reads fine as empty text.
    EXPECT_TRUE(KitchenSink::parseFileToString(dir.write("empty.ini", ""), text));
    EXPECT_EQ("", text);

    // A directory opens but cannot be read: the read ends and reports false.
    text = "stale";
    EXPECT_FALSE(KitchenSink::parseFileToString(dir.path(), text));
    EXPECT_EQ("", text);

    UTF8StringList lines = listOf({"stale"});
    // The line reader fails the same way and leaves the list empty.
    EXPECT_FALSE(KitchenSink::parseFileIntoLines(dir.path() + "/missing.ini", lines));
    EXPECT_TRUE(lines.empty());
    lines = listOf({"stale"});
    EXPECT_FALSE(KitchenSink::parseFileIntoLines(dir.path(), lines));
    EXPECT_TRUE(lines.empty());
}

TEST(FileReading, LargeFileArrivesWhole)
{
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    // 10000 bytes without a NUL: more than two chunks of 4096.
    std::string bytes;
    // Bytes 1 to 255 in turn, so none is a NUL that would cut the text.
    for (int i = 0; i < 10000; ++i)
        bytes.push_back(static_cast<char>(1 + i % 255));
    UTF8String text;
    EXPECT_TRUE(KitchenSink::parseFileToString(dir.write("big.bin", bytes), text));
    EXPECT_EQ(10000u, text.size());
    EXPECT_TRUE(text == bytes);
}

TEST(FileReading, NulByteEndsWhatIsTakenFromItsChunk)
{
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    UTF8String text;
    // "ab", NUL, "cd" gives "ab": the rest of the chunk after the NUL is dropped.
    EXPECT_TRUE(KitchenSink::parseFileToString(dir.write("nul.ini", std::string("ab\0cd", 5)), text));
    EXPECT_EQ("ab", text);

    // The next chunk is read again from its start.
    std::string twoChunks(4096, 'x');
    // A 4096-byte chunk with a NUL at index 10 gives its first ten x's; the five y's form the next
    // chunk and follow them, 15 characters in all.
    twoChunks[10] = '\0';
    twoChunks += "yyyyy";
    EXPECT_TRUE(KitchenSink::parseFileToString(dir.write("nul2.ini", twoChunks), text));
    EXPECT_EQ(std::string(10, 'x') + "yyyyy", text);
}

TEST(FileReading, ByteOrderMarkIsDroppedOnlyWhenAsked)
{
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    // The file starts and ends with the three-byte mark.
    const std::string marked = dir.write("marked.ini", "\xEF\xBB\xBFice=a\n\xEF\xBB\xBF");
    UTF8String text;
    EXPECT_TRUE(KitchenSink::parseFileToString(marked, text));
    EXPECT_EQ("\xEF\xBB\xBFice=a\n\xEF\xBB\xBF", text);
    // With true only the mark at the very start goes; the one at the end stays.
    EXPECT_TRUE(KitchenSink::parseFileToString(marked, text, true));
    EXPECT_EQ("ice=a\n\xEF\xBB\xBF", text);
    UTF8StringList lines;
    EXPECT_TRUE(KitchenSink::parseFileIntoLines(marked, lines, true));
    EXPECT_EQ(listOf({"ice=a", "\xEF\xBB\xBF"}), lines);

    // A file of the mark alone, and of its first two bytes.
    EXPECT_TRUE(KitchenSink::parseFileToString(dir.write("mark.ini", "\xEF\xBB\xBF"), text, true));
    EXPECT_EQ("", text);
    // The first two bytes of the mark are not the mark and stay.
    EXPECT_TRUE(KitchenSink::parseFileToString(dir.write("part.ini", "\xEF\xBB"), text, true));
    EXPECT_EQ("\xEF\xBB", text);
}

TEST(FileReading, LinesWithCRLF)
{
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    // CRLF lines with an empty one between; the quotes inside the first line are kept.
    const std::string file = dir.write("murmur.ini", "ice=\"tcp -h 127.0.0.1 -p 6502\"\r\n\r\nskarvell_port=27800\r\nlast");
    UTF8StringList lines = listOf({"stale"});
    EXPECT_TRUE(KitchenSink::parseFileIntoLines(file, lines));
    EXPECT_EQ(listOf({"ice=\"tcp -h 127.0.0.1 -p 6502\"", "skarvell_port=27800", "last"}), lines);
}

TEST(RemoveOuterQuotes, OnlyOneEnclosingPair)
{
    // One leading and one trailing quote are removed together, only when both exist on text of two
    // or more characters; a lone quote stays.
    const struct
    {
        const char* in;
        const char* out;
    } cases[] = {
        {"\"\"", ""},
        {"\"", "\""},
        {"\"a\"b\"", "a\"b"},
        {"\"\"\"\"", "\"\""},
        {"\"abc", "\"abc"},
        {"abc\"", "abc\""},
        {"abc", "abc"},
        {"", ""},
    };
    for (const auto& c : cases)
    {
        UTF8String text = c.in;
        KitchenSink::removeOuterQuotes(text);
        EXPECT_EQ(c.out, text) << "input " << c.in;
    }
}

TEST(MatchIgnoreCase, AsciiLettersOnly)
{
    // Case folding covers ASCII letters only, lengths must match, and a null pointer on either
    // side, or both, gives false.
    EXPECT_TRUE(KitchenSink::matchIgnoreCase("Json", "jSON"));
    EXPECT_TRUE(KitchenSink::matchIgnoreCase("", ""));
    EXPECT_FALSE(KitchenSink::matchIgnoreCase("xml", "xmlx"));
    EXPECT_FALSE(KitchenSink::matchIgnoreCase("\xC3\xA9", "\xC3\x89"));  // é and É differ
    EXPECT_FALSE(KitchenSink::matchIgnoreCase(0, "a"));
    EXPECT_FALSE(KitchenSink::matchIgnoreCase("a", 0));
    EXPECT_FALSE(KitchenSink::matchIgnoreCase(0, 0));
}

TEST(PrintStdOut, WritesTheTextUpToItsFirstNulAndNothingMore)
{
    // Output is captured to compare exactly what reached standard output.
    testing::internal::CaptureStdout();
    KitchenSink::printStdOut("line one\n");
    KitchenSink::printStdOut("");
    KitchenSink::printStdOut(UTF8String("a\0b", 3));
    // The empty text adds nothing and the third stops before its NUL.
    EXPECT_EQ("line one\na", testing::internal::GetCapturedStdout());
}

TEST(PrintStdOut, EveryTextReachesAFileAtOnce)
{
    // Standard output on a file is fully buffered: each text must be in the
    // file when printStdOut returns, without anybody flushing.
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string path = dir.write("log", "");
    // Pending output is flushed and the real descriptor saved so it can be restored afterwards.
    fflush(stdout);
    const int saved = dup(STDOUT_FILENO);
    ASSERT_NE(-1, saved);
    FILE* log = fopen(path.c_str(), "wb");
    ASSERT_NE(nullptr, log);
    // Descriptor 1 now points at the log, and stdout becomes fully buffered with 64 KiB, so text
    // left unflushed would not reach the file.
    ASSERT_NE(-1, dup2(fileno(log), STDOUT_FILENO));
    ASSERT_EQ(0, setvbuf(stdout, nullptr, _IOFBF, 1 << 16));

    std::vector<long> written, inFile;
    long total = 0;
    for (const char* text : {"Server is running on 127.0.0.1:27800.\n", "", "no line end", "\n"})
    {
        KitchenSink::printStdOut(text);
        total += static_cast<long>(strlen(text));
        written.push_back(total);
        struct stat st;
        // After each call the file size must equal the bytes printed so far: 38 after the first
        // line, still 38 after the empty text, 49 and then 50.
        inFile.push_back(stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1);
    }

    fflush(stdout);
    // Restoring the saved descriptor puts stdout back for later tests.
    dup2(saved, STDOUT_FILENO);
    close(saved);
    fclose(log);
    EXPECT_EQ(written, inFile);
}

TEST(Clocks, TimeDifferencesAreAbsolute)
{
    // Differences are absolute, so argument order does not matter, and the full uint64 range fits.
    EXPECT_EQ(3, KitchenSink::timeDiffInSecs(10, 7));
    EXPECT_EQ(3, KitchenSink::timeDiffInSecs(7, 10));
    EXPECT_EQ(0, KitchenSink::timeDiffInSecs(5, 5));
    EXPECT_EQ(250u, KitchenSink::timeDiffInMSecs(1000, 1250));
    EXPECT_EQ(250u, KitchenSink::timeDiffInMSecs(1250, 1000));
    EXPECT_EQ(UINT64_MAX, KitchenSink::timeDiffInMSecs(0, UINT64_MAX));
    EXPECT_EQ(UINT64_MAX, KitchenSink::timeDiffInMSecs(UINT64_MAX, 0));
}

TEST(Clocks, WallClocksAndSleep)
{
    const time_t before = time(0);
    const time_secs seconds = KitchenSink::getUnixTimeSeconds();
    // The seconds clock must lie between two readings of time().
    EXPECT_LE(before, seconds);
    EXPECT_LE(seconds, time(0));

    // The millisecond clock is the wall clock in milliseconds.
    timeval now;
    gettimeofday(&now, 0);
    // Wall-clock milliseconds from gettimeofday, truncated.
    const uint64 wallBefore = static_cast<uint64>(now.tv_sec) * 1000 + now.tv_usec / 1000;
    const time_msecs start = KitchenSink::getSystemRunningTimeMS();
    gettimeofday(&now, 0);
    const uint64 wallAfter = static_cast<uint64>(now.tv_sec) * 1000 + now.tv_usec / 1000;
    // The millisecond clock must fall between the two wall readings.
    EXPECT_LE(wallBefore, start);
    EXPECT_LE(start, wallAfter);

    const auto steadyStart = std::chrono::steady_clock::now();
    KitchenSink::sleepMS(60);
    const auto slept = std::chrono::steady_clock::now() - steadyStart;
    // A 60 ms sleep lasts at least 60 ms by the steady clock, with a loose upper bound.
    EXPECT_GE(slept, std::chrono::milliseconds(60));
    EXPECT_LT(slept, std::chrono::milliseconds(1000));
    // 59 rather than 60 leaves room for both readings being truncated to whole milliseconds.
    EXPECT_GE(KitchenSink::getSystemRunningTimeMS() - start, 59u);

    const auto zeroStart = std::chrono::steady_clock::now();
    // A zero sleep returns promptly.
    KitchenSink::sleepMS(0);
    EXPECT_LT(std::chrono::steady_clock::now() - zeroStart, std::chrono::milliseconds(500));
}
