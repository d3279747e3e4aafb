// The sample CPU back-end: a linear pixel classifier kept in the body of an
// ONXRT model file, on the shipped back-ends' data contract
// (tervix_vision.h). sample_backend.h documents the body format.
//
// The library makes at most one call into a back-end at a time; the lock
// below keeps the module safe for an application that loads it directly.
#include "sample_backend.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <rapidjson/document.h>

#include "params/json_numbers.h"
#include "tervix.h"
#include "tervix_vision.h"

namespace {

// The header takes the first 4096 bytes of the file: its JSON text has at most 4096 - 13 = 4083 of
// them, and the binary body starts at offset 4096.
constexpr size_t kHeaderSize = 4096;
constexpr size_t kTextOffset = 13;  // after the magic and the time stamp
// Four 4-byte items open the body: magic, version, channel count and class count. The weights
// start right after them.
constexpr size_t kBodyFixedSize = 16;
// The gray value of an RGB pixel, as every shipped back-end makes it.
constexpr float kGrayFromRed = 0.299f;
constexpr float kGrayFromGreen = 0.587f;
constexpr float kGrayFromBlue = 0.114f;

// One open model. ReadBody and ReadParameters fill it while Open still owns it alone; once it is
// in the table only error changes. Width, height, batch size and model type are merely reported to
// callers: inference takes images of other sizes too.
struct Model {
    std::string path;
    int32_t width = 0;
    int32_t height = 0;
    int32_t channels = 0;
    int32_t classes = 0;
    int32_t batch_size = 0;
    int32_t model_type = 0;
    std::string input_name = "data";
    float mean[SAMPLE_MAX_CHANNELS] = {};
    float scale[SAMPLE_MAX_CHANNELS] = {};
    // Row by row: the weight of class k for channel c is at k * channels + c, so with 3 channels
    // class 2 starts at index 6.
    std::vector<float> weights;  // classes x channels
    std::vector<float> bias;
    // Holds exactly one entry per class once the model is open; ReadParameters refuses any other
    // count.
    std::vector<std::string> labels;
    // Why the last call on this model failed. The next image that AcceptsImage takes clears it.
    std::string error;
};

// Guards the table, open_error and every model in the table. It is not recursive, so code that
// runs under it must not call an entry point that takes it again.
std::mutex module_lock;
// Owns the open models, each keyed by its own address.
std::map<TervixHandle, std::unique_ptr<Model>> models;
std::string open_error;  // why the last open failed

// Length of a text that may fill its whole field without a closing NUL: the result is then limit,
// and no byte past the field is read.
size_t BoundedLength(const char* text, size_t limit) {
    const void* nul = std::memchr(text, '\0', limit);
    return nul != nullptr ? static_cast<const char*>(nul) - text : limit;
}

// Reads little-endian whatever the host's byte order: 01 02 00 00 gives 513. Each byte is widened
// to 32 unsigned bits before its shift, so a high top byte cannot overflow a signed int.
uint32_t ReadU32(const unsigned char* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 |
           uint32_t{p[3]} << 24;
}

// The bits are copied, not read through a cast pointer, which would break the aliasing rules and
// could be misaligned. Bytes 00 00 80 3F give 1.0.
float ReadF32(const unsigned char* p) {
    const uint32_t bits = ReadU32(p);
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// Appends the whole file to bytes, so the caller passes an empty string. On a false result bytes
// may hold a part of the file.
bool ReadFile(const char* path, std::string& bytes) {
    std::FILE* file = std::fopen(path, "rb");
    if (file == nullptr) return false;
    char chunk[65536];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, file)) > 0) {
        bytes.append(chunk, n);
    }
    // fread returns 0 at the end of the file and on an error alike; only ferror tells them apart,
    // and it must be asked before the file is closed.
    const bool ok = std::ferror(file) == 0;
    std::fclose(file);
    return ok;
}

// A member that is missing or not an integer reads as 0; a value written as 3.0 is a double to
// RapidJSON and so counts as 0 too. The root must be an object.
int32_t IntMember(const rapidjson::Value& root, const char* key) {
    const auto it = root.FindMember(key);
    return it != root.MemberEnd() && it->value.IsInt() ? it->value.GetInt() : 0;
}

