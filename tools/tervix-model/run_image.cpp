#include "run_image.h"

#include <cstring>

#include "common.h"

// The one place of stb's implementation, limited to the formats run reads.
// Its sides are capped here too, so that no header makes it take memory
// for more than kMaxImageSide a side.
#define STBI_ONLY_PNG
#define STBI_ONLY_JPEG
#define STBI_ONLY_BMP
#define STBI_ONLY_PNM
#define STBI_NO_STDIO
#define STBI_MAX_DIMENSIONS 65536
#define STB_IMAGE_IMPLEMENTATION
#define STBI_WRITE_NO_STDIO
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb_image.h>
#include <stb_image_write.h>

namespace tervix::tool {
namespace {

static_assert(STBI_MAX_DIMENSIONS == kMaxImageSide, "one cap of the sides");

// An upper bound of what an image file of the caps can take.
constexpr int64_t kMaxFileBytes = int64_t{1} << 30;

bool StartsWith(const std::string& bytes, const char* magic, size_t length,
                size_t at = 0) {
    return bytes.size() >= at + length &&
           std::memcmp(bytes.data() + at, magic, length) == 0;
}

// The format the file's first bytes name: one run reads, one it does not
// (with its name in other), or none.
enum class Format { kPng, kJpeg, kBmp, kPnm, kOther, kNone };

Format Sniff(const std::string& bytes, const char*& name) {
    struct Magic {
        const char* bytes;
        size_t length;
        size_t at;
        Format format;
        const char* name;
    };
    static const Magic kMagics[] = {
        {"\x89PNG\r\n\x1a\n", 8, 0, Format::kPng, "PNG"},
        {"\xff\xd8\xff", 3, 0, Format::kJpeg, "JPEG"},
        {"BM", 2, 0, Format::kBmp, "BMP"},
        {"P5", 2, 0, Format::kPnm, "PGM"},
        {"P6", 2, 0, Format::kPnm, "PPM"},
        {"P1", 2, 0, Format::kOther, "text PBM"},
        {"P2", 2, 0, Format::kOther, "text PGM"},
        {"P3", 2, 0, Format::kOther, "text PPM"},
        {"P4", 2, 0, Format::kOther, "PBM"},
        {"P7", 2, 0, Format::kOther, "PAM"},
        {"GIF8", 4, 0, Format::kOther, "GIF"},
        {"II*\0", 4, 0, Format::kOther, "TIFF"},
        {"MM\0*", 4, 0, Format::kOther, "TIFF"},
        {"WEBP", 4, 8, Format::kOther, "WebP"},
        {"8BPS", 4, 0, Format::kOther, "PSD"},
        {"#?RADIANCE", 10, 0, Format::kOther, "HDR"},
        {"\0\0\1\0", 4, 0, Format::kOther, "ICO"},
        {"ftypavif", 8, 4, Format::kOther, "AVIF"},
        {"ftypheic", 8, 4, Format::kOther, "HEIC"},
        {"\0\0\0\x0cjP  ", 8, 0, Format::kOther, "JPEG 2000"},
        {"qoif", 4, 0, Format::kOther, "QOI"},
    };
    for (const Magic& m : kMagics) {
        if (StartsWith(bytes, m.bytes, m.length, m.at)) {
            name = m.name;
            return m.format;
        }
    }
    name = nullptr;
    return Format::kNone;
}

// stb's short reasons, said for a reader of the tool's messages.
std::string Damage(const char* format) {
    const char* reason = stbi_failure_reason();
    const std::string r = reason != nullptr ? reason : "";
    if (r == "0-pixel image") return "the image has no pixels";
    if (r == "too large" || r == "Very large image (corrupt?)") {
        return "too large: a side is over " + std::to_string(kMaxImageSide) +
               " pixels";
    }
    std::string text = std::string("a damaged or truncated ") + format + " file";
    if (!r.empty()) text += " (" + r + ")";
    return text;
}

// Within the caps, or false with why.
bool SizeFits(int64_t width, int64_t height, std::string& why) {
    if (width <= 0 || height <= 0) {
        why = "the image has no pixels (" + std::to_string(width) + " x " +
              std::to_string(height) + ")";
        return false;
    }
    if (width > kMaxImageSide || height > kMaxImageSide ||
        width * height > kMaxImagePixels) {
        why = "too large: " + std::to_string(width) + " x " +
              std::to_string(height) + " is over " +
              std::to_string(kMaxImageSide) + " pixels a side or " +
              std::to_string(kMaxImagePixels) + " pixels in all";
        return false;
    }
    return true;
}

uint32_t BigEndian32(const std::string& bytes, size_t at) {
    const auto b = [&](size_t k) { return static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + k])); };
    return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

