// The one place that names the concrete engines. Each build links one
// definition: murmurqueryfac-dyn.cpp (both engines) or
// murmurqueryfac-static.cpp (the engine of our own only).
#ifndef SKARVELL_MURMURQUERYFAC_H
#define SKARVELL_MURMURQUERYFAC_H

#include "murmurquery.h"

namespace MurmurQueryFac
{

// A new engine in StateReady, owned by the caller. `useICESDK` asks for the
// engine built on the Ice runtime where the build has it.
MurmurQuery* getObject(bool useICESDK);

}

#endif
