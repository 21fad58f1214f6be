// Small stateless helpers: number and text conversion, tokenising, file
// reading, quote stripping, escaping for XML and JSON, UTF-8 decoding,
// document-length arithmetic, clocks, sleeping and console output.
#ifndef SKARVELL_KITCHENSINK_H
#define SKARVELL_KITCHENSINK_H

#include "types.h"

namespace KitchenSink
{

UTF8String int32ToString(int32 val);
UTF8String uint32ToString(uint32 val);
UTF8String floatToString(float val, uint32 prec);
int32 stringToInt32(const UTF8String& val);
uint32 stringToUInt32(const UTF8String& val);

void parseStringIntoTokens(const UTF8String& str, UTF8StringList& outTokens, const UTF8String& delimiters);
void parseStringIntoLines(const UTF8String& str, UTF8StringList& outLines);
// Both read the file's bytes as they are (up to a NUL byte in each chunk);
// with skipUTF8BOM the UTF-8 byte order mark EF BB BF is dropped when the
// file begins with it, and only there.
bool parseFileToString(const UTF8String& file, UTF8String& outString, bool skipUTF8BOM = false);
bool parseFileIntoLines(const UTF8String& file, UTF8StringList& outLines, bool skipUTF8BOM = false);
void removeOuterQuotes(UTF8String& str);
bool matchIgnoreCase(const char* left, const char* right);
// Writes the text to standard output and flushes it, so that every line is
// in the log (a file, a pipe, the journal) as soon as it is printed.
void printStdOut(const UTF8String& val);
// The same for a fixed text: builds no string, so a line still gets out when
// memory has run short.
void printStdOut(const char* val);

time_secs getUnixTimeSeconds();
time_msecs getSystemRunningTimeMS();
time_secs timeDiffInSecs(time_secs start, time_secs now);
time_msecs timeDiffInMSecs(time_msecs start, time_msecs now);
void sleepMS(uint32 val);

bool utf8ToUCSCodePoint(const byte* utf8CharPtr, uint32 maxUtf8CharPtrBytes,
                        uint32* outUCSCodePoint, uint32* outUtf8CharBytes);
UTF8String escapeXMLString(const UTF8String& val);
UTF8String escapeJSONString(const UTF8String& val, bool addQuotes);
int getDigitCount(int val);
int getLengthWithDocLenText(const UTF8String& str);

}

#endif
