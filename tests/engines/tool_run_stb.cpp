// stb_image and stb_image_write for the tests of tervix-model run, compiled
// apart: stb's JPEG writer shifts negative values left, which the
// sanitizers' builds would stop at, so this file is built without that one
// check (tests/engines/CMakeLists.txt).
#define STB_IMAGE_IMPLEMENTATION
#define STBI_NO_STDIO
#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STBI_WRITE_NO_STDIO
#include <stb_image.h>
#include <stb_image_write.h>
