#ifndef HALVOREN_BASE_PATH_H_
#define HALVOREN_BASE_PATH_H_

#include <string>
#include <string_view>

namespace halvoren {

// The path of `name` inside `directory`, by text alone: "." gives the name itself, trailing
// slashes are dropped (never the first character, and "//" stays), nothing else is normalised.
std::string JoinPath(std::string_view directory, std::string_view name);

// Whether a component between slashes is exactly "..".
bool HasDotDotComponent(std::string_view path);

}  // namespace halvoren

#endif  // HALVOREN_BASE_PATH_H_
