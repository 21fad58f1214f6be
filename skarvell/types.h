// Integer widths, the string types and the append operators used to build
// every message, log line and document.
#ifndef SKARVELL_TYPES_H
#define SKARVELL_TYPES_H

#include <stdint.h>
#include <time.h>

#include <list>
#include <string>

typedef uint8_t byte;
typedef int32_t int32;
typedef uint32_t uint32;
typedef uint64_t uint64;

// The platform's calendar time: seconds since the Unix epoch.
typedef time_t time_secs;
// Milliseconds: instants of the millisecond clock, differences, time-outs.
typedef uint64 time_msecs;

// All text is a byte string holding UTF-8 by convention; it may hold NUL bytes.
typedef std::string UTF8String;
typedef std::list<UTF8String> UTF8StringList;

inline UTF8String& operator<<(UTF8String& left, const char* right)
{
    if (right != 0)
        left.append(right);
    return left;
}

inline UTF8String& operator<<(UTF8String& left, const UTF8String& right)
{
    left.append(right);
    return left;
}

inline UTF8String& operator<<(UTF8String& left, char right)
{
    left.push_back(right);
    return left;
}

#endif