// Entry i of a numeric array member, or fallback.
float ArrayEntry(const rapidjson::Value& root, const char* key, unsigned i,
                 float fallback) {
    const auto it = root.FindMember(key);
    // The order matters: the value must be known to be an array before its size is asked, and the
    // index in range before the entry is touched.
    if (it == root.MemberEnd() || !it->value.IsArray() ||
        i >= it->value.Size() || !it->value[i].IsNumber()) {
        return fallback;
    }
    return static_cast<float>(it->value[i].GetDouble());
}

// The parameters the model needs from the header's text.
bool ReadParameters(const std::string& file, Model& model) {
    // Open has already checked that the file holds the full header, so the whole text area can be
    // read. ReadBody must have run too, since the channel and class counts are used below.
    const char* text = file.data() + kTextOffset;
    const size_t area = kHeaderSize - kTextOffset;
    std::string json(text, BoundedLength(text, area));
    // RapidJSON 1.1.0 overflows an int on exponents such as e-2147483640;
    // the library's own guard bounds them first, so that they read as 0.
    std::string bounded;
    if (tervix::json_numbers::BoundNumbers(json.data(),
                                           json.data() + json.size(), bounded)) {
        json.swap(bounded);
    }
    rapidjson::Document doc;
    doc.Parse(json.c_str());
    if (doc.HasParseError() || !doc.IsObject()) {
        model.error = "the parameters in the header are not a JSON object";
        return false;
    }
    model.width = IntMember(doc, "width");
    model.height = IntMember(doc, "height");
    model.batch_size = IntMember(doc, "batch_size");
    model.model_type = IntMember(doc, "model_type");
    // The body's count is 1, 3 or 4, so a missing "channel", read as 0, is refused here as well.
    if (IntMember(doc, "channel") != model.channels) {
        model.error = "the parameters give another channel count than the body";
        return false;
    }
    for (int32_t c = 0; c < model.channels; ++c) {
        const unsigned i = static_cast<unsigned>(c);
        // Without these arrays the mean is 0 and the scale 255, which maps pixel values 0 to 255
        // onto 0 to 1.
        model.mean[c] = ArrayEntry(doc, "mean_values", i, 0.0f);
        model.scale[c] = ArrayEntry(doc, "scale_values", i, 255.0f);
        // Input divides by the scale for each pixel, so a zero would give infinities or NaN in
        // every result. The negated form also turns away NaN.
        if (!(std::isfinite(model.scale[c]) && model.scale[c] != 0.0f &&
              std::isfinite(model.mean[c]))) {
            model.error = "a mean or scale value cannot normalise the input";
            return false;
        }
    }
    const auto names = doc.FindMember("input_name");
    if (names != doc.MemberEnd() && names->value.IsArray() &&
        !names->value.Empty() && names->value[0].IsString()) {
        model.input_name = names->value[0].GetString();
    }
    const auto labels = doc.FindMember("Label");
    if (labels != doc.MemberEnd() && labels->value.IsArray()) {
        for (const auto& label : labels->value.GetArray()) {
            // An entry that is no string still takes its place as an empty label; dropping it
            // would shift the later labels onto the wrong classes.
            model.labels.push_back(label.IsString() ? label.GetString() : "");
        }
    }
    // A missing or empty list is not an error: the labels become "class 0", "class 1" and so on. A
    // list that names some classes but not all is refused.
    if (model.labels.empty()) {
        for (int32_t k = 0; k < model.classes; ++k) {
            model.labels.push_back("class " + std::to_string(k));
        }
    } else if (model.labels.size() != static_cast<size_t>(model.classes)) {
        model.error = "the parameters name another number of labels than the "
                      "body has classes";
        return false;
    }
    return true;
}

