#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace VelkoCore {

struct Uuid {
    std::array<std::uint8_t, 16> bytes{};

    // A random version-4 UUID from getrandom(2).
    static Uuid random();
    // Canonical 8-4-4-4-12 text in either case; nothing for anything else.
    static std::optional<Uuid> parse(std::string_view text);

    std::string upperString() const;
    std::string lowerString() const;

    friend bool operator==(const Uuid&, const Uuid&) = default;
    friend auto operator<=>(const Uuid&, const Uuid&) = default;
};

} // namespace VelkoCore
