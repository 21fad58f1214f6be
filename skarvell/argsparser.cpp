/*
 * Scans the arguments after the program name for "-conf" and keeps the path that follows its last
 * complete occurrence.
 */
#include "argsparser.h"

#include "kitchensink.h"

ArgsParser::ArgsParser()
{
    clear();
}

ArgsParser::~ArgsParser()
{
}

void ArgsParser::clear()
{
    hasConf = false;
    conf.clear();
}

void ArgsParser::parse(int argc, char** argv)
{
    clear();
    if (argc < 2 || argv == 0)
        return;
    int i = 1;
    while (i < argc)
    {
        if (KitchenSink::matchIgnoreCase(argv[i], "-conf"))
        {
            ++i;
            // A trailing "-conf" with no path after it is dropped, and any earlier path stays in
            // place.
            if (i == argc)
                return;
            hasConf = true;
            conf = argv[i] != 0 ? argv[i] : "";
            ++i;
        }
        else
            ++i;
    }
}
