// While a GrowthLimit is in scope, every ByteStream block larger than the
// limit is refused as if the heap had no more to give; smaller ones come
// from realloc as usual. It counts the requests it refused and saw.
#ifndef SKARVELL_TESTS_GROWTHLIMIT_H
#define SKARVELL_TESTS_GROWTHLIMIT_H

#include "bytestream.h"

#include <stdlib.h>

class GrowthLimit
{
public:
    explicit GrowthLimit(size_t largestBlock) : saved(ByteStream::reallocHook)
    {
        limit() = largestBlock;
        requests() = 0;
        refusals() = 0;
        ByteStream::reallocHook = &limited;
    }
    ~GrowthLimit()
    {
        ByteStream::reallocHook = saved;
    }
    int requested() const
    {
        return requests();
    }
    int refused() const
    {
        return refusals();
    }

private:
    GrowthLimit(const GrowthLimit&);
    GrowthLimit& operator=(const GrowthLimit&);

    static size_t& limit()
    {
        static size_t value = 0;
        return value;
    }
    static int& requests()
    {
        static int value = 0;
        return value;
    }
    static int& refusals()
    {
        static int value = 0;
        return value;
    }
    static void* limited(void* block, size_t size)
    {
        ++requests();
        if (size > limit())
        {
            ++refusals();
            return 0;
        }
        return realloc(block, size);
    }

    ByteStream::Reallocator saved;
};

#endif
