// What sets the two daemon builds apart at start-up: the name the banner
// shows, and whether the engine on the Ice runtime is there at all. Each
// build links one definition: buildvariant-dyn.cpp (skarvell) or
// buildvariant-static.cpp (skarvell-static).
#ifndef SKARVELL_BUILDVARIANT_H
#define SKARVELL_BUILDVARIANT_H

namespace BuildVariant
{

const char* name();
bool hasICESDK();

}

#endif
