#include "kitchensink.h"

#include "platform.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

namespace KitchenSink
{

static const size_t kNumberTextSize = 64;

UTF8String int32ToString(int32 val)
{
    char buffer[kNumberTextSize];
    buffer[0] = 0;
    snprintf(buffer, sizeof(buffer), "%d", static_cast<int>(val));
    if (buffer[0] == 0)
        return UTF8String("0");
    return UTF8String(buffer);
}

UTF8String uint32ToString(uint32 val)
{
    char buffer[kNumberTextSize];
    buffer[0] = 0;
    snprintf(buffer, sizeof(buffer), "%u", static_cast<unsigned int>(val));
    if (buffer[0] == 0)
        return UTF8String("0");
    return UTF8String(buffer);
}

UTF8String floatToString(float val, uint32 prec)
{
    // With 62 decimals or more no finite value fits the 63 characters ("0."
    // and the decimals alone are 64), so the result is "0" whatever more is
    // asked for. Asking the formatter for no more than that spares it from
    // writing out huge precisions (seconds of work, and a precision above
    // the int range would turn into a malformed format).
    if (prec > kNumberTextSize - 2)
        prec = kNumberTextSize - 2;
    // NaN and the infinities have no form a JSON parser accepts, and the C
    // runtimes do not spell them alike: they are written as 0 with the asked
    // decimals, the same in every document and every build. Such values come
    // from outside (a Mumble client reports its own ping averages).
    if (!isfinite(val))
        val = 0.0f;
    char precText[kNumberTextSize];
    snprintf(precText, sizeof(precText), "%d", static_cast<int>(prec));
    UTF8String format;
    format << "%." << precText << "f";

    char buffer[kNumberTextSize];
    buffer[0] = 0;
    int written = snprintf(buffer, sizeof(buffer), format.c_str(), static_cast<double>(val));
    if (written < 0 || written >= static_cast<int>(sizeof(buffer)) || buffer[0] == 0)
        return UTF8String("0");
    return UTF8String(buffer);
}

int32 stringToInt32(const UTF8String& val)
{
    if (val.empty())
        return 0;
    int result = 0;
    if (sscanf(val.c_str(), "%d", &result) != 1)
        return 0;
    return result;
}

uint32 stringToUInt32(const UTF8String& val)
{
    if (val.empty())
        return 0;
    unsigned int result = 0;
    if (sscanf(val.c_str(), "%u", &result) != 1)
        return 0;
    return result;
}

void parseStringIntoTokens(const UTF8String& str, UTF8StringList& outTokens, const UTF8String& delimiters)
{
    outTokens.clear();
    UTF8String::size_type lastPos = str.find_first_not_of(delimiters, 0);
    UTF8String::size_type pos = str.find_first_of(delimiters, lastPos);
    while (pos != UTF8String::npos || lastPos != UTF8String::npos)
    {
        outTokens.push_back(str.substr(lastPos, pos == UTF8String::npos ? UTF8String::npos : pos - lastPos));
        lastPos = str.find_first_not_of(delimiters, pos);
        pos = str.find_first_of(delimiters, lastPos);
    }
}

void parseStringIntoLines(const UTF8String& str, UTF8StringList& outLines)
{
    static const UTF8String lineDelimiters("\r\n");
    parseStringIntoTokens(str, outLines, lineDelimiters);
}

bool parseFileToString(const UTF8String& file, UTF8String& outString, bool skipUTF8BOM)
{
    outString.clear();
    FILE* handle = fopen(file.c_str(), "rb");
    if (handle == 0)
        return false;

    bool readOK = true;
    bool firstChunk = true;
    char chunk[4097];
    while (!feof(handle))
    {
        size_t got = fread(chunk, 1, 4096, handle);
        chunk[got] = 0;
        const char* text = chunk;
        // fread fills the chunk unless the file ends first, so the mark is
        // whole in the first chunk whenever the file begins with it.
        if (firstChunk && skipUTF8BOM && got >= 3 && memcmp(chunk, "\xEF\xBB\xBF", 3) == 0)
            text += 3;
        firstChunk = false;
        if (got > 0)
            outString << text;
        if (ferror(handle))
        {
            // A directory, or a device that failed mid-read: stop and say so.
            readOK = false;
            break;
        }
        if (got == 0)
            break;
    }
    fclose(handle);
    if (!readOK)
        outString.clear();
    return readOK;
}

bool parseFileIntoLines(const UTF8String& file, UTF8StringList& outLines, bool skipUTF8BOM)
{
    outLines.clear();
    UTF8String text;
    if (!parseFileToString(file, text, skipUTF8BOM))
        return false;
    parseStringIntoLines(text, outLines);
    return true;
}

void removeOuterQuotes(UTF8String& str)
{
    if (str.size() >= 2 && str[0] == '"' && str[str.size() - 1] == '"')
    {
        str.erase(str.size() - 1, 1);
        str.erase(0, 1);
    }
}

bool matchIgnoreCase(const char* left, const char* right)
{
    if (left == 0 || right == 0)
        return false;
    return Platform::equalIgnoreCase(left, right);
}

void printStdOut(const UTF8String& val)
{
    Platform::writeStdOut(val.c_str());
}

void printStdOut(const char* val)
{
    if (val != 0)
        Platform::writeStdOut(val);
}

time_secs getUnixTimeSeconds()
{
    return Platform::wallClockSeconds();
}

time_msecs getSystemRunningTimeMS()
{
    static time_msecs lastValue = 0;
    time_msecs now = 0;
    if (Platform::millisecondClock(now))
        lastValue = now;
    return lastValue;
}

time_secs timeDiffInSecs(time_secs start, time_secs now)
{
    return now < start ? start - now : now - start;
}

time_msecs timeDiffInMSecs(time_msecs start, time_msecs now)
{
    return now < start ? start - now : now - start;
}

void sleepMS(uint32 val)
{
    Platform::sleepMilliseconds(val);
}

static bool isContinuation(byte b)
{
    return (b & 0xC0) == 0x80;
}

bool utf8ToUCSCodePoint(const byte* utf8CharPtr, uint32 maxUtf8CharPtrBytes,
                        uint32* outUCSCodePoint, uint32* outUtf8CharBytes)
{
    if (outUCSCodePoint != 0)
        *outUCSCodePoint = 0;
    if (outUtf8CharBytes != 0)
        *outUtf8CharBytes = 0;
    if (utf8CharPtr == 0 || maxUtf8CharPtrBytes == 0)
        return true;

    const byte b = utf8CharPtr[0];
    uint32 length = 0;
    uint32 codePoint = 0;
    if (b < 0x80)
    {
        length = 1;
        codePoint = b;
    }
    else if (b >= 0xF0)
        length = 4;
    else if (b >= 0xE0)
        length = 3;
    else if (b >= 0xC0)
        length = 2;
    else
        return false;

    if (length > 1)
    {
        if (maxUtf8CharPtrBytes < length)
            return false;
        for (uint32 i = 1; i < length; ++i)
        {
            if (!isContinuation(utf8CharPtr[i]))
                return false;
        }
        if (length == 4)
            codePoint = (static_cast<uint32>(b & 0x07) << 18) | (static_cast<uint32>(utf8CharPtr[1] & 0x3F) << 12) |
                        (static_cast<uint32>(utf8CharPtr[2] & 0x3F) << 6) | static_cast<uint32>(utf8CharPtr[3] & 0x3F);
        else if (length == 3)
            codePoint = (static_cast<uint32>(b & 0x0F) << 12) | (static_cast<uint32>(utf8CharPtr[1] & 0x3F) << 6) |
                        static_cast<uint32>(utf8CharPtr[2] & 0x3F);
        else
            codePoint = (static_cast<uint32>(b & 0x1F) << 6) | static_cast<uint32>(utf8CharPtr[1] & 0x3F);
    }

    if (outUCSCodePoint != 0)
        *outUCSCodePoint = codePoint;
    if (outUtf8CharBytes != 0)
        *outUtf8CharBytes = length;
    return true;
}

// Code points that XML 1.0 lets a document carry, as text or as a reference.
static bool isXMLChar(uint32 cp)
{
    if (cp < 0x20)
        return cp == 0x09 || cp == 0x0A || cp == 0x0D;
    if (cp >= 0xD800 && cp <= 0xDFFF)
        return false;
    if (cp == 0xFFFE || cp == 0xFFFF)
        return false;
    return cp <= 0x10FFFF;
}

// Walks `val` one UTF-8 sequence at a time: a byte that starts no sequence
// becomes "?" and the walk goes on with the next byte; every decoded sequence
// goes to emit(result, first byte, code point, length).
template <typename Emit>
static void escapeSequences(const UTF8String& val, UTF8String& result, Emit emit)
{
    const byte* data = reinterpret_cast<const byte*>(val.data());
    const uint32 size = static_cast<uint32>(val.size());
    uint32 pos = 0;
    while (pos < size)
    {
        uint32 codePoint = 0;
        uint32 seqLen = 0;
        if (!utf8ToUCSCodePoint(data + pos, size - pos, &codePoint, &seqLen))
        {
            result << '?';
            pos += 1;
            continue;
        }
        emit(result, data[pos], codePoint, seqLen);
        pos += seqLen;
    }
}

static bool isPrintableASCII(uint32 codePoint, uint32 seqLen)
{
    return seqLen == 1 && codePoint >= 0x20 && codePoint <= 0x7F;
}

UTF8String escapeXMLString(const UTF8String& val)
{
    UTF8String result;
    result.reserve(val.capacity() + 128);
    escapeSequences(val, result, [](UTF8String& out, byte first, uint32 codePoint, uint32 seqLen) {
        switch (first)
        {
        case '&': out << "&amp;"; break;
        case '<': out << "&lt;"; break;
        case '>': out << "&gt;"; break;
        case '\'': out << "&apos;"; break;
        case '"': out << "&quot;"; break;
        default:
            if (isPrintableASCII(codePoint, seqLen))
                out << static_cast<char>(codePoint);
            else if (!isXMLChar(codePoint))
                out << '?';
            else
                out << "&#" << uint32ToString(codePoint) << ';';
            break;
        }
    });
    return result;
}

static void appendJSONUnitEscape(UTF8String& out, uint32 unit)
{
    char buffer[16];
    snprintf(buffer, sizeof(buffer), "\\u%04x", static_cast<unsigned int>(unit & 0xFFFF));
    out << static_cast<const char*>(buffer);
}

UTF8String escapeJSONString(const UTF8String& val, bool addQuotes)
{
    UTF8String result;
    result.reserve(val.capacity() + 128);
    if (addQuotes)
        result << '"';
    escapeSequences(val, result, [](UTF8String& out, byte first, uint32 codePoint, uint32 seqLen) {
        switch (first)
        {
        case '"': out << "\\\""; break;
        case '\\': out << "\\\\"; break;
        case '\b': out << "\\b"; break;
        case '\f': out << "\\f"; break;
        case '\n': out << "\\n"; break;
        case '\r': out << "\\r"; break;
        case '\t': out << "\\t"; break;
        default:
            if (isPrintableASCII(codePoint, seqLen))
                out << static_cast<char>(codePoint);
            else if (codePoint >= 0xD800 && codePoint <= 0xDFFF)
            {
                // A surrogate on its own is no character: parsers refuse its
                // escape. "?" as in the XML documents.
                out << '?';
            }
            else if (codePoint <= 0xFFFF)
                appendJSONUnitEscape(out, codePoint);
            else if (codePoint <= 0x10FFFF)
            {
                appendJSONUnitEscape(out, 0xD800 + ((codePoint - 0x10000) >> 10));
                appendJSONUnitEscape(out, 0xDC00 + ((codePoint - 0x10000) & 0x3FF));
            }
            else
            {
                // No JSON escape exists beyond U+10FFFF: one "?" per byte.
                for (uint32 i = 0; i < seqLen; ++i)
                    out << '?';
            }
            break;
        }
    });
    if (addQuotes)
        result << '"';
    return result;
}

int getDigitCount(int val)
{
    int count = 1;
    val /= 10;
    while (val != 0)
    {
        ++count;
        val /= 10;
    }
    return count;
}

int getLengthWithDocLenText(const UTF8String& str)
{
    int length = static_cast<int>(str.size());
    int total = length + getDigitCount(length);
    total += getDigitCount(total) - getDigitCount(length);
    return total;
}

}
