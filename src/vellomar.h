// The package's native functions. Plain C++: they take and return UTF-8 text
// and know nothing of R; src/init.cpp wraps them for .Call.
#ifndef VELLOMAR_H
#define VELLOMAR_H

#include <string>

// Evaluates the JMESPath expression `path` against the JSON document `data`.
// A string result comes back bare, anything else as compact JSON.
std::string cpp_jmespath(std::string data, std::string path);

// The jsoncons release compiled in, as "major.minor.patch".
std::string cpp_version();

#endif