// The size and channels from the header of the format's own reader, so
// that its reason for a refusal is kept (stb's general look-up tries every
// format and leaves only "unknown image type").
int FormatInfo(Format format, const stbi_uc* data, int length, int* width,
               int* height, int* comp) {
    stbi__context context;
    stbi__start_mem(&context, data, length);
    switch (format) {
        case Format::kPng: return stbi__png_info(&context, width, height, comp);
        case Format::kJpeg: return stbi__jpeg_info(&context, width, height, comp);
        case Format::kBmp: return stbi__bmp_info(&context, width, height, comp);
        default: return stbi__pnm_info(&context, width, height, comp);
    }
}

void AppendBytes(void* context, void* data, int size) {
    static_cast<std::string*>(context)->append(static_cast<const char*>(data),
                                               static_cast<size_t>(size));
}

}  // namespace

bool DecodePicture(const std::string& bytes, Picture& picture, std::string& why) {
    const char* name = nullptr;
    const Format format = Sniff(bytes, name);
    if (format == Format::kNone) {
        why = bytes.empty() ? "not an image: the file is empty"
                            : "not an image (not PNG, JPEG, BMP, PGM or PPM)";
        return false;
    }
    if (format == Format::kOther) {
        why = std::string("unsupported format: ") + name +
              " (run reads PNG, JPEG, BMP, PGM and PPM)";
        return false;
    }
    if (bytes.size() > static_cast<size_t>(INT32_MAX)) {
        why = "too large: the file is over 2 GiB";
        return false;
    }
    const auto* data = reinterpret_cast<const stbi_uc*>(bytes.data());
    const int length = static_cast<int>(bytes.size());
    // A PNG names its size in its first chunk: checked here before stb's
    // own limits, which would say less.
    if (format == Format::kPng && bytes.size() >= 24 &&
        std::memcmp(bytes.data() + 12, "IHDR", 4) == 0 &&
        !SizeFits(BigEndian32(bytes, 16), BigEndian32(bytes, 20), why)) {
        return false;
    }
    int width = 0, height = 0, comp = 0;
    if (FormatInfo(format, data, length, &width, &height, &comp) == 0) {
        why = Damage(name);
        return false;
    }
    if (!SizeFits(width, height, why)) return false;
    if (comp < 1 || comp > 4) {
        why = std::string("unsupported format: a ") + name + " of " +
              std::to_string(comp) + " channels";
        return false;
    }
    const int channels = comp == 2 ? 4 : comp;
    int w = 0, h = 0, got = 0;
    stbi_uc* pixels = stbi_load_from_memory(data, length, &w, &h, &got, channels);
    if (pixels == nullptr) {
        why = Damage(name);
        return false;
    }
    picture.width = w;
    picture.height = h;
    picture.channels = channels;
    picture.pixels.assign(pixels, pixels + static_cast<size_t>(w) * h * channels);
    stbi_image_free(pixels);
    return true;
}

Picture ReadPicture(const std::string& path) {
    const int64_t size = FileSize(path);
    if (size > kMaxFileBytes) {
        ThrowFailure(path, "too large: the file is over 1 GiB");
    }
    const std::string bytes = ReadWholeFile(path);
    Picture picture;
    std::string why;
    if (!DecodePicture(bytes, picture, why)) ThrowFailure(path, why);
    return picture;
}

std::string EncodePng(const Picture& picture) {
    std::string bytes;
    stbi_write_png_to_func(AppendBytes, &bytes, picture.width, picture.height,
                           picture.channels, picture.pixels.data(),
                           picture.width * picture.channels);
    return bytes;
}

}  // namespace tervix::tool
