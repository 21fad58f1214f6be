// A growable byte buffer that owns its storage. Bytes are appended at the back
// and consumed from the front; copies are deep. Growth is exact: the block is
// always as large as it has to be, never more, unless reserve() asked for more.
#ifndef SKARVELL_BYTESTREAM_H
#define SKARVELL_BYTESTREAM_H

#include "types.h"

#include <stddef.h>

class ByteStream
{
public:
    ByteStream();
    ByteStream(const ByteStream& copy);
    virtual ~ByteStream();

    ByteStream& operator=(const ByteStream& copy);

    void clear();
    void clearLen();

    const byte* getReadPtr() const;
    uint32 getLength() const;

    // True when the block holds at least `count` bytes afterwards.
    bool reserve(uint32 count);
    // True when the bytes were stored behind what the stream holds. False
    // when the block cannot grow to hold them (the heap refused, or the
    // length would pass 32 bits), or for a null pointer with a count: the
    // stream is then left exactly as it was. A count of 0 stores nothing and
    // is true.
    bool pushBytesBack(const byte* bytes, uint32 count);
    bool pushBytesBack(const char* bytes, uint32 count);
    bool pushByteBack(byte val);
    void popBytesFront(uint32 count);

    // Used by tests and callers that want to see the block size.
    uint32 getCapacity() const { return bufferLen; }

    // Every block is taken and grown through this function (a null block
    // asks for a new one); it is realloc. Only tests replace it, to make
    // growth fail.
    typedef void* (*Reallocator)(void* block, size_t size);
    static Reallocator reallocHook;

private:
    void softClear();
    void hardClear();
    void copyRef(const ByteStream& copy);

    byte* bufferPtr;
    uint32 bufferLen;
    uint32 streamLen;
};

#endif
