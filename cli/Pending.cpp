// Stand-ins for commands whose parts are not built yet; each is removed when its real
// implementation lands in its own file.
#include "CLIError.h"
#include "Commands.h"
#include "ExportRunner.h"

namespace VelkoCLI {

void runConvertCommand(const Args&) { throw CLIError("尚未实现"); }

} // namespace VelkoCLI
