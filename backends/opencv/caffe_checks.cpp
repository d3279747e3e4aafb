/*
 * Compares a Caffe network's text description with its binary weights and throws
 * std::runtime_error at the first contradiction. CheckCaffeNetwork builds a NetworkCheck, whose
 * constructor parses both parts and enters the declared input shapes in a table keyed by blob
 * name. Run then takes the layers one after another: each looks up the shapes of its bottoms, is
 * checked against the weights stored under its name, and records the shape of its tops for the
 * layers after it. An empty shape, or one with a zero in it, means unknown; checks that depend on
 * it are passed over, not failed.
 */
#include "caffe_checks.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <vector>

#include "network_inputs.h"
#include "prototxt.h"
#include "protobuf_wire.h"

namespace tervix::backend::opencv {
namespace {

using Shape = std::vector<int64_t>;

// The noreturn attribute lets a function such as Number end in a refusal without returning a
// value.
[[noreturn]] void Refuse(const std::string& what) { throw std::runtime_error(what); }

std::string LayerName(const std::string& name) { return "layer '" + name + "'"; }

// The layer types of Caffe networks that OpenCV 4.6 runs, by the names of
// the text form; the binary form's older enumeration (CONVOLUTION,
// INNER_PRODUCT) is compared without case and underscores.
const std::set<std::string>& KnownTypes() {
    static const std::set<std::string> types = {
        "Input", "Convolution", "Deconvolution", "InnerProduct", "Pooling",
        "ReLU", "ReLU6", "PReLU", "ELU", "Sigmoid", "TanH", "BNLL", "AbsVal",
        "Power", "Exp", "Dropout", "BatchNorm", "Scale", "Bias", "LRN", "MVN",
        "Softmax", "Split", "Slice", "Concat", "Eltwise", "Flatten", "Reshape",
        "Permute", "Crop", "Normalize", "PriorBox", "DetectionOutput",
        "Interp", "Resize", "ShuffleChannel", "Padding", "Proposal",
        "ROIPooling", "PSROIPooling", "Silence"};
    return types;
}

// Makes both spellings of a type comparable: "INNER_PRODUCT" and "InnerProduct" both become
// "innerproduct". The cast to unsigned char is needed because tolower is undefined for negative
// char values.
std::string Folded(const std::string& type) {
    std::string out;
    for (const char c : type) {
        if (c != '_') out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

// ---- The caffemodel: a binary NetParameter, read as far as its blobs.

struct CaffemodelTexts {
    static constexpr const char* kName = "the caffemodel";
    static constexpr const char* kUnknownType = "an unknown field kind";
};
using Wire = ProtobufWire<CaffemodelTexts>;

// ReadBlob returns one only if the number of stored values equals the product of the shape, so
// later checks may use the shape alone.
struct Blob {
    Shape shape;        // as OpenCV takes it: the old four counts, else the shape
    uint64_t values = 0;  // the float values, or raw values of their type's size
    bool has_values = false;
};

// The type stays empty if the file gives none or gives a number that is not in the list; the
// comparison of types is then left out.
struct BinaryLayer {
    std::string type;
    std::vector<Blob> blobs;
};

// BlobProto: num (1), channels (2), height (3), width (4), data (5),
// shape (7) { dim (1) }, double_data (8), raw_data_type (10), raw_data (12).
Blob ReadBlob(Wire wire, const std::string& layer, size_t index) {
    const std::string where = "blob " + std::to_string(index) + " of " + LayerName(layer);
    Blob blob;
    // Counts the file leaves out stay 0 and are refused below. A blob with only num and channels
    // ends as "has a dimension of 0".
    Shape legacy(4, 0);
    bool has_legacy = false, has_shape = false, has_raw = false;
    // raw_data_type: DOUBLE (0, the default), FLOAT (1), FLOAT16 (2), ...
    uint64_t floats = 0, doubles = 0, raw_bytes = 0, raw_type = 0;
    Shape dims;
    uint32_t field, type;
    while (wire.Next(field, type)) {
        if (field >= 1 && field <= 4 && type == 0) {
            has_legacy = true;
            // Protobuf writes a negative int32 as a 64-bit varint; the cast brings the sign back,
            // so -1 is reported as -1.
            legacy[field - 1] = static_cast<int32_t>(wire.Varint());
        } else if (field == 5 && type == 2) {
            // Packed floats arrive as one byte string, unpacked ones singly in the next branch.
            // Both add to the same total, so a blob split into several pieces is counted whole.
            const Wire data = wire.Bytes();
            if (data.Size() % 4 != 0) Refuse(where + " holds a partial float value");
            floats += data.Size() / 4;
        } else if (field == 5 && type == 5) {
            wire.Skip(type);
            ++floats;
        } else if (field == 8 && type == 2) {
            doubles += wire.Bytes().Size() / 8;
        } else if (field == 7 && type == 2) {
            has_shape = true;
            Wire shape = wire.Bytes();
            // The outer loop's field and type are reused here, which works because the outer Next
            // sets them again before they are next read.
            while (shape.Next(field, type)) {
                if (field == 1) {
                    shape.Integers(type, dims);
                } else {
                    shape.Skip(type);
                }
            }
        } else if (field == 10 && type == 0) {
            raw_type = wire.Varint();
        } else if (field == 12 && type == 2) {
            has_raw = true;
            // Assigned and not added: this field is not repeated, and in protobuf the last
            // occurrence of such a field wins.
            raw_bytes = wire.Bytes().Size();
        } else {
            wire.Skip(type);
        }
    }
    // The old four counts win where both forms are present. With neither, the blob is taken as a
    // single value.
    if (has_legacy) {
        blob.shape = legacy;
    } else if (has_shape) {
        blob.shape = dims;
    } else {
        blob.shape = {1};
    }
    // A shape message without any dim reaches this point as an empty list and is refused as having
    // 0 dimensions.
    if (blob.shape.empty() || blob.shape.size() > 8) {
        Refuse(where + " has " + std::to_string(blob.shape.size()) + " dimensions");
    }
    uint64_t count = 1;
    for (const int64_t d : blob.shape) {
        // Both limits are tested at every step, so the product cannot overflow: two factors below
        // 2^31 stay below 2^62. For 65536 x 65536 the count reaches 2^32 at the second dimension
        // and is refused there.
        if (d <= 0 || d > INT32_MAX) {
            Refuse(where + " has a dimension of " + std::to_string(d));
        }
        count *= static_cast<uint64_t>(d);
        if (count > INT32_MAX) Refuse(where + " is larger than 2^31 values");
    }
    // Float data takes precedence over raw data, and doubles matter only when neither is present.
    // Raw bytes are divided by the value size of their kind: 10 bytes of kind 2 are 5 values,
    // while 10 bytes of kind 1 are refused as partial.
    if (floats > 0) {
        blob.values = floats;
    } else if (has_raw && (raw_type == 1 || raw_type == 2)) {
        blob.values = raw_bytes / (raw_type == 1 ? 4 : 2);
        if (raw_bytes % (raw_type == 1 ? 4 : 2) != 0) {
            Refuse(where + " holds a partial raw value");
        }
    } else if (has_raw) {
        Refuse(where + " holds raw values of kind " + std::to_string(raw_type) +
               ", which OpenCV does not read");
    } else if (doubles > 0) {
        Refuse(where + " holds double values, which OpenCV does not read");
    } else {
        Refuse(where + " holds no values");
    }
    blob.has_values = true;
    // A shape of 64 x 3 x 7 x 7 needs exactly 9408 values; one more or fewer is refused.
    if (blob.values != count) {
        std::string shape;
        for (const int64_t d : blob.shape) shape += (shape.empty() ? "" : " x ") + std::to_string(d);
        Refuse(where + " holds " + std::to_string(blob.values) +
               " values for its shape " + shape + " (" + std::to_string(count) + ")");
    }
    return blob;
}

// The layers of a binary NetParameter by name: layer (100) of
// LayerParameter { name (1), type (2), blobs (7) } and the older layers
// (2) of V1LayerParameter { name (4), type (5, a number), blobs (6) }.
// OpenCV takes the first layer of a name that has blobs.
std::map<std::string, BinaryLayer> ReadCaffemodel(const char* data, size_t size) {
    // Translates the numbers of the older layer form into the text form's names, so that both
    // forms are compared with the prototxt in the same way.
    static const std::map<uint64_t, std::string> v1_types = {
        {4, "Convolution"}, {39, "Deconvolution"}, {14, "InnerProduct"},
        {17, "Pooling"}, {18, "ReLU"}, {19, "Sigmoid"}, {20, "Softmax"},
        {23, "TanH"}, {6, "Dropout"}, {15, "LRN"}, {3, "Concat"},
        {25, "Eltwise"}, {8, "Flatten"}, {22, "Split"}, {33, "Slice"},
        {26, "Power"}, {35, "AbsVal"}, {2, "BNLL"}, {34, "MVN"}};
    std::map<std::string, BinaryLayer> layers;
    Wire net(reinterpret_cast<const uint8_t*>(data), size);
    uint32_t field, type;
    while (net.Next(field, type)) {
        const bool v2 = field == 100 && type == 2;
        const bool v1 = field == 2 && type == 2;
        if (!v2 && !v1) {
            net.Skip(type);
            continue;
        }
        Wire layer = net.Bytes();
        std::string name;
        BinaryLayer read;
        // Blobs are gathered first and read after the loop, because the layer's name may follow
        // them in the message and ReadBlob needs it for its errors.
        std::vector<Wire> blobs;
        while (layer.Next(field, type)) {
            if (field == (v2 ? 1u : 4u) && type == 2) {
                name = layer.Text();
            } else if (v2 && field == 2 && type == 2) {
                read.type = layer.Text();
            } else if (v1 && field == 5 && type == 0) {
                const uint64_t number = layer.Varint();
                const auto known = v1_types.find(number);
                // A kind this list lacks is not compared.
                if (known != v1_types.end()) read.type = known->second;
            } else if (field == (v2 ? 7u : 6u) && type == 2) {
                blobs.push_back(layer.Bytes());
            } else {
                layer.Skip(type);
            }
        }
        // Layers without blobs are not kept, so their type is not compared with the prototxt
        // either. Later layers of a name already kept are dropped before their blobs are read, so
        // errors inside those go unreported.
        if (blobs.empty() || layers.count(name) != 0) continue;
        for (size_t i = 0; i < blobs.size(); ++i) {
            read.blobs.push_back(ReadBlob(blobs[i], name, i));
        }
        layers.emplace(name, std::move(read));
    }
    return layers;
}

// ---- The prototxt's layers, with the shapes they make where known.

int64_t Number(const TextNode& node, const std::string& layer) {
    // Base 0 also accepts hexadecimal and octal: "0x10" is 16 and "010" is 8. For "3.5" the
    // conversion stops after the 3, `used` falls short of the length, and the value is refused.
    // Text without digits and numbers out of range throw, and end in the same refusal.
    try {
        size_t used = 0;
        const long long value = std::stoll(node.value, &used, 0);
        if (used == node.value.size()) return value;
    } catch (const std::exception&) {
    }
    Refuse(LayerName(layer) + " gives " + node.name + " '" + node.value +
           "', which is no whole number");
}

// A count field that must be at least `least` where given (0 divides, a
// negative count is none); `fallback` when the field is missing.
std::vector<int64_t> Counts(const TextNode* param, const std::string& key,
                            const std::string& layer, int64_t least,
                            int64_t fallback) {
    // A null param stands for a missing parameter message and gives the fallback.
    std::vector<int64_t> values;
    if (param != nullptr) {
        for (const TextNode* node : param->All(key)) {
            const int64_t v = Number(*node, layer);
            // The upper limit of 2^24 keeps later arithmetic within 64 bits; a dilation times a
            // kernel, for instance, stays within 2^48.
            if (v < least || v > (int64_t{1} << 24)) {
                Refuse(LayerName(layer) + " has " + key + " " + std::to_string(v));
            }
            values.push_back(v);
        }
    }
    // A negative fallback means there is no default: the list stays empty, and callers can tell a
    // missing field from a given one.
    if (values.empty() && fallback >= 0) values.push_back(fallback);
    return values;
}

int64_t Count(const TextNode* param, const std::string& key,
              const std::string& layer, int64_t least, int64_t fallback) {
    // Only the first value is used, but Counts has range-checked any others as well.
    const auto values = Counts(param, key, layer, least, fallback);
    return values.empty() ? fallback : values[0];
}

// One of the two spatial values of a convolution or pooling: key_h / key_w
// where given, else the repeated key (one value for both, or one each).
int64_t Spatial(const TextNode* param, const std::string& key, int axis,
                const std::string& layer, int64_t least, int64_t fallback) {
    // Axis 0 is the height and axis 1 the width. The fallback of -1 marks a missing field, since 0
    // is a valid padding.
    const int64_t one = Count(param, key + (axis == 0 ? "_h" : "_w"), layer, least, -1);
    if (one >= 0) return one;
    const auto values = Counts(param, key, layer, least, fallback);
    if (values.empty()) return fallback;
    // A single value serves both axes: one kernel_size of 3 gives 3 and 3, while 3 followed by 5
    // gives height 3 and width 5.
    return values[std::min<size_t>(static_cast<size_t>(axis), values.size() - 1)];
}

std::string ShapeText(const Shape& shape) {
    std::string text;
    for (const int64_t d : shape) text += (text.empty() ? "" : " x ") + std::to_string(d);
    return text;
}

// An empty range gives 1, so callers that need a real input size ask Known first.
uint64_t Elements(const Shape& shape, size_t from = 0) {
    uint64_t n = 1;
    for (size_t i = from; i < shape.size(); ++i) n *= static_cast<uint64_t>(shape[i]);
    return n;
}

// A single dimension of 0, such as the height and width Pooling leaves open, makes the whole shape
// unknown.
bool Known(const Shape& shape) {
    return !shape.empty() &&
           std::all_of(shape.begin(), shape.end(), [](int64_t d) { return d > 0; });
}

// Holds both parsed halves of the network and the shapes found so far. The layers are walked once,
// so a layer sees only shapes recorded before its turn.
class NetworkCheck {
public:
    NetworkCheck(const std::string& prototxt, const char* weights, size_t size)
        : root_(ParsePrototxt(prototxt)), binary_(ReadCaffemodel(weights, size)) {
        // Members are initialised in the order of their declaration, so an error in the prototxt
        // is reported before one in the caffemodel.
        for (const DeclaredInput& input : CaffeInputs(prototxt)) {
            shapes_[input.name] = input.shape;
        }
    }

    void Run() {
        // Entries under the newer key are all visited before those under the older one.
        for (const char* key : {"layer", "layers"}) {
            for (const TextNode* layer : root_.All(key)) Layer(*layer);
        }
    }

private:
    void Layer(const TextNode& node) {
        const TextNode* name_node = node.First("name");
        const std::string name = name_node != nullptr ? name_node->value : "";
        const TextNode* type_node = node.First("type");
        if (type_node == nullptr) Refuse(LayerName(name) + " has no type");
        std::string type = type_node->value;
        // Replaces the file's spelling with the listed one, CONVOLUTION with Convolution for
        // instance, because the branches below compare exact names. The refusal still quotes the
        // spelling in the file.
        for (const std::string& known : KnownTypes()) {
            if (Folded(known) == Folded(type)) type = known;
        }
        if (KnownTypes().count(type) == 0) {
            Refuse(LayerName(name) + " has the type '" + type_node->value +
                   "', which the CPU engine does not run");
        }
        const auto found = binary_.find(name);
        const BinaryLayer* weights = found != binary_.end() ? &found->second : nullptr;
        // Layers absent from the caffemodel, or kept without a type, have nothing to compare.
        if (weights != nullptr && !weights->type.empty() &&
            Folded(weights->type) != Folded(type)) {
            Refuse(LayerName(name) + " is a " + type + " in the prototxt and a " +
                   weights->type + " in the caffemodel");
        }
        // An unknown bottom still takes a place as an empty shape, so positions and the number of
        // inputs stay right for Concat and PerChannel.
        std::vector<Shape> in;
        for (const TextNode* bottom : node.All("bottom")) {
            const auto shape = shapes_.find(bottom->value);
            in.push_back(shape != shapes_.end() ? shape->second : Shape());
        }
        const Shape first = in.empty() ? Shape() : in[0];
        Shape out;
        if (type == "Convolution" || type == "Deconvolution") {
            out = Convolution(node, name, type == "Deconvolution", first, weights);
        } else if (type == "InnerProduct") {
            out = InnerProduct(node, name, first, weights);
        } else if (type == "Pooling") {
            out = Pooling(node, name, first);
        } else if (type == "BatchNorm" || type == "Scale" || type == "Bias" ||
                   type == "PReLU") {
            // Scale and Bias may act on other axes than the channels.
            const TextNode* param = node.First(type == "Scale" ? "scale_param" : "bias_param");
            const bool other_axes = (type == "Scale" || type == "Bias") && param != nullptr &&
                                    (param->First("axis") != nullptr ||
                                     param->First("num_axes") != nullptr);
            // The mere presence of axis or num_axes turns off the comparison, even where it spells
            // out the default. The output shape is still passed on, since these layers keep their
            // input's shape.
            if (!other_axes) PerChannel(name, type, first, in.size(), weights);
            out = first;
        } else if (type == "LRN") {
            const TextNode* param = node.First("lrn_param");
            // Called only for its range check: a local_size of 0 is refused, and the value itself
            // is not used.
            Count(param, "local_size", name, 1, 5);
            out = first;
        } else if (type == "ReLU" || type == "ReLU6" || type == "ELU" ||
                   type == "Sigmoid" || type == "TanH" || type == "BNLL" ||
                   type == "AbsVal" || type == "Power" || type == "Exp" ||
                   type == "Dropout" || type == "MVN" || type == "Softmax" ||
                   type == "Split" || type == "Eltwise") {
            // These layers hand on their first input's shape; any blobs stored for them are not
            // compared with it.
            out = first;
        } else if (type == "Concat") {
            out = Concat(node, name, in);
        } else if (type == "Flatten" && Known(first) && first.size() >= 2) {
            // An input of 2 x 3 x 4 x 5 becomes 2 x 60.
            out = {first[0], static_cast<int64_t>(Elements(first, 1))};
        }
        // For a layer working in place, whose top has its bottom's name, this replaces the entry,
        // so following layers see the output's shape.
        for (const TextNode* top : node.All("top")) shapes_[top->value] = out;
    }

    // Null stands both for a layer without weights and for an index past its blobs. Blob 0 holds
    // the weights and blob 1 the biases.
    const Blob* BlobOf(const BinaryLayer* weights, size_t i) {
        return weights != nullptr && i < weights->blobs.size() ? &weights->blobs[i] : nullptr;
    }

    Shape Convolution(const TextNode& node, const std::string& name, bool deconv,
                      const Shape& in, const BinaryLayer* weights) {
        const TextNode* param = node.First("convolution_param");
        if (param == nullptr) Refuse(LayerName(name) + " has no convolution_param");
        if (param->First("num_output") == nullptr) {
            Refuse(LayerName(name) + " has no num_output");
        }
        const int64_t outputs = Count(param, "num_output", name, 1, 0);
        const int64_t group = Count(param, "group", name, 1, 1);
        // Also makes the division by group in the expected weight shape exact.
        if (outputs % group != 0) {
            Refuse(LayerName(name) + " has num_output " + std::to_string(outputs) +
                   " in " + std::to_string(group) + " groups");
        }
        int64_t kernel[2], stride[2], pad[2], dilation[2];
        for (int a = 0; a < 2; ++a) {
            // This looks for kernel_h and kernel_w first; the repeated kernel_size is consulted
            // only when they are missing.
            kernel[a] = Spatial(param, "kernel", a, name, 1, -1);
            if (kernel[a] < 0) kernel[a] = Spatial(param, "kernel_size", a, name, 1, -1);
            if (kernel[a] < 0) Refuse(LayerName(name) + " has no kernel size");
            stride[a] = Spatial(param, "stride", a, name, 1, 1);
            pad[a] = Spatial(param, "pad", a, name, 0, 0);
            dilation[a] = Spatial(param, "dilation", a, name, 1, 1);
        }
        // Biases are on by default, and only the literal word false turns them off.
        const bool bias = param->First("bias_term") == nullptr ||
                          param->First("bias_term")->value != "false";
        const Blob* w = BlobOf(weights, 0);
        if (w == nullptr) Refuse(LayerName(name) + " has no weights in the caffemodel");
        // 0 stands for an unknown channel count and travels into the expected shape, where it
        // matches any size.
        const int64_t channels = Known(in) && in.size() == 4 ? in[1] : 0;
        if (channels > 0 && channels % group != 0) {
            Refuse(LayerName(name) + " takes " + std::to_string(channels) +
                   " channels in " + std::to_string(group) + " groups");
        }
        // Convolution weights: outputs x channels/group x kh x kw;
        // deconvolution: channels x outputs/group x kh x kw.
        Shape expected = {deconv ? channels : outputs,
                          deconv ? outputs / group : (channels > 0 ? channels / group : 0),
                          kernel[0], kernel[1]};
        // With 3 input channels, 64 outputs, one group and a 7 x 7 kernel, a convolution expects
        // 64 x 3 x 7 x 7. If the input is unknown, the second number is 0 and only the other three
        // are compared.
        bool fits = w->shape.size() == 4;
        for (size_t i = 0; fits && i < 4; ++i) {
            fits = expected[i] == 0 || w->shape[i] == expected[i];
        }
        if (!fits) {
            Refuse(LayerName(name) + " has weights of shape " + ShapeText(w->shape) +
                   " for " + ShapeText(expected) + " (0: as its input has)");
        }
        // Comparing the number of elements and not the shape accepts both 64 and the old
        // four-count form 1 x 1 x 1 x 64.
        if (const Blob* b = BlobOf(weights, 1); bias && b != nullptr &&
                                                Elements(b->shape) != static_cast<uint64_t>(outputs)) {
            Refuse(LayerName(name) + " has " + std::to_string(Elements(b->shape)) +
                   " biases for " + std::to_string(outputs) + " outputs");
        }
        // The weights have been checked by now even for an unknown input; only the output size
        // needs the real one.
        if (channels <= 0) return {};
        Shape out = {in[0], outputs, 0, 0};
        for (int a = 0; a < 2; ++a) {
            const int64_t size = in[2 + a];
            // The extent is the span a dilated kernel covers: size 3 with dilation 2 covers 5. A
            // convolution of 224 with kernel 7, stride 2 and padding 3 makes (224 + 6 - 7) / 2 + 1
            // = 112. A deconvolution of 16 with kernel 4, stride 2 and padding 1 makes 2 * 15 + 4
            // - 2 = 32.
            const int64_t extent = dilation[a] * (kernel[a] - 1) + 1;
            const int64_t made = deconv ? stride[a] * (size - 1) + extent - 2 * pad[a]
                                        : (size + 2 * pad[a] - extent) / stride[a] + 1;
            // The size is compared separately because integer division rounds towards zero: an
            // input of 2 under an extent of 3 with stride 2 would give -1 / 2 + 1 = 1 and pass as
            // valid.
            if ((!deconv && size + 2 * pad[a] < extent) || made <= 0) {
                Refuse(LayerName(name) + " has a kernel of " + std::to_string(extent) +
                       " for an input of " + std::to_string(size) + " with padding " +
                       std::to_string(pad[a]));
            }
            out[2 + a] = made;
        }
        return out;
    }

    Shape InnerProduct(const TextNode& node, const std::string& name,
                       const Shape& in, const BinaryLayer* weights) {
        const TextNode* param = node.First("inner_product_param");
        if (param == nullptr || param->First("num_output") == nullptr) {
            Refuse(LayerName(name) + " has no num_output");
        }
        const int64_t outputs = Count(param, "num_output", name, 1, 0);
        // Negative axes are accepted as input but not resolved; the output shape is then left
        // unknown further down.
        const int64_t axis = Count(param, "axis", name, -8, 1);
        const Blob* w = BlobOf(weights, 0);
        if (w == nullptr) Refuse(LayerName(name) + " has no weights in the caffemodel");
        const uint64_t count = Elements(w->shape);
        // This holds whatever the input is, so it catches a mismatch even when the input's shape
        // is unknown.
        if (count % static_cast<uint64_t>(outputs) != 0) {
            Refuse(LayerName(name) + " has " + std::to_string(count) +
                   " weights for " + std::to_string(outputs) + " outputs");
        }
        const bool bias = param->First("bias_term") == nullptr ||
                          param->First("bias_term")->value != "false";
        if (const Blob* b = BlobOf(weights, 1); bias && b != nullptr &&
                                                Elements(b->shape) != static_cast<uint64_t>(outputs)) {
            Refuse(LayerName(name) + " has " + std::to_string(Elements(b->shape)) +
                   " biases for " + std::to_string(outputs) + " outputs");
        }
        if (!Known(in) || axis < 0 || static_cast<size_t>(axis) >= in.size()) return {};
        // All dimensions from the axis on are flattened into one input vector. For 1 x 256 x 6 x 6
        // and axis 1 that is 9216 inputs, so 4096 outputs need 37748736 weights, and the output is
        // 1 x 4096.
        const uint64_t inputs = Elements(in, static_cast<size_t>(axis));
        if (count != inputs * static_cast<uint64_t>(outputs)) {
            Refuse(LayerName(name) + " has " + std::to_string(count) + " weights for " +
                   std::to_string(inputs) + " inputs and " + std::to_string(outputs) +
                   " outputs");
        }
        Shape out(in.begin(), in.begin() + axis);
        out.push_back(outputs);
        return out;
    }

    Shape Pooling(const TextNode& node, const std::string& name, const Shape& in) {
        const TextNode* param = node.First("pooling_param");
        const bool global = param != nullptr && param->First("global_pooling") != nullptr &&
                            param->First("global_pooling")->value == "true";
        for (int a = 0; a < 2; ++a) {
            const int64_t kernel = Spatial(param, "kernel", a, name, 1, -1) >= 0
                                       ? Spatial(param, "kernel", a, name, 1, -1)
                                       : Spatial(param, "kernel_size", a, name, 1, -1);
            if (!global && kernel < 0) Refuse(LayerName(name) + " has no kernel size");
            // The stride is read only to have its range checked.
            Spatial(param, "stride", a, name, 1, 1);
            const int64_t pad = Spatial(param, "pad", a, name, 0, 0);
            // Padding as large as the kernel would let a window lie wholly outside the input.
            // Global pooling is exempt because its window is the input itself.
            if (!global && pad >= kernel) {
                Refuse(LayerName(name) + " pads " + std::to_string(pad) +
                       " for a kernel of " + std::to_string(kernel));
            }
        }
        if (!Known(in) || in.size() != 4) return {};
        if (global) return {in[0], in[1], 1, 1};
        return {in[0], in[1], 0, 0};  // OpenCV's own rounding decides the size
    }

    // The inputs joined along one axis, where every shape is known.
    Shape Concat(const TextNode& node, const std::string& name,
                 const std::vector<Shape>& in) {
        const TextNode* param = node.First("concat_param");
        // The older concat_dim serves as the default for axis, and 1 applies when both are
        // missing. It is evaluated first, so a bad concat_dim is refused even where axis is given.
        const int64_t axis = Count(param, "axis", name, -8, Count(param, "concat_dim", name, 0, 1));
        if (in.empty() || !Known(in[0]) || axis < 0 ||
            static_cast<size_t>(axis) >= in[0].size()) {
            return {};
        }
        Shape out = in[0];
        // Inputs of 1 x 64 x 28 x 28 and 1 x 32 x 28 x 28 join to 1 x 96 x 28 x 28. Inputs that
        // disagree on another axis make the result unknown and are not refused here.
        for (size_t i = 1; i < in.size(); ++i) {
            if (!Known(in[i]) || in[i].size() != out.size()) return {};
            for (size_t d = 0; d < out.size(); ++d) {
                if (d != static_cast<size_t>(axis) && in[i][d] != out[d]) return {};
            }
            out[axis] += in[i][axis];
        }
        return out;
    }

    // Layers with one value per channel (and BatchNorm's scale factor).
    void PerChannel(const std::string& name, const std::string& type,
                    const Shape& in, size_t bottoms, const BinaryLayer* weights) {
        if (weights == nullptr) return;
        const int64_t channels = Known(in) && in.size() >= 2 ? in[1] : 0;
        const size_t blobs = weights->blobs.size();
        if (type == "BatchNorm" && blobs < 2) {
            Refuse(LayerName(name) + " has " + std::to_string(blobs) +
                   " blobs, not its mean and variance");
        }
        // For BatchNorm, blob 0 is the mean, blob 1 the variance and blob 2 the single scale
        // factor; blobs after these are ignored.
        for (size_t i = 0; i < blobs; ++i) {
            const uint64_t n = Elements(weights->blobs[i].shape);
            if (type == "BatchNorm" && i == 2) {
                if (n != 1) Refuse(LayerName(name) + " has a scale factor of " +
                                   std::to_string(n) + " values");
                continue;
            }
            if (type == "BatchNorm" && i > 2) break;
            if (type == "BatchNorm" && n != Elements(weights->blobs[0].shape)) {
                Refuse(LayerName(name) + " has a mean and a variance of different sizes");
            }
            // A single value is one slope shared by all channels.
            if (type == "PReLU" && n == 1) continue;
            // With a second bottom the factors or offsets come from that input, so a stored blob
            // is not held to the first input's channels.
            if ((type == "Scale" || type == "Bias") && bottoms > 1) continue;
            if (channels > 0 && n != static_cast<uint64_t>(channels)) {
                Refuse(LayerName(name) + " has " + std::to_string(n) + " values in blob " +
                       std::to_string(i) + " for " + std::to_string(channels) +
                       " channels");
            }
        }
    }

    TextNode root_;
    std::map<std::string, BinaryLayer> binary_;
    std::map<std::string, Shape> shapes_;
};

}  // namespace

void CheckCaffeNetwork(const std::string& prototxt, const char* weights,
                       size_t weights_size) {
    // The result is the absence of an exception; the parsed data is discarded with the temporary
    // object.
    NetworkCheck(prototxt, weights, weights_size).Run();
}

}  // namespace tervix::backend::opencv
