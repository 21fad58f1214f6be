// The static build's factory: only the engine of our own exists here.
#include "murmurqueryfac.h"

#include "murmurquerynoice.h"

namespace MurmurQueryFac
{

MurmurQuery* getObject(bool)
{
    return new MurmurQueryNoICE();
}

}
