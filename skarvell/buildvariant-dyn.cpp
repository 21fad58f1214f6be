/*
 * Definitions for the skarvell build, which has the Ice SDK engine.
 */
#include "buildvariant.h"

namespace BuildVariant
{

const char* name()
{
    return "skarvell";
}

bool hasICESDK()
{
    return true;
}

}
