#pragma once

#include <map>
#include <string>
#include <variant>
#include <vector>

namespace VelkoCore {

// One free-form JSON value, carried through reading and saving without interpretation.
// Numbers are all doubles; object keys are unique and unordered in meaning.
struct JSONValue {
    using Array = std::vector<JSONValue>;
    using Object = std::map<std::string, JSONValue>;
    using Storage = std::variant<bool, double, std::string, Array, Object, std::nullptr_t>;

    Storage value = nullptr;

    JSONValue() = default;
    JSONValue(Storage v) : value(std::move(v)) {}

    friend bool operator==(const JSONValue&, const JSONValue&) = default;
};

} // namespace VelkoCore
