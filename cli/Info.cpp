// info: a recording's project.json as stored.
#include "Commands.h"
#include "Output.h"

#include "Model/Text.h"
#include "Storage/FileIO.h"
#include "Storage/ProjectBundle.h"

namespace VelkoCLI {

void runInfoCommand(const Args& args)
{
    const VelkoCore::ProjectBundle bundle = bundleOperand(args);
    // Printed as stored, not parsed: keys the model does not know are shown too.
    writeListing(VelkoCore::validUTF8(
                     VelkoCore::readFile(bundle.projectURL(), VelkoCore::ProjectBundle::maxProjectBytes)) +
                 "\n");
}

} // namespace VelkoCLI
