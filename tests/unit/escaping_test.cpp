// UTF-8 decoding, XML and JSON escaping, the escaping of client bytes in the
// log, digit count and document length.
#include "kitchensink.h"
#include "servercontroller.h"

#include <gtest/gtest.h>

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

using KitchenSink::escapeJSONString;
using KitchenSink::escapeXMLString;
using KitchenSink::utf8ToUCSCodePoint;

namespace
{

// Each int becomes one char, so values 0 to 255 give the bytes 0x00 to 0xFF.
UTF8String bytes(std::initializer_list<int> values)
{
    UTF8String text;
    for (int v : values)
        text.push_back(static_cast<char>(v));
    return text;
}

// Encodes without checks: surrogates give three bytes, and this is how the tests build input the
// lenient decoder accepts; U+20AC gives E2 82 AC.
UTF8String encodeUTF8(uint32 cp)
{
    if (cp < 0x80)
        return bytes({static_cast<int>(cp)});
    if (cp < 0x800)
        return bytes({0xC0 | static_cast<int>(cp >> 6), 0x80 | static_cast<int>(cp & 0x3F)});
    if (cp < 0x10000)
        return bytes({0xE0 | static_cast<int>(cp >> 12), 0x80 | static_cast<int>((cp >> 6) & 0x3F),
                      0x80 | static_cast<int>(cp & 0x3F)});
    return bytes({0xF0 | static_cast<int>(cp >> 18), 0x80 | static_cast<int>((cp >> 12) & 0x3F),
                  0x80 | static_cast<int>((cp >> 6) & 0x3F), 0x80 | static_cast<int>(cp & 0x3F)});
}

// "%02X " needs three characters plus the terminator, exactly the buffer's four; the output looks
// like "C3 A9 ", which the failure messages follow directly with text.
std::string hex(const UTF8String& text)
{
    std::string out;
    char buffer[4];
    for (unsigned char c : text)
    {
        snprintf(buffer, sizeof(buffer), "%02X ", c);
        out += buffer;
    }
    return out;
}

struct DecodeResult
{
    bool ok;
    uint32 codePoint;
    uint32 length;
};

// Decodes from a heap block of exactly `allowed` bytes, so that a read past
// the allowed count lands outside the block (the sanitizer build reports it).
DecodeResult decodeExact(const UTF8String& text, uint32 allowed)
{
    // A count of zero passes a null pointer, which the decoder treats as nothing to decode.
    byte* exact = allowed == 0 ? 0 : static_cast<byte*>(malloc(allowed));
    if (exact != 0)
        memcpy(exact, text.data(), allowed);
    // The sentinels show whether the decoder wrote its outputs: every case expects 0 after a
    // failure, so it must clear them itself.
    DecodeResult r = {false, 0xDEADBEEF, 0xDEADBEEF};
    r.ok = utf8ToUCSCodePoint(exact, allowed, &r.codePoint, &r.length);
    free(exact);
    return r;
}

}  // namespace

TEST(UTF8Decoder, NothingToDecode)
{
    uint32 cp = 99, len = 99;
    // A null pointer with a nonzero count is accepted as nothing to decode and reports code point
    // 0 and length 0.
    EXPECT_TRUE(utf8ToUCSCodePoint(0, 4, &cp, &len));
    EXPECT_EQ(0u, cp);
    EXPECT_EQ(0u, len);

    const byte a = 'a';
    cp = 99, len = 99;
    EXPECT_TRUE(utf8ToUCSCodePoint(&a, 0, &cp, &len));
    EXPECT_EQ(0u, cp);
    EXPECT_EQ(0u, len);

    // Null out-pointers are allowed.
    const byte euro[] = {0xE2, 0x82, 0xAC};
    // The result still reflects the count: three bytes decode, two do not.
    EXPECT_TRUE(utf8ToUCSCodePoint(euro, 3, 0, 0));
    EXPECT_FALSE(utf8ToUCSCodePoint(euro, 2, 0, 0));
}

