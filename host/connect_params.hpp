// The parameters of a "connect" request and the rules by which each is read.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace wghost {

// Reads `params[key]` as text. Indexing turns a null `params` into an object
// and adds a missing member as null; only a JSON string is accepted, anything
// else raises the JSON library's type error 302 ("type must be string, but
// is ..."), and a `params` that is neither an object nor null raises 305.
// The text stays in `params`; the reference is valid while `params` is.
const std::string& readTextParam(nlohmann::json& params, const char* key);

// Reads `params[key]` as a 32-bit signed integer: false 0 and true 1, an
// integer its low 32 bits, a floating-point number truncated toward zero, or
// -2147483648 when that lies outside the 32-bit range. Anything else raises
// type error 302 ("type must be number, but is ...").
std::int32_t readInt32Param(nlohmann::json& params, const char* key);

// Reads all nine parameters in the order in which a connect uses them, so that
// the first faulty one raises its type error before anything is changed.
void checkConnectParams(nlohmann::json& params);

}  // namespace wghost
