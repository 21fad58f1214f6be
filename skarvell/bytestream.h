// A growable byte buffer that owns its storage. Bytes are appended at the back
// and consumed from the front; copies are deep. Growth is exact: the block is
// always as large as it has to be, never more, unless reserve() asked for more.
#ifndef SKARVELL_BYTESTREAM_H
#define SKARVELL_BYTESTREAM_H

#include "types.h"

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

    void reserve(uint32 count);
    void pushBytesBack(const byte* bytes, uint32 count);
    void pushBytesBack(const char* bytes, uint32 count);
    void pushByteBack(byte val);
    void popBytesFront(uint32 count);

    // Used by tests and callers that want to see the block size.
    uint32 getCapacity() const { return bufferLen; }

private:
    void softClear();
    void hardClear();
    void copyRef(const ByteStream& copy);

    byte* bufferPtr;
    uint32 bufferLen;
    uint32 streamLen;
};

#endif