// Fills the counts, weights and biases from the binary part. The counts are stored in the model
// only after they and the body's size have been checked.
bool ReadBody(const std::string& file, Model& model) {
    if (file.size() < kHeaderSize + kBodyFixedSize) {
        model.error = "the model body is too short for a LINC model";
        return false;
    }
    const auto* body =
        reinterpret_cast<const unsigned char*>(file.data() + kHeaderSize);
    const size_t body_size = file.size() - kHeaderSize;
    if (std::memcmp(body, SAMPLE_BODY_MAGIC, 4) != 0 ||
        ReadU32(body + 4) != SAMPLE_BODY_VERSION) {
        model.error = "the model body is no LINC model of version 1";
        return false;
    }
    const uint32_t channels = ReadU32(body + 8);
    const uint32_t classes = ReadU32(body + 12);
    // The range check comes before the size sum below, so that the sum works on bounded counts and
    // not on whatever the file holds.
    if ((channels != 1 && channels != 3 && channels != 4) || classes < 1 ||
        classes > SAMPLE_MAX_CLASSES) {
        model.error = "the model body has an unsupported channel or class count";
        return false;
    }
    // The size must match exactly, with no bytes left over; the read loops below rely on it and
    // check nothing themselves. With 3 channels and 2 classes it is 16 + 4 * (6 + 2) = 48 bytes.
    if (body_size != kBodyFixedSize + 4 * (classes * channels + classes)) {
        model.error = "the model body's size does not match its counts";
        return false;
    }
    model.channels = static_cast<int32_t>(channels);
    model.classes = static_cast<int32_t>(classes);
    const unsigned char* p = body + kBodyFixedSize;
    for (uint32_t i = 0; i < classes * channels; ++i, p += 4) {
        model.weights.push_back(ReadF32(p));
    }
    for (uint32_t k = 0; k < classes; ++k, p += 4) model.bias.push_back(ReadF32(p));
    return true;
}

// Opens the model; on failure the reason is in open_error. Holds the lock.
TervixHandle Open(const char* path, int32_t device) {
    // Each branch below tests what the next one needs: the file is read, then its length and magic
    // checked, then the body parsed, and the header's parameters last because they are compared
    // with the body's counts. A model that fails is freed on return.
    auto model = std::make_unique<Model>();
    std::string file;
    if (path == nullptr) {
        open_error = "no model path given";
    } else if (device != DEVICE_CPU) {
        open_error = "this back-end runs on the CPU only";
    } else if (!ReadFile(path, file)) {
        open_error = std::string("cannot read ") + path;
    } else if (file.size() < kHeaderSize ||
               std::memcmp(file.data(), "ONXRT", 5) != 0) {
        open_error = std::string(path) + " is no ONXRT model file";
    } else if (!ReadBody(file, *model) || !ReadParameters(file, *model)) {
        open_error = std::string(path) + ": " + model->error;
    } else {
        model->path = path;
        // The handle is the model's address, taken before the move empties the pointer. Moving the
        // unique_ptr does not move the model, so the address stays right, and it is never 0, the
        // value for failure.
        const TervixHandle handle = reinterpret_cast<uintptr_t>(model.get());
        models[handle] = std::move(model);
        open_error.clear();
        return handle;
    }
    return 0;
}

// The handle is looked up and not dereferenced, so an unknown one gives null. The pointer is good
// only while the caller holds the lock, as a close destroys the model.
Model* Find(TervixHandle handle) {
    const auto it = models.find(handle);
    return it == models.end() ? nullptr : it->second.get();
}

// Checks the image record and that the model can take it; on failure sets
// the model's error. Gray and colour images go into gray and RGB models; an
// RGBA model takes RGBA images only.
bool AcceptsImage(Model& model, const TervixImage* image) {
    if (image == nullptr || image->pixels == nullptr) {
        model.error = "no input image";
    } else if (image->channels != 1 && image->channels != 3 &&
               image->channels != 4) {
        model.error = "the image has " + std::to_string(image->channels) +
                      " channels; 1, 3 or 4 are taken";
    } else if (image->width <= 0 || image->height <= 0 ||
               static_cast<int64_t>(image->stride) <
                   static_cast<int64_t>(image->width) * image->channels) {
        // The product is taken in 64 bits because width times channels can pass the range of
        // int32_t. An RGB image 640 wide needs a stride of at least 1920; a larger one means
        // padded rows, a negative one is refused.
        model.error = "the image's size or stride is not valid";
    } else if (image->pixel_order != TERVIX_PIXELS_AS_STORED &&
               (image->pixel_order != TERVIX_PIXELS_BGR || image->channels == 1)) {
        model.error = "the image's pixel order is not valid for its channels";
    } else if (model.channels == 4 && image->channels != 4) {
        model.error = "the model takes RGBA images only";
    } else {
        // Drops the reason of an earlier failure, so that a later check in the same call can set
        // its own.
        model.error.clear();
        return true;
    }
    return false;
}

