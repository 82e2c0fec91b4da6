// Texts for operating-system errors, in the lower-case form users of this
// tool see in its messages ("no such file or directory").
#pragma once

#include <string>
#include <string_view>

namespace quorvane {

// strerror(code) with its first letter in lower case.
std::string errnoText(int code);

// "OPERATION PATH: TEXT", for example "open k8s/a.yaml: permission denied".
std::string pathErrorText(std::string_view operation, std::string_view path, int code);

}  // namespace quorvane
