// failingmalloc: preloaded into a program under test, it makes every malloc
// of exactly SKARVELL_TEST_FAILING_MALLOC_SIZE bytes fail, as a process out
// of memory would; every other allocation goes to the C library. A test picks
// a size that only the allocation it means to fail asks for.
#include <errno.h>
#include <stdlib.h>

extern "C" void* __libc_malloc(size_t size);

namespace
{

size_t failingSize = 0;

__attribute__((constructor)) void readFailingSize()
{
    const char* text = getenv("SKARVELL_TEST_FAILING_MALLOC_SIZE");
    if (text != 0)
        failingSize = static_cast<size_t>(strtoul(text, 0, 10));
}

}

extern "C" void* malloc(size_t size)
{
    if (failingSize != 0 && size == failingSize)
    {
        errno = ENOMEM;
        return 0;
    }
    return __libc_malloc(size);
}