// The per-pixel arithmetic of the model.
class Classifier {
public:
    explicit Classifier(const Model& model) : model_(model) {}

    // Normalised input of one pixel, in the model's channels.
    void Input(const TervixImage& image, int32_t x, int32_t y,
               float* input) const {
        // Rows are stride bytes apart, pixels channels bytes apart. The products are formed in
        // size_t so that large images do not overflow 32 bits.
        const uint8_t* px = image.pixels +
                            static_cast<size_t>(y) * image.stride +
                            static_cast<size_t>(x) * image.channels;
        const float first = px[0];
        // A gray pixel is repeated into red, green and blue, which lets an RGB model take it
        // unchanged.
        float rgba[4] = {first, first, first, 255.0f};
        if (image.channels >= 3) {
            const bool bgr = image.pixel_order == TERVIX_PIXELS_BGR;
            rgba[0] = px[bgr ? 2 : 0];
            rgba[1] = px[1];
            rgba[2] = px[bgr ? 0 : 2];
            if (image.channels == 4) rgba[3] = px[3];
        }
        // The channels are in RGB order by now, so the weights fit BGR images too: bytes 10, 20,
        // 30 in BGR become 30, 20, 10 and give 8.97 + 11.74 + 1.14 = 21.85.
        if (model_.channels == 1 && image.channels >= 3) {
            rgba[0] = kGrayFromRed * rgba[0] + kGrayFromGreen * rgba[1] +
                      kGrayFromBlue * rgba[2];
        }
        // Only the model's channels are used, so the alpha of an RGBA image is dropped for an RGB
        // model.
        for (int32_t c = 0; c < model_.channels; ++c) {
            input[c] = (rgba[c] - model_.mean[c]) / model_.scale[c];
        }
    }

    // Class probabilities for an input; returns the winning class.
    int32_t Probabilities(const float* input, float* probs) const {
        // probs must have room for one float per class. It holds the raw logits first and is
        // turned into probabilities in place.
        int32_t best = 0;
        float top = -INFINITY;
        for (int32_t k = 0; k < model_.classes; ++k) {
            float logit = model_.bias[k];
            for (int32_t c = 0; c < model_.channels; ++c) {
                logit += model_.weights[k * model_.channels + c] * input[c];
            }
            probs[k] = logit;
            // The comparison is strict, so of equal logits the lowest class index wins.
            if (logit > top) {
                top = logit;
                best = k;
            }
        }
        float sum = 0.0f;
        for (int32_t k = 0; k < model_.classes; ++k) {
            // Softmax with the largest logit subtracted first, which leaves the result the same
            // but keeps exp from overflowing a float at logits near 100. Logits 2 and 0 become 1
            // and 0.135, then 0.881 and 0.119 after the division by their sum.
            probs[k] = std::exp(probs[k] - top);
            sum += probs[k];
        }
        for (int32_t k = 0; k < model_.classes; ++k) probs[k] /= sum;
        return best;
    }

    // Winning class and its probability for every pixel, row by row.
    void Segment(const TervixImage& image, std::vector<uint8_t>& classes,
                 std::vector<float>& probability) const {
        const size_t count = static_cast<size_t>(image.width) * image.height;
        classes.resize(count);
        probability.resize(count);
        std::vector<float> probs(model_.classes);
        float input[SAMPLE_MAX_CHANNELS];
        size_t i = 0;
        for (int32_t y = 0; y < image.height; ++y) {
            for (int32_t x = 0; x < image.width; ++x, ++i) {
                Input(image, x, y, input);
                const int32_t best = Probabilities(input, probs.data());
                // The index is kept in one byte, the mask's format, so SAMPLE_MAX_CLASSES must not
                // go above 256.
                classes[i] = static_cast<uint8_t>(best);
                probability[i] = probs[best];
            }
        }
    }

private:
    const Model& model_;
};

