// The project reader on arbitrary bytes: it may refuse, never crash; what it accepts must save and
// load back to the same project (dates at millisecond precision).
#include "Model/ProjectJSON.h"

#include <cstdlib>

using namespace VelkoCore;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const Date now = Date(std::chrono::milliseconds(1741944413589));
    Project project;
    try {
        project = decodeProject(text, now);
    } catch (const Error&) {
        return 0;
    }
    std::string saved;
    try {
        saved = encodeProject(project);
    } catch (const Error&) {
        std::abort(); // whatever reads must write
    }
    Project back = decodeProject(saved, now);
    project.createdAt = std::chrono::floor<std::chrono::milliseconds>(project.createdAt);
    if (!(back == project) || encodeProject(back) != saved)
        std::abort();
    return 0;
}
