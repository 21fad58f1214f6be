// The Linux build's factory: both engines.
#include "murmurqueryfac.h"

#include "murmurqueryice.h"
#include "murmurquerynoice.h"

namespace MurmurQueryFac
{

MurmurQuery* getObject(bool useICESDK)
{
    if (useICESDK)
        return new MurmurQueryICE();
    return new MurmurQueryNoICE();
}

}
