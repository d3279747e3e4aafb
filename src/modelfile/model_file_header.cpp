/*
 * Converts between a model file's leading block and a ModelFileHeader, and tells a file's type
 * from its magic. Reading and building both take the text's place from TextOffset, so a block
 * built with one torch_layout value must be read with the same one; neither checks that flag
 * against the magic. Nothing is kept between calls.
 */
#include "modelfile/model_file_header.h"

#include <cstring>

#include "modelfile/scoped_file.h"

namespace tervix {
namespace {

constexpr size_t kStampSize = 8;

struct Magic {
    const char* bytes;
    ModelType type;
};

// Compared in this order; the first match wins.
constexpr Magic kMagics[] = {
    {"CAFFE", CAFFE},
    {"TORCH", TORCH},
    {"NVTRT", NVTRT},
    {"ONXRT", ONXRT},
};

size_t TextOffset(bool torch_layout) {
    return torch_layout ? kTorchTextOffset : kStampedTextOffset;
}

}  // namespace

ModelType DetectModelType(const char* path) {
    ScopedFile file(path, platform::FileAccess::kRead);
    if (!file) return kNoModelType;
    return DetectModelType(file.get());
}

// Leaves the stream past the bytes it read, so a caller that wants them again must rewind, as
// DescribeFirstBytes does.
ModelType DetectModelType(std::FILE* file) {
    char magic[kMagicSize];
    if (std::fread(magic, 1, kMagicSize, file) != kMagicSize) {
        return kNoModelType;
    }
    for (const Magic& known : kMagics) {
        if (std::memcmp(magic, known.bytes, kMagicSize) == 0) return known.type;
    }
    return kNoModelType;
}

bool ReadModelFileHeader(const char* path, ModelFileHeader& header,
                         bool torch_layout) {
    ScopedFile file(path, platform::FileAccess::kRead);
    if (!file) return false;
    HeaderBlock block;
    // A file without a whole block is no failure: the record stays as the
    // caller made it and its text reads as empty.
    if (std::fread(block.data(), 1, block.size(), file.get()) != block.size()) {
        return true;
    }

    const char* bytes = reinterpret_cast<const char*>(block.data());
    // A magic shorter than its field ends at the zero padding; a full one has no terminator.
    const void* magic_end = std::memchr(bytes, 0, kMagicSize);
    header.magic.assign(bytes, magic_end != nullptr
                                   ? static_cast<const char*>(magic_end) - bytes
                                   : kMagicSize);

    if (!torch_layout) {
        uint64_t stamp = 0;
        // Lowest byte first in the file: 01 02 followed by six zeros gives 0x0201.
        for (size_t i = kStampSize; i-- > 0;) {
            stamp = (stamp << 8) | block[kMagicSize + i];
        }
        header.timestamp = static_cast<int64_t>(stamp);
    }

    const size_t offset = TextOffset(torch_layout);
    const char* text = bytes + offset;
    const size_t area = kHeaderSize - offset;
    const void* text_end = std::memchr(text, 0, area);
    header.param_text.assign(
        text,
        text_end != nullptr ? static_cast<const char*>(text_end) - text : area);
    return true;
}

bool BuildHeaderBlock(const ModelFileHeader& header, bool torch_layout,
                      HeaderBlock& block) {
    const size_t offset = TextOffset(torch_layout);
    // A text may fill its area exactly, 4083 bytes stamped or 4091 for torch, leaving no
    // terminator; ReadModelFileHeader then takes the whole area.
    if (header.magic.size() > kMagicSize ||
        header.param_text.size() > kHeaderSize - offset) {
        return false;
    }
    // Comes after the size check, so a refused header leaves block untouched; the zeros also end
    // shorter texts.
    block.fill(0);
    std::memcpy(block.data(), header.magic.data(), header.magic.size());
    if (!torch_layout) {
        const uint64_t stamp = static_cast<uint64_t>(header.timestamp);
        for (size_t i = 0; i < kStampSize; ++i) {
            block[kMagicSize + i] = static_cast<uint8_t>(stamp >> (8 * i));
        }
    }
    std::memcpy(block.data() + offset, header.param_text.data(),
                header.param_text.size());
    return true;
}

}  // namespace tervix
