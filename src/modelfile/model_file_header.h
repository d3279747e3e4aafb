// The 4096-byte block at the start of every model file.
#pragma once

#include <array>
#include <cstdio>
#include <cstdint>
#include <string>

#include "tervix.h"

namespace tervix {

constexpr size_t kHeaderSize = 4096;
constexpr size_t kMagicSize = 5;
// Where the parameter text begins: after the magic and, in the stamped
// layout (CAFFE, NVTRT, ONXRT), the 64-bit time stamp.
constexpr size_t kStampedTextOffset = 13;
constexpr size_t kTorchTextOffset = 5;
constexpr ModelType kNoModelType = -1;

using HeaderBlock = std::array<uint8_t, kHeaderSize>;

struct ModelFileHeader {
    std::string magic;
    int64_t timestamp = 0;  // FILETIME; stamped layout only
    std::string param_text;
};

// The type named by the file's first five bytes, or kNoModelType.
ModelType DetectModelType(const char* path);
// The same from a stream at its start, for a caller that has opened the
// file already.
ModelType DetectModelType(std::FILE* file);

// Fills header from the file's first block. False only when the file cannot
// be opened; a file shorter than a block leaves header as it was.
bool ReadModelFileHeader(const char* path, ModelFileHeader& header,
                         bool torch_layout);

// Builds the block for header. False when the magic or the text does not
// fit its place in the block.
bool BuildHeaderBlock(const ModelFileHeader& header, bool torch_layout,
                      HeaderBlock& block);

}  // namespace tervix
