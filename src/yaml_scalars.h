// The YAML 1.1 plain-scalar rules, in one place for the configuration reader
// and the artifact writer: which unquoted texts a reader takes for a null, a
// boolean, a number, a timestamp or a merge key rather than for text.
#pragma once

#include <string>
#include <string_view>

namespace quorvane {

// Whether a plain scalar is null: "", "~", "null", "Null" or "NULL".
bool isYamlNullForm(std::string_view value);

// The tag a plain (unquoted, untagged) scalar resolves to, as the reference
// YAML reader resolves it: "!!null", "!!bool" (y/n, yes/no, true/false,
// on/off in three casings), "!!float" (".inf", ".nan" and their forms, and
// decimal floats), "!!merge" ("<<"), "!!timestamp" (YYYY-M-D with an optional
// time), "!!int" (decimal, 0x, 0o, leading-0 octal and 0b, "_" allowed, in 64
// bits) or "!!str" for anything else.
std::string resolvePlainTag(std::string_view value);

// Whether `text` must be quoted to be read back as text: when a YAML 1.1
// reader (all of the above, sexagesimals, the value key "=") or a YAML 1.2
// core-schema reader would resolve it, written plain, to anything but a
// string. Errs on the side of quoting: "1.2.3" and "2024-01-01" are quoted.
bool mustBeQuoted(std::string_view text);

}  // namespace quorvane
