// The daemon's entry point: banner, command line, configuration, start-up
// checks, then the server loop.
#include "argsparser.h"
#include "buildvariant.h"
#include "conf.h"
#include "kitchensink.h"
#include "servercontroller.h"

int main(int argc, char** argv)
{
    // The exit status: 1 after a fatal start-up error, otherwise whatever the server controller's
    // run returns.
    int retVal = 0;
    bool hitFatal = false;
    UTF8String fatalError;

    UTF8String banner;
    banner << "\n" << BuildVariant::name() << " version " << "1.2.0" << "\n" << "\n";
    KitchenSink::printStdOut(banner);

    ArgsParser args;
    args.parse(argc, argv);
    // Relative to the current working directory; a conf file given on the command line replaces
    // it.
    UTF8String confFile("murmur.ini");
    if (args.getHasConf())
        confFile = args.getConf();

    UTF8String usingLine;
    usingLine << "Using conf file: " << confFile << "\n";
    KitchenSink::printStdOut(usingLine);

    Conf conf;
    const bool parsedConf = conf.parseFromFile(confFile);
    bool useICESDK = false;
    if (!parsedConf)
    {
        hitFatal = true;
        fatalError = "Unable to parse conf file. Check conf file path, permissions, and the current working directory.";
    }
    else
    {
        // A missing or empty Ice endpoint is fatal, since the server needs it to query Murmur.
        if (!conf.getHasIce() || conf.getIce().empty())
        {
            hitFatal = true;
            fatalError = "Ice endpoint is unspecified.";
        }
        // Only a value that matchIgnoreCase finds equal to "TRUE" asks for the Ice SDK engine; any
        // other value, or no setting, selects the engine of our own.
        if (!hitFatal && conf.getHasSkarvellUseICESDK())
        {
            useICESDK = KitchenSink::matchIgnoreCase(conf.getSkarvellUseICESDK().c_str(), "TRUE");
            // A build without the Ice SDK fails here instead of quietly using the other engine.
            if (useICESDK && !BuildVariant::hasICESDK())
            {
                hitFatal = true;
                fatalError = "ICE SDK query engine not supported in static mode.";
            }
        }
    }

    if (hitFatal)
    {
        retVal = 1;
        UTF8String line;
        line << "(main) Fatal error encountered: \"" << fatalError << "\".\n";
        KitchenSink::printStdOut(line);
    }
    else
    {
        ServerController::Parameters params;
        params.iceProxy = conf.getIce();
        if (conf.getHasSkarvellIceSecret())
            params.iceSecret = conf.getSkarvellIceSecret();
        if (conf.getHasSkarvellIP())
            params.serverIP = conf.getSkarvellIP();
        if (conf.getHasSkarvellPort())
            params.serverPort = KitchenSink::stringToUInt32(conf.getSkarvellPort());
        // The URL is copied even when the setting is absent; hasMumbleURL tells the controller
        // whether it counts.
        params.hasMumbleURL = conf.getHasSkarvellMumbleURL();
        params.mumbleURL = conf.getSkarvellMumbleURL();
        params.useICESDK = useICESDK;

        ServerController controller;
        retVal = controller.run(params);
    }

    // Printed on both the fatal and the normal path.
    KitchenSink::printStdOut("Shutting down...\n");
    return retVal;
}