// Boxes around the pixels each class wins, best share first; those whose
// share reaches min_score. One box per class leaves the non-maximum
// suppression of the contract nothing to remove.
int32_t Detect(const Model& model, const TervixImage& image, TervixBox* boxes,
               int32_t capacity, float min_score) {
    std::vector<uint8_t> classes;
    std::vector<float> probability;
    Classifier(model).Segment(image, classes, probability);

    std::vector<TervixBox> found(model.classes);
    std::vector<size_t> pixels(model.classes, 0);
    for (int32_t k = 0; k < model.classes; ++k) {
        // Each box starts inside out, with left and top at the image's far edges and right and
        // bottom at 0, so that the first pixel of the class sets all four sides.
        found[k] = TervixBox{k, 0.0f, image.width, image.height, 0, 0};
    }
    size_t i = 0;
    for (int32_t y = 0; y < image.height; ++y) {
        for (int32_t x = 0; x < image.width; ++x, ++i) {
            TervixBox& box = found[classes[i]];
            ++pixels[classes[i]];
            box.left = std::min(box.left, x);
            box.top = std::min(box.top, y);
            // Right and bottom lie one past the last pixel: a class that wins only the pixel at 5,
            // 2 gets the box 5, 2, 6, 3.
            box.right = std::max(box.right, x + 1);
            box.bottom = std::max(box.bottom, y + 1);
        }
    }
    const float total = static_cast<float>(classes.size());
    std::vector<TervixBox> kept;
    for (int32_t k = 0; k < model.classes; ++k) {
        // The score is the share of the image's pixels the class wins, not a probability: 25
        // pixels of 100 give 0.25.
        found[k].score = static_cast<float>(pixels[k]) / total;
        // The pixel count is tested as well because a threshold of 0 would otherwise let through
        // the inside-out box of a class that wins nothing.
        if (pixels[k] > 0 && found[k].score >= min_score) kept.push_back(found[k]);
    }
    // Stable, so classes with equal shares stay in index order and the result is repeatable.
    std::stable_sort(kept.begin(), kept.end(),
                     [](const TervixBox& a, const TervixBox& b) {
                         return a.score > b.score;
                     });
    // The cut comes after the sort, so a small capacity loses the lowest shares. The count
    // returned is that of the boxes written, not of those found.
    const size_t n = std::min(kept.size(), static_cast<size_t>(std::max(capacity, 0)));
    std::copy(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(n), boxes);
    return static_cast<int32_t>(n);
}

// Cuts the text to size - 1 bytes and always ends it with a NUL. size must be at least 1, or the
// subtraction would wrap.
void CopyText(const std::string& text, char* out, size_t size) {
    const size_t n = std::min(text.size(), size - 1);
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
}

