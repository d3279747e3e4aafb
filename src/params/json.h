// RapidJSON as the library uses it. With TERVIX_JSON_ASSERTS its assertions
// stay on whatever the build type, so that any misuse of the DOM stops the
// tests instead of reading garbage.
#pragma once

#if defined(TERVIX_JSON_ASSERTS)
#include <cstdio>
#include <cstdlib>
#define RAPIDJSON_ASSERT(x)                                                   \
    ((x) ? (void)0                                                            \
         : (std::fprintf(stderr, "%s:%d: RapidJSON assertion failed: %s\n",   \
                         __FILE__, __LINE__, #x),                             \
            std::abort()))
#endif

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
