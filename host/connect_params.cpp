/*
 * Reads the parameters of a connect so that a value of the wrong kind raises the JSON library's
 * own type error. Text parameters must be strings. Integer parameters accept booleans, integers
 * and floating-point numbers, and each kind is mapped into 32 bits by its own rule. Any other kind
 * falls through to the library's conversion, which raises. checkConnectParams reads each key once,
 * in order, only so that the first faulty one raises early.
 */
#include "connect_params.hpp"

#include <cmath>
#include <limits>

#include "host_constants.hpp"

namespace wghost {

namespace {

// Example: 4294967297 keeps its low 32 bits and gives 1, while -1 as an int64 becomes 0xFFFFFFFF
// and comes back as -1.
std::int32_t lowBits(std::uint64_t value) {
    // Conversion to a signed type is modular since C++20.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
}

// Example: 3.9 gives 3 and -3.9 gives -3. NaN fails both comparisons and, like 3e9, gives the
// lowest value.
std::int32_t truncateToInt32(double value) {
    const double truncated = std::trunc(value);
    constexpr double kLowest = std::numeric_limits<std::int32_t>::min();
    constexpr double kHighest = std::numeric_limits<std::int32_t>::max();
    if (truncated >= kLowest && truncated <= kHighest) {
        return static_cast<std::int32_t>(truncated);
    }
    return std::numeric_limits<std::int32_t>::min();
}

}  // namespace

const std::string& readTextParam(nlohmann::json& params, const char* key) {
    nlohmann::json& value = params[key];
    if (!value.is_string()) {
        // Raises the library's own type error, naming the kind found.
        value.get<std::string>();
    }
    return value.get_ref<const std::string&>();
}

std::int32_t readInt32Param(nlohmann::json& params, const char* key) {
    nlohmann::json& value = params[key];
    switch (value.type()) {
        case nlohmann::json::value_t::boolean:
            return value.get<bool>() ? 1 : 0;
        case nlohmann::json::value_t::number_unsigned:
            return lowBits(value.get<std::uint64_t>());
        case nlohmann::json::value_t::number_integer:
            return lowBits(static_cast<std::uint64_t>(value.get<std::int64_t>()));
        case nlohmann::json::value_t::number_float:
            return truncateToInt32(value.get<double>());
        default:
            // Raises the library's own type error for every other kind.
            return value.get<std::int32_t>();
    }
}

void checkConnectParams(nlohmann::json& params) {
    for (const char* key : {kKeyWgPrivateKey, kKeyIpV4, kKeyIpV6, kKeyHostPublicKey, kKeyHost}) {
        readTextParam(params, key);
    }
    readInt32Param(params, kKeyPort);
    readTextParam(params, kKeyAddress);
    readInt32Param(params, kKeySessionId);
    readTextParam(params, kKeyNodeAddress);
}

}  // namespace wghost
