#pragma once

#include "Model/Error.h"

#include <string>

namespace VelkoCLI {

// The front end's own error: its description is the whole message the user reads.
class CLIError : public VelkoCore::Error {
public:
    explicit CLIError(std::string description) : Error(std::move(description)) {}
};

} // namespace VelkoCLI