// Lead bytes F8 to FF are taken as four-byte leads using their low three bits: F8 88 80 80 gives
// 0x08 << 12 = 0x8000 and FF BF BF BF gives 0x1FFFFF; a trailing 0x80 after 'A' is not consumed,
// so the length is 1.
TEST(UTF8Decoder, Sequences)
{
    struct Case
    {
        UTF8String text;
        uint32 allowed;
        bool ok;
        uint32 codePoint;
        uint32 length;
    };
    const Case cases[] = {
        {bytes({0x41}), 1, true, 0x41, 1},
        {bytes({0x00}), 1, true, 0x00, 1},
        {bytes({0x7F}), 1, true, 0x7F, 1},
        {bytes({0x41, 0x80}), 2, true, 0x41, 1},
        {bytes({0xC3, 0xA9}), 2, true, 0xE9, 2},
        {bytes({0xC3, 0xA9}), 1, false, 0, 0},  // the count rules, not the bytes present
        {bytes({0xC3, 0x41}), 2, false, 0, 0},
        {bytes({0xC3, 0xC3}), 2, false, 0, 0},
        {bytes({0xE2, 0x82, 0xAC}), 3, true, 0x20AC, 3},
        {bytes({0xE2, 0x82, 0xAC}), 2, false, 0, 0},
        {bytes({0xE2, 0x41, 0xAC}), 3, false, 0, 0},
        {bytes({0xE2, 0x82, 0x41}), 3, false, 0, 0},
        {bytes({0xF0, 0x9F, 0x98, 0x80}), 4, true, 0x1F600, 4},
        {bytes({0xF0, 0x9F, 0x98, 0x80}), 3, false, 0, 0},
        {bytes({0xF0, 0x9F, 0x98, 0x00}), 4, false, 0, 0},
        {bytes({0xF4, 0x8F, 0xBF, 0xBF}), 4, true, 0x10FFFF, 4},
        // Lenient: overlong forms, surrogates and lead bytes above 0xF4.
        {bytes({0xC0, 0x80}), 2, true, 0, 2},
        {bytes({0xED, 0xA0, 0x80}), 3, true, 0xD800, 3},
        {bytes({0xF4, 0x90, 0x80, 0x80}), 4, true, 0x110000, 4},
        {bytes({0xF8, 0x88, 0x80, 0x80}), 4, true, 0x8000, 4},
        {bytes({0xFF, 0xBF, 0xBF, 0xBF}), 4, true, 0x1FFFFF, 4},
        {bytes({0x80}), 1, false, 0, 0},
        {bytes({0xBF, 0x80}), 2, false, 0, 0},
    };
    for (const Case& c : cases)
    {
        const DecodeResult r = decodeExact(c.text, c.allowed);
        EXPECT_EQ(c.ok, r.ok) << hex(c.text) << "allowing " << c.allowed;
        EXPECT_EQ(c.codePoint, r.codePoint) << hex(c.text) << "allowing " << c.allowed;
        EXPECT_EQ(c.length, r.length) << hex(c.text) << "allowing " << c.allowed;
    }
}

// On its own, every byte from 0x80 up fails: a continuation byte cannot start a sequence and a
// lead byte lacks its continuations.
TEST(UTF8Decoder, EverySingleByteAndEveryTruncation)
{
    for (int b = 0; b <= 0xFF; ++b)
    {
        const DecodeResult r = decodeExact(bytes({b}), 1);
        if (b < 0x80)
        {
            EXPECT_TRUE(r.ok && r.codePoint == static_cast<uint32>(b) && r.length == 1) << "byte " << b;
        }
        else
        {
            EXPECT_TRUE(!r.ok && r.codePoint == 0 && r.length == 0) << "byte " << b;
        }
    }

    // The samples are the first and last code points of each encoded length, so every cut of two-,
    // three- and four-byte forms is tried.
    const uint32 samples[] = {0x80, 0x7FF, 0x800, 0xFFFF, 0x10000, 0x10FFFF};
    for (uint32 cp : samples)
    {
        const UTF8String full = encodeUTF8(cp);
        for (uint32 cut = 1; cut < full.size(); ++cut)
        {
            const DecodeResult r = decodeExact(full, cut);
            EXPECT_TRUE(!r.ok && r.codePoint == 0 && r.length == 0) << hex(full) << "cut to " << cut;
        }
        const DecodeResult r = decodeExact(full, static_cast<uint32>(full.size()));
        EXPECT_TRUE(r.ok && r.codePoint == cp && r.length == full.size()) << hex(full);
    }
}

