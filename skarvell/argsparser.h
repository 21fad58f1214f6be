// The daemon's command line: "-conf" (any letter case) followed by the path
// of the configuration file. Every other argument is ignored.
#ifndef SKARVELL_ARGSPARSER_H
#define SKARVELL_ARGSPARSER_H

#include "types.h"

class ArgsParser
{
public:
    ArgsParser();
    virtual ~ArgsParser();

    void clear();
    void parse(int argc, char** argv);

    bool getHasConf() const { return hasConf; }
    const UTF8String& getConf() const { return conf; }

private:
    bool hasConf;
    UTF8String conf;
};

#endif
