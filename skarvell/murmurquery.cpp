/*
 * Renders the triplet as dotted decimal text, so the default 1,2,4 gives "1.2.4".
 */
#include "murmurquery.h"

#include "kitchensink.h"

UTF8String MurmurQuery::VersionTriplets::toString() const
{
    UTF8String text;
    text << KitchenSink::int32ToString(v1) << "." << KitchenSink::int32ToString(v2) << "."
         << KitchenSink::int32ToString(v3);
    return text;
}