// Includes the surrogates, which encodeUTF8 writes and the decoder accepts; the loop stops at the
// first mismatch so a broken decoder reports one failure, not a million.
TEST(UTF8Decoder, EveryCodePointOfValidUTF8)
{
    for (uint32 cp = 0; cp <= 0x10FFFF; ++cp)
    {
        const UTF8String text = encodeUTF8(cp);
        uint32 got = 0, len = 0;
        const bool ok = utf8ToUCSCodePoint(reinterpret_cast<const byte*>(text.data()),
                                           static_cast<uint32>(text.size()), &got, &len);
        if (!ok || got != cp || len != text.size())
        {
            ADD_FAILURE() << "code point " << cp << " decoded as " << got << " in " << len;
            break;
        }
    }
}

TEST(XMLEscaper, Cases)
{
    const struct
    {
        UTF8String in;
        UTF8String out;
    } cases[] = {
        {"", ""},
        {"plain / text 123", "plain / text 123"},
        {"&<>'\"", "&amp;&lt;&gt;&apos;&quot;"},
        {"a&b", "a&amp;b"},
        {"\xC3\xA9", "&#233;"},
        {"\xE2\x82\xAC", "&#8364;"},
        {"\xF0\x9F\x98\x80", "&#128512;"},
        {"\xF4\x8F\xBF\xBF", "&#1114111;"},
        {"\xEF\xBF\xBD", "&#65533;"},
        {"\t\n\r", "&#9;&#10;&#13;"},
        {"\x7F", "\x7F"},
        // Code points XML does not allow become "?".
        {bytes({0x00}), "?"},
        {UTF8String("a\0b", 3), "a?b"},
        {"\x01\x1F", "??"},
        {"\xC0\x80", "?"},          // overlong NUL
        {"\xED\xA0\x80", "?"},      // surrogate
        {"\xED\xBF\xBF", "?"},      // surrogate
        {"\xEF\xBF\xBE", "?"},      // U+FFFE
        {"\xEF\xBF\xBF", "?"},      // U+FFFF
        {"\xF4\x90\x80\x80", "?"},  // above U+10FFFF
        {"\xFF\xBF\xBF\xBF", "?"},
        // Bytes that do not form a sequence: one "?" each, then afresh.
        {"\x80", "?"},
        {"a\xC3z", "a?z"},
        {"\xC3", "?"},
        {"\xE2\x82", "??"},
        {"\xF0\x9F\x98", "???"},
        {"\xE2\x82<", "??&lt;"},
        {"\xBF\xC3\xA9", "?&#233;"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.out, escapeXMLString(c.in)) << "input " << hex(c.in);
}

// Tab, line feed and carriage return become numeric references, DEL stays raw, and every byte from
// 0x80 up becomes "?", because no single such byte decodes.
TEST(XMLEscaper, EverySingleByte)
{
    for (int b = 0; b <= 0xFF; ++b)
    {
        UTF8String expected;
        if (b == '&')
            expected = "&amp;";
        else if (b == '<')
            expected = "&lt;";
        else if (b == '>')
            expected = "&gt;";
        else if (b == '\'')
            expected = "&apos;";
        else if (b == '"')
            expected = "&quot;";
        else if (b >= 0x20 && b <= 0x7F)
            expected = bytes({b});
        else if (b == 0x09 || b == 0x0A || b == 0x0D)
            expected = "&#" + std::to_string(b) + ";";
        else
            expected = "?";
        EXPECT_EQ(expected, escapeXMLString(bytes({b}))) << "byte " << b;
    }
}

// Code points above U+FFFF become surrogate pairs: U+1F600 - 0x10000 = 0xF600, high 0xD800 + 0x3D
// = 0xD83D, low 0xDC00 + 0x200 = 0xDE00.
TEST(JSONEscaper, Cases)
{
    const struct
    {
        UTF8String in;
        UTF8String out;
    } cases[] = {
        {"", "\"\""},
        {"plain / text 123", "\"plain / text 123\""},
        {"\"\\\b\f\n\r\t", "\"\\\"\\\\\\b\\f\\n\\r\\t\""},
        {"\x01", "\"\\u0001\""},
        {"\x1F", "\"\\u001f\""},
        {bytes({0x00}), "\"\\u0000\""},
        {UTF8String("a\0b", 3), "\"a\\u0000b\""},
        {"\x7F", "\"\x7F\""},
        {"<&>'", "\"<&>'\""},
        {"\xC3\xA9", "\"\\u00e9\""},
        {"\xE2\x82\xAC", "\"\\u20ac\""},
        {"\xEF\xBF\xBF", "\"\\uffff\""},
        {"\xF0\x9F\x98\x80", "\"\\ud83d\\ude00\""},
        {"\xF0\x90\x80\x80", "\"\\ud800\\udc00\""},
        {"\xF4\x8F\xBF\xBF", "\"\\udbff\\udfff\""},
        // Surrogates, which the lenient decoder passes on, are no characters:
        // "?" as in XML, one per sequence; their neighbours stay escapes.
        {"\xED\xA0\x80", "\"?\""},
        {"\xED\xBF\xBF", "\"?\""},
        {"\xED\xA0\xBD\xED\xB8\x80", "\"??\""},  // a pair, each half on its own
        {"\xF0\x8D\xA0\x80", "\"?\""},  // overlong four-byte form of U+D800
        {"\xED\x9F\xBF", "\"\\ud7ff\""},
        {"\xEE\x80\x80", "\"\\ue000\""},
        // Above U+10FFFF no escape exists: one "?" per byte of the sequence.
        {"\xF4\x90\x80\x80", "\"????\""},
        {"\xFF\xBF\xBF\xBF", "\"????\""},
        // Bytes that do not form a sequence: one "?" each, then afresh.
        {"\x80", "\"?\""},
        {"a\xC3z", "\"a?z\""},
        {"\xF0\x9F\x98", "\"???\""},
        {"\xE2\x82\"", "\"??\\\"\""},
    };
    // The second argument adds the surrounding quotes; the lines after this loop show that with
    // false the text comes back without them.
    for (const auto& c : cases)
        EXPECT_EQ(c.out, escapeJSONString(c.in, true)) << "input " << hex(c.in);

    EXPECT_EQ("", escapeJSONString("", false));
    EXPECT_EQ("a\\nb", escapeJSONString("a\nb", false));
}

TEST(JSONEscaper, EverySingleByte)
{
    for (int b = 0; b <= 0xFF; ++b)
    {
        UTF8String expected;
        const char* shortEscapes = "\"\\\b\f\n\r\t";
        const char* letters = "\"\\bfnrt";
        // NUL is left out of the search because strchr with 0 finds the terminator and would map
        // it to a short escape.
        const char* found = b != 0 ? strchr(shortEscapes, b) : 0;
        char buffer[8];
        if (found != 0)
            expected = UTF8String("\\") + letters[found - shortEscapes];
        else if (b >= 0x20 && b <= 0x7F)
            expected = bytes({b});
        else if (b < 0x20)
        {
            snprintf(buffer, sizeof(buffer), "\\u%04x", b);
            expected = buffer;
        }
        else
            expected = "?";
        EXPECT_EQ(expected, escapeJSONString(bytes({b}), false)) << "byte " << b;
    }
}

// Both escapers must give bytes 0x20 to 0x7F only, whatever the input; tab, line feed and carriage
// return are therefore escaped as well.
TEST(Escapers, OutputIsPrintableAsciiWhateverTheInput)
{
    // Random bytes, with a bias towards the bytes that start and continue
    // sequences, from a fixed seed.
    std::mt19937 random(20240611);
    for (int round = 0; round < 3000; ++round)
    {
        UTF8String input;
        const int length = static_cast<int>(random() % 40);
        for (int i = 0; i < length; ++i)
        {
            const uint32 r = random();
            // One draw in three is forced into 0x80 to 0xFF, so leads and continuations meet
            // often; lengths run from 0 to 39 and the fixed seed repeats the same inputs on every
            // run.
            input.push_back(static_cast<char>(r % 3 == 0 ? (0x80 | (r >> 8) % 0x80) : (r >> 8) % 0x100));
        }
        for (const UTF8String& out : {escapeXMLString(input), escapeJSONString(input, true)})
        {
            for (unsigned char c : out)
            {
                // ASSERT stops at the first bad byte with both input and output shown as hex.
                ASSERT_TRUE(c >= 0x20 && c <= 0x7F) << "input " << hex(input) << "gave " << hex(out);
            }
        }
    }
}

// What a client sent, as the log shows it: printable ASCII as it is, the
// backslash doubled, three control characters by name, every other byte as
// \xNN. Multi-byte characters are shown byte by byte, so nothing a terminal
// or a line splitter obeys (C1 controls, Unicode line separators) and no
// byte that is not UTF-8 reaches the log.
TEST(LogEscaper, Cases)
{
    struct Case
    {
        const char* name;
        UTF8String input;
        const char* shown;
    };
    const Case cases[] = {
        {"plain text", "hello ~!", "hello ~!"},
        {"short forms", "a\nb\rc\td\\e", "a\\nb\\rc\\td\\\\e"},
        {"control bytes and DEL", bytes({0x01, 0x1B, '[', '2', 'J', 0x1F, 0x7F}), "\\x01\\x1b[2J\\x1f\\x7f"},
        {"NEL, U+0085", encodeUTF8(0x85), "\\xc2\\x85"},
        {"CSI, U+009B", encodeUTF8(0x9B) + "2J", "\\xc2\\x9b2J"},
        {"line separator, U+2028", "a" + encodeUTF8(0x2028) + "Removed client #1.",
         "a\\xe2\\x80\\xa8Removed client #1."},
        {"paragraph separator, U+2029", encodeUTF8(0x2029), "\\xe2\\x80\\xa9"},
        {"letters beyond ASCII", encodeUTF8(0xE9) + encodeUTF8(0x1F600), "\\xc3\\xa9\\xf0\\x9f\\x98\\x80"},
        {"lone continuation and lead bytes", bytes({0x80, 0xC3, 0xFF, 0xFE}), "\\x80\\xc3\\xff\\xfe"},
        {"a NUL byte", bytes({'a', 0, 'b'}), "a\\x00b"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.shown, ServerController::escapeForLog(c.input)) << c.name;
}

// Unlike the document escapers, DEL is shown as \x7f here; only 0x20 to 0x7E pass through
// unchanged, and hex digits are lower-case.
TEST(LogEscaper, EverySingleByte)
{
    for (int b = 0; b <= 0xFF; ++b)
    {
        const UTF8String out = ServerController::escapeForLog(bytes({b}));
        char buffer[8];
        snprintf(buffer, sizeof(buffer), "\\x%02x", b);
        // These four get two-character forms such as \n and \\.
        if (b == '\n' || b == '\r' || b == '\t' || b == '\\')
            EXPECT_EQ(2u, out.size()) << "byte " << b;
        else if (b >= 0x20 && b <= 0x7E)
            EXPECT_EQ(bytes({b}), out) << "byte " << b;
        else
            EXPECT_EQ(UTF8String(buffer), out) << "byte " << b;
    }
}

// The minus sign is not counted, so -10 has two digits, and INT_MIN, whose negation does not fit
// in an int, still gives 10.
TEST(DigitCount, Table)
{
    const struct
    {
        int val;
        int digits;
    } cases[] = {
        {0, 1}, {9, 1}, {10, 2}, {-5, 1}, {-9, 1}, {-10, 2}, {-123, 3}, {99, 2}, {100, 3},
        {999999999, 9}, {1000000000, 10}, {INT_MAX, 10}, {INT_MIN, 10},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.digits, KitchenSink::getDigitCount(c.val)) << c.val;
}

// The total is the smallest number equal to the text's length plus its own digit count: 98 + 2 =
// 100 has three digits, so 98 gives 101; 9996 + 4 = 10000 has five, so 9996 gives 10001.
TEST(DocumentLength, CountsItsOwnDigits)
{
    const struct
    {
        size_t length;
        int total;
    } cases[] = {
        {0, 1}, {9, 11}, {95, 97}, {97, 99}, {98, 101}, {99, 102}, {997, 1001}, {999, 1003}, {9996, 10001},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.total, KitchenSink::getLengthWithDocLenText(UTF8String(c.length, 'x'))) << c.length;

    // Every length up to beyond the six-digit boundary: the result carries
    // its own digit count, and no smaller number does.
    UTF8String document;
    // The document grows by one byte per pass, so each length is tested once without building a
    // new string; the range passes 999994, where adding six digits first reaches seven.
    for (int length = 0; length <= 1000100; ++length)
    {
        const int total = KitchenSink::getLengthWithDocLenText(document);
        // The first test checks that the total carries its own digits; the second that one less
        // would also fit, which would mean the result was not the smallest.
        if (total != length + KitchenSink::getDigitCount(total) ||
            total - 1 == length + KitchenSink::getDigitCount(total - 1))
        {
            ADD_FAILURE() << "length " << length << " gave " << total;
            break;
        }
        document.push_back('x');
    }
}

// ---- read back by real parsers ----

namespace
{

// When this interpreter is missing, the RealParsers tests are skipped, not failed.
const char* const kPython = "/usr/bin/python3";

// Python's json keeps a lone surrogate escape as a string that is no text;
// other parsers (jq, for one) refuse the document. json-count refuses it too.
const char* const kReaderScript =
    "import json, sys, xml.etree.ElementTree as ET\n"
    "mode, path = sys.argv[1], sys.argv[2]\n"
    "data = open(path, 'rb').read()\n"
    "if mode == 'json-text':\n"
    "    sys.stdout.buffer.write(json.loads(data.decode('utf-8')).encode('utf-8'))\n"
    "elif mode == 'json-count':\n"
    "    v = json.loads(data.decode('utf-8'))\n"
    "    assert all(isinstance(s, str) for s in v)\n"
    "    for s in v: s.encode('utf-8')\n"
    "    sys.stdout.write(str(len(v)))\n"
    "elif mode == 'xml-text':\n"
    "    sys.stdout.buffer.write((ET.fromstring(data).text or '').encode('utf-8'))\n"
    "elif mode == 'xml-count':\n"
    "    sys.stdout.write(str(len(ET.fromstring(data))))\n";

// Hands `document` to the Python reader; its output, or false when it failed.
bool readBack(const char* mode, const UTF8String& document, std::string& out)
{
    // Each call makes its own directory, writes the script and the document there, and removes
    // both files and the directory before returning.
    char dir[] = "/tmp/skarvell-unit-XXXXXX";
    if (mkdtemp(dir) == 0)
        return false;
    const std::string script = std::string(dir) + "/reader.py";
    const std::string input = std::string(dir) + "/document";
    FILE* f = fopen(script.c_str(), "wb");
    fputs(kReaderScript, f);
    fclose(f);
    f = fopen(input.c_str(), "wb");
    fwrite(document.data(), 1, document.size(), f);
    fclose(f);

    // The script asserts or raises on anything it refuses, so a nonzero exit status means the
    // document was rejected.
    const std::string command = std::string(kPython) + " " + script + " " + mode + " " + input;
    FILE* pipe = popen(command.c_str(), "r");
    out.clear();
    // The output can be several megabytes, since the texts of all code points are written back, so
    // it is read in large blocks until end of file.
    char buffer[65536];
    size_t got = 0;
    while (pipe != 0 && (got = fread(buffer, 1, sizeof(buffer), pipe)) > 0)
        out.append(buffer, got);
    // Only a child that exited normally with status 0 counts as success.
    const int status = pipe != 0 ? pclose(pipe) : -1;
    unlink(script.c_str());
    unlink(input.c_str());
    rmdir(dir);
    return status == 0;
}

// Every code point that XML 1.0 allows, or every Unicode scalar value.
UTF8String allCodePoints(bool xmlOnly)
{
    UTF8String text;
    for (uint32 cp = 0; cp <= 0x10FFFF; ++cp)
    {
        // Surrogates are never included: they are not scalar values and could not be given back as
        // text.
        if (cp >= 0xD800 && cp <= 0xDFFF)
            continue;
        // XML 1.0 excludes the control characters except tab, line feed and carriage return, and
        // also U+FFFE and U+FFFF.
        if (xmlOnly && ((cp < 0x20 && cp != 0x09 && cp != 0x0A && cp != 0x0D) || cp == 0xFFFE || cp == 0xFFFF))
            continue;
        text += encodeUTF8(cp);
    }
    return text;
}

// Every pair of bytes, and sequences the lenient decoder accepts although
// they are not UTF-8.
std::vector<UTF8String> garbage()
{
    // 256 × 256 = 65536 two-byte inputs plus the nine odd sequences give 65545, the count the
    // parsers must report back.
    std::vector<UTF8String> inputs;
    for (int a = 0; a <= 0xFF; ++a)
        for (int b = 0; b <= 0xFF; ++b)
            inputs.push_back(bytes({a, b}));
    const UTF8String odd[] = {
        bytes({0xED, 0xA0, 0x80}), bytes({0xED, 0xBF, 0xBF}), bytes({0xE0, 0x80, 0x80}),
        bytes({0xEF, 0xBF, 0xBE}), bytes({0xF4, 0x90, 0x80, 0x80}), bytes({0xF7, 0xBF, 0xBF, 0xBF}),
        bytes({0xFF, 0xFF, 0xFF, 0xFF}), bytes({0xF0, 0x80, 0x80, 0x80}), bytes({0xED, 0xA0, 0x80, 0xED, 0xB0, 0x80}),
    };
    inputs.insert(inputs.end(), odd, odd + sizeof(odd) / sizeof(odd[0]));
    return inputs;
}

}  // namespace

class RealParsers : public testing::Test
{
protected:
    void SetUp() override
    {
        // GTEST_SKIP in SetUp skips the test body as well.
        if (access(kPython, X_OK) != 0)
            GTEST_SKIP() << kPython << " is not installed";
    }
};

TEST_F(RealParsers, XMLReadsBackEveryAllowedCodePoint)
{
    // The escaper writes tab, line feed and carriage return as references, which the parser keeps
    // as they are; a raw carriage return would become a line feed under XML's line-end handling.
    const UTF8String text = allCodePoints(true) + "&<>'\"";
    std::string parsed;
    ASSERT_TRUE(readBack("xml-text", "<a>" + escapeXMLString(text) + "</a>", parsed));
    // EXPECT_TRUE rather than EXPECT_EQ, so a failure prints two sizes instead of megabytes of
    // text.
    EXPECT_TRUE(parsed == text) << "parsed " << parsed.size() << " bytes, expected " << text.size();
}

TEST_F(RealParsers, JSONReadsBackEveryCodePoint)
{
    const UTF8String text = allCodePoints(false);
    std::string parsed;
    ASSERT_TRUE(readBack("json-text", escapeJSONString(text, true), parsed));
    EXPECT_TRUE(parsed == text) << "parsed " << parsed.size() << " bytes, expected " << text.size();
}

TEST_F(RealParsers, XMLIsWellFormedWhateverTheInput)
{
    const std::vector<UTF8String> inputs = garbage();
    // Each input goes into both an attribute and element content, so escaping must hold in both
    // places; the parser's count of child elements must equal the number of inputs.
    UTF8String document = "<r>";
    for (const UTF8String& in : inputs)
        document << "<s a=\"" << escapeXMLString(in) << "\">" << escapeXMLString(in) << "</s>";
    document << "</r>";
    std::string count;
    ASSERT_TRUE(readBack("xml-count", document, count));
    EXPECT_EQ(std::to_string(inputs.size()), count);
}

TEST_F(RealParsers, JSONIsWellFormedWhateverTheInput)
{
    const std::vector<UTF8String> inputs = garbage();
    UTF8String document = "[";
    for (size_t i = 0; i < inputs.size(); ++i)
        document << (i == 0 ? "" : ",") << escapeJSONString(inputs[i], true);
    document << "]";
    std::string count;
    // The count mode also encodes every string as UTF-8, which fails on a lone surrogate that
    // Python's json would otherwise keep.
    ASSERT_TRUE(readBack("json-count", document, count));
    EXPECT_EQ(std::to_string(inputs.size()), count);
}
