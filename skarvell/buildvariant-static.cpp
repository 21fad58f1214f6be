/*
 * Definitions for the skarvell-static build, which lacks the Ice SDK engine.
 */
#include "buildvariant.h"

namespace BuildVariant
{

const char* name()
{
    return "skarvell-static";
}

bool hasICESDK()
{
    return false;
}

}
