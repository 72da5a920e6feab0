// orvane-reg: reads and writes the registry hive from the command line (see RegistryTool.h).
#include <iostream>
#include <string>
#include <vector>

#include "orvane/LayerValueForm.h"
#include "tools/orvane-reg/RegistryTool.h"

int main(int argc, char** argv)
{
    const std::vector<std::string> args(argv + 1, argv + argc);
    return Velto::Platform::RegistryTool(Orvane::toLayerValueForm).run(args, std::cout, std::cerr);
}