// Runs a call on an open model under the lock; exceptions end as failure.
template <typename Call>
uint8_t WithModel(TervixHandle handle, Call call) {
    try {
        // The lock is held until the call returns, so a close on another thread cannot destroy the
        // model halfway. It is taken inside the try because locking may throw, and no exception
        // may leave a C entry point.
        std::lock_guard<std::mutex> guard(module_lock);
        Model* model = Find(handle);
        return model != nullptr && call(*model) ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

// An inference call: the image is checked first.
template <typename Call>
uint8_t WithImage(TervixHandle handle, const void* input, Call call) {
    return WithModel(handle, [&](Model& model) {
        const auto* image = static_cast<const TervixImage*>(input);
        // The call runs only on an image that has passed, so it can rely on non-null pixels,
        // positive sizes and a sufficient stride.
        return AcceptsImage(model, image) && call(model, *image);
    });
}

// Returns false so that a call can record its reason and end in one statement; WithModel turns
// that into 0.
bool Fail(Model& model, const char* reason) {
    model.error = reason;
    return false;
}

// The calls behind more than one entry point. Entry points never call each
// other by name: on Linux such a call could bind to the library's export of
// the same name.
uint8_t RunDetection(TervixHandle handle, void* input, void* output,
                     int32_t capacity, void* found, float min_score) {
    return WithImage(handle, input, [&](Model& model, const TervixImage& image) {
        // A null output is accepted with a capacity of 0, as nothing is written to it then; the
        // count comes out as 0.
        if (found == nullptr || capacity < 0 ||
            (capacity > 0 && output == nullptr)) {
            return Fail(model, "no boxes or count given, or a negative capacity");
        }
        *static_cast<int32_t*>(found) =
            Detect(model, image, static_cast<TervixBox*>(output), capacity,
                   min_score);
        return true;
    });
}

// The mask takes width * height bytes and the probabilities as many floats, both without row
// padding even when the image has some. The probabilities are optional.
uint8_t RunSegmentation(TervixHandle handle, void* input, void* mask,
                        void* probability) {
    return WithImage(handle, input, [&](Model& model, const TervixImage& image) {
        if (mask == nullptr) return Fail(model, "no mask given");
        std::vector<uint8_t> classes;
        std::vector<float> probs;
        Classifier(model).Segment(image, classes, probs);
        std::copy(classes.begin(), classes.end(), static_cast<uint8_t*>(mask));
        if (probability != nullptr) {
            std::copy(probs.begin(), probs.end(),
                      static_cast<float*>(probability));
        }
        return true;
    });
}

}  // namespace

extern "C" {

void Tervix_InitGlobalLog(void) {}

void Tervix_UnInitGlobalLog(void) {}

uint8_t Tervix_GetDeviceInfo(void* info) {
    if (info == nullptr) return 0;
    CopyText("CPU, sample linear classifier back-end",
             static_cast<char*>(info), TERVIX_DEVICE_INFO_SIZE);
    return 1;
}

// The two unnamed values are ignored. After a result of 0 the reason can be had from
// Tervix_GetErrorString with handle 0.
TervixHandle Tervix_Init(const char* model_path, int32_t /*value1*/,
                         int32_t device, int32_t /*value2*/) {
    try {
        std::lock_guard<std::mutex> guard(module_lock);
        return Open(model_path, device);
    } catch (...) {
        return 0;
    }
}

uint8_t Tervix_InitV2(const InitV2Param* param, TervixHandle* handle,
                      char* message) {
    try {
        std::lock_guard<std::mutex> guard(module_lock);
        if (param == nullptr || handle == nullptr) {
            open_error = "no parameter block or handle given";
        } else {
            // The path is a fixed-size field that may be full to its last byte with no NUL, so its
            // length is bounded before it is copied into a terminated string.
            const std::string path(param->model_path,
                                   BoundedLength(param->model_path,
                                                 sizeof param->model_path));
            *handle = Open(path.c_str(), param->device);
            if (*handle != 0) return 1;
        }
        // Reached with open_error set, either just above or by Open. The buffer must hold
        // TERVIX_MESSAGE_SIZE bytes; it is not touched on success.
        if (message != nullptr) {
            CopyText(open_error, message, TERVIX_MESSAGE_SIZE);
        }
    } catch (...) {
    }
    return 0;
}

uint8_t Tervix_GetInputInfo(TervixHandle handle, void* width, void* height,
                            void* channels, void* batch_size, void* name) {
    return WithModel(handle, [&](Model& model) {
        // Each output is optional: a null pointer just skips that value.
        if (width) *static_cast<int32_t*>(width) = model.width;
        if (height) *static_cast<int32_t*>(height) = model.height;
        if (channels) *static_cast<int32_t*>(channels) = model.channels;
        if (batch_size) *static_cast<int32_t*>(batch_size) = model.batch_size;
        if (name) CopyText(model.input_name, static_cast<char*>(name),
                           TERVIX_NAME_SIZE);
        return true;
    });
}

uint8_t Tervix_GetModelType(TervixHandle handle) {
    uint8_t type = 0;
    WithModel(handle, [&](Model& model) {
        // Shifted by one so that the header's type 0 is reported as 1 and differs from the 0 an
        // unknown handle gives.
        type = static_cast<uint8_t>(model.model_type + 1);
        return true;
    });
    return type;
}

// A copy for the calling thread: the model's own text changes under the
// next failure on any thread and goes at its close.
const char* Tervix_GetErrorString(TervixHandle handle) {
    try {
        // A fixed buffer: a thread-local with a destructor in a loaded
        // module crashes LeakSanitizer's scan of the threads at exit.
        thread_local char copy[4096];
        // The text is copied under the lock. The returned pointer stays the same for a thread, so
        // its next call here overwrites the text.
        std::lock_guard<std::mutex> guard(module_lock);
        const Model* model = Find(handle);
        // A handle that is not in the table, 0 included, gets the reason of the last failed open.
        const std::string& text = model != nullptr ? model->error : open_error;
        const size_t n = std::min(text.size(), sizeof copy - 1);
        text.copy(copy, n);
        copy[n] = '\0';
        return copy;
    } catch (...) {
        return "";
    }
}

uint8_t Tervix_Cls_Infer(TervixHandle handle, void* input, void* output,
                         void* scores) {
    return WithImage(handle, input, [&](Model& model, const TervixImage& image) {
        if (output == nullptr) return Fail(model, "no result given");
        Classifier classifier(model);
        // The normalised pixels are averaged and the average is classified once; this is not a
        // vote among the pixels. As the logits are linear in the input, the result equals
        // averaging the logits of all pixels.
        float mean[SAMPLE_MAX_CHANNELS] = {};
        float pixel[SAMPLE_MAX_CHANNELS];
        for (int32_t y = 0; y < image.height; ++y) {
            for (int32_t x = 0; x < image.width; ++x) {
                classifier.Input(image, x, y, pixel);
                for (int32_t c = 0; c < model.channels; ++c) mean[c] += pixel[c];
            }
        }
        // Cannot be 0, since AcceptsImage refuses images without width or height.
        const float count = static_cast<float>(image.width) * image.height;
        for (int32_t c = 0; c < model.channels; ++c) mean[c] /= count;
        std::vector<float> probs(model.classes);
        const int32_t best = classifier.Probabilities(mean, probs.data());
        auto* result = static_cast<TervixClass*>(output);
        result->index = best;
        result->score = probs[best];
        // The full list is optional and needs room for one float per class.
        if (scores != nullptr) {
            std::copy(probs.begin(), probs.end(), static_cast<float*>(scores));
        }
        return true;
    });
}

uint8_t Tervix_Det_Infer(TervixHandle handle, void* input, void* output,
                         int32_t capacity, void* found) {
    return RunDetection(handle, input, output, capacity, found,
                        TERVIX_DET_SCORE_THRESHOLD);
}

uint8_t Tervix_Det_InferV2(TervixHandle handle, void* input, void* output,
                           int32_t capacity, void* found, float score_threshold,
                           float /*nms_threshold*/) {
    // The threshold is compared with a class's share of the pixels, and a share equal to it is
    // kept.
    return RunDetection(handle, input, output, capacity, found, score_threshold);
}

uint8_t Tervix_Seg_Infer(TervixHandle handle, void* input, void* mask) {
    return RunSegmentation(handle, input, mask, nullptr);
}

uint8_t Tervix_Seg_InferV2(TervixHandle handle, void* input, void* mask,
                           void* probability) {
    return RunSegmentation(handle, input, mask, probability);
}

uint8_t Tervix_Seg_InferV3(TervixHandle handle, void* input, void* counts) {
    return WithImage(handle, input, [&](Model& model, const TervixImage& image) {
        if (counts == nullptr) return Fail(model, "no counts given");
        std::vector<uint8_t> classes;
        std::vector<float> probs;
        Classifier(model).Segment(image, classes, probs);
        auto* out = static_cast<int32_t*>(counts);
        // Cleared first, so counts do not add up over calls. The entries, one per class, sum to
        // width * height.
        std::fill(out, out + model.classes, 0);
        for (uint8_t k : classes) ++out[k];
        return true;
    });
}

void Tervix_Close(TervixHandle handle) {
    try {
        std::lock_guard<std::mutex> guard(module_lock);
        // Waits for a running call to finish. Erasing a handle that is not in the table does
        // nothing, so 0 or a second close is harmless.
        models.erase(handle);
    } catch (...) {
    }
}

uint8_t Tervix_GetLabelName(TervixHandle handle, void* name, int32_t index) {
    return WithModel(handle, [&](Model& model) {
        if (name == nullptr || index < 0 || index >= model.classes) {
            return Fail(model, "no name buffer, or no class of that index");
        }
        // The index is within labels because an open model has as many labels as classes. Longer
        // labels are cut to fit TERVIX_LABEL_SIZE.
        CopyText(model.labels[index], static_cast<char*>(name),
                 TERVIX_LABEL_SIZE);
        return true;
    });
}

int32_t Tervix_GetClassNum(TervixHandle handle) {
    // Stays 0 for an unknown handle; an open model has at least one class.
    int32_t classes = 0;
    WithModel(handle, [&](Model& model) {
        classes = model.classes;
        return true;
    });
    return classes;
}

}  // extern "C"
