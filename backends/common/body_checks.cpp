#include "body_checks.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace tervix::backend {
namespace {

[[noreturn]] void Refuse(const std::string& reason) {
    throw std::runtime_error(reason);
}

std::string Quoted(const std::string& name) { return "'" + name + "'"; }

std::string List(const std::vector<int64_t>& values) {
    std::string text = "[";
    for (size_t i = 0; i < values.size(); ++i) {
        text += (i > 0 ? ", " : "") + std::to_string(values[i]);
    }
    return text + "]";
}

// a * b, or false when it passes limit (both non-negative).
bool MultiplyWithin(uint64_t a, uint64_t b, uint64_t limit, uint64_t& product) {
    if (a != 0 && b > limit / a) return false;
    product = a * b;
    return product <= limit;
}

// ---- ONNX: protocol buffers in the wire format ---------------------------

class Wire {
public:
    Wire() = default;
    Wire(const uint8_t* data, size_t size) : at_(data), end_(data + size) {}

    bool Done() const { return at_ == end_; }
    size_t Size() const { return static_cast<size_t>(end_ - at_); }
    const uint8_t* Data() const { return at_; }

    uint64_t Varint() {
        uint64_t value = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            if (at_ == end_) Refuse("the ONNX body ends inside a number");
            const uint8_t byte = *at_++;
            value |= uint64_t{byte & 0x7fu} << shift;
            if ((byte & 0x80) == 0) return value;
        }
        Refuse("the ONNX body holds an overlong number");
    }

    bool Next(uint32_t& field, uint32_t& type) {
        if (Done()) return false;
        const uint64_t key = Varint();
        field = static_cast<uint32_t>(key >> 3);
        type = static_cast<uint32_t>(key & 7);
        return true;
    }

    Wire Bytes() {
        const uint64_t n = Varint();
        if (n > Size()) Refuse("the ONNX body is cut short (a field runs past its end)");
        Wire inner(at_, static_cast<size_t>(n));
        at_ += n;
        return inner;
    }

    std::string Text() {
        const Wire inner = Bytes();
        return std::string(reinterpret_cast<const char*>(inner.at_), inner.Size());
    }

    void Skip(uint32_t type) {
        switch (type) {
        case 0: Varint(); break;
        case 1: Advance(8); break;
        case 2: Bytes(); break;
        case 5: Advance(4); break;
        default: Refuse("the ONNX body holds a field of an unknown wire type");
        }
    }

    void Advance(size_t n) {
        if (n > Size()) Refuse("the ONNX body is cut short");
        at_ += n;
    }

    // The values of a repeated integer field, packed or one by one.
    void Integers(uint32_t type, std::vector<int64_t>& out) {
        if (type == 0) {
            out.push_back(static_cast<int64_t>(Varint()));
        } else if (type == 2) {
            Wire packed = Bytes();
            while (!packed.Done()) out.push_back(static_cast<int64_t>(packed.Varint()));
        } else {
            Skip(type);
        }
    }

    // How many values a repeated field holds: varints, or fixed-size ones.
    uint64_t Count(uint32_t type, size_t fixed) {
        if (type == 2) {
            Wire packed = Bytes();
            if (fixed > 0) {
                if (packed.Size() % fixed != 0) {
                    Refuse("the ONNX body holds a packed field of a size no value fits");
                }
                return packed.Size() / fixed;
            }
            uint64_t n = 0;
            for (const uint8_t* p = packed.at_; p != packed.end_; ++p) n += (*p & 0x80) == 0;
            if (packed.Size() > 0 && (packed.end_[-1] & 0x80) != 0) {
                Refuse("the ONNX body ends a packed field inside a number");
            }
            return n;
        }
        Skip(type);
        return 1;
    }

private:
    const uint8_t* at_ = nullptr;
    const uint8_t* end_ = nullptr;
};

// TensorProto.DataType: bytes per element (0: strings; -2: two per byte).
int ElementBytes(int64_t type) {
    switch (type) {
    case 1: case 6: case 12: return 4;                 // FLOAT, INT32, UINT32
    case 2: case 3: case 9: return 1;                  // UINT8, INT8, BOOL
    case 4: case 5: case 10: case 16: return 2;        // (U)INT16, FLOAT16, BFLOAT16
    case 7: case 11: case 13: case 14: return 8;       // INT64, DOUBLE, UINT64, COMPLEX64
    case 15: return 16;                                // COMPLEX128
    case 17: case 18: case 19: case 20: return 1;      // FLOAT8 kinds
    case 21: case 22: return -2;                       // UINT4, INT4
    case 8: return 0;                                  // STRING
    default: return -1;
    }
}

// The typed field that holds a data type's values, and how many per element.
struct TypedField {
    uint32_t field;
    uint64_t per_element;
};
TypedField TypedFieldOf(int64_t type) {
    switch (type) {
    case 1: return {4, 1};                // float_data
    case 14: return {4, 2};               // COMPLEX64 in float_data
    case 7: return {7, 1};                // int64_data
    case 8: return {6, 1};                // string_data
    case 11: return {10, 1};              // double_data
    case 15: return {10, 2};              // COMPLEX128 in double_data
    case 12: case 13: return {11, 1};     // uint64_data
    default: return {5, 1};               // int32_data for the rest
    }
}

struct TensorFacts {
    std::string name;
    std::vector<int64_t> dims;
    int64_t data_type = 0;
    bool has_raw = false;
    size_t raw_size = 0;
    const uint8_t* raw = nullptr;
    std::map<uint32_t, uint64_t> typed;  // field -> values held
    std::vector<int64_t> int64_values;   // int64_data as given
    bool external = false;
};

TensorFacts ReadTensor(Wire tensor) {
    TensorFacts facts;
    uint32_t field, type;
    while (tensor.Next(field, type)) {
        switch (field) {
        case 1: tensor.Integers(type, facts.dims); break;
        case 2:
            if (type == 0) facts.data_type = static_cast<int64_t>(tensor.Varint());
            else tensor.Skip(type);
            break;
        case 8:
            if (type == 2) facts.name = tensor.Text();
            else tensor.Skip(type);
            break;
        case 9:
            if (type == 2) {
                const Wire raw = tensor.Bytes();
                facts.has_raw = true;
                facts.raw = raw.Data();
                facts.raw_size = raw.Size();
            } else {
                tensor.Skip(type);
            }
            break;
        case 13: facts.external = true; tensor.Skip(type); break;
        case 14:
            if (type == 0) facts.external |= tensor.Varint() == 1;
            else tensor.Skip(type);
            break;
        case 4: facts.typed[4] += tensor.Count(type, type == 2 ? 4 : 0); break;
        case 10: facts.typed[10] += tensor.Count(type, type == 2 ? 8 : 0); break;
        case 7:
            if (facts.int64_values.size() < 64) {
                const size_t before = facts.int64_values.size();
                tensor.Integers(type, facts.int64_values);
                facts.typed[7] += facts.int64_values.size() - before;
            } else {
                facts.typed[7] += tensor.Count(type, 0);
            }
            break;
        case 5: case 6: case 11: facts.typed[field] += tensor.Count(type, 0); break;
        default: tensor.Skip(type);
        }
    }
    return facts;
}

// The element count of a shape, refused when a dimension is negative or
// the count is absurd.
uint64_t ElementCount(const std::vector<int64_t>& dims, const std::string& what) {
    uint64_t count = 1;
    for (const int64_t d : dims) {
        if (d < 0) Refuse(what + " has a negative dimension in its shape " + List(dims));
        if (!MultiplyWithin(count, static_cast<uint64_t>(d), kMaxTensorElements, count)) {
            Refuse(what + " has the shape " + List(dims) + ", more than " +
                   std::to_string(kMaxTensorElements) + " elements");
        }
    }
    return count;
}

// A tensor's data against its dims and type; its int64 values, when it is
// a small INT64 tensor, go to `values` (for shapes read from it).
void CheckTensor(const TensorFacts& t, const std::string& what,
                 std::vector<int64_t>* values) {
    if (t.external) {
        Refuse(what + " keeps its data in a file outside the body");
    }
    const int bytes = ElementBytes(t.data_type);
    if (bytes == -1) {
        Refuse(what + " has the unknown data type " + std::to_string(t.data_type));
    }
    const uint64_t count = ElementCount(t.dims, what);
    const TypedField typed = TypedFieldOf(t.data_type);
    uint64_t typed_values = 0;
    for (const auto& [field, n] : t.typed) typed_values += n;
    if (t.has_raw) {
        if (bytes == 0) Refuse(what + " holds strings as raw data");
        if (typed_values > 0) Refuse(what + " holds its values twice (raw and typed)");
        const uint64_t wanted = bytes > 0 ? count * static_cast<uint64_t>(bytes) : (count + 1) / 2;
        if (t.raw_size != wanted) {
            Refuse(what + " of shape " + List(t.dims) + " needs " + std::to_string(wanted) +
                   " bytes of raw data, it holds " + std::to_string(t.raw_size));
        }
        if (values != nullptr && t.data_type == 7 && count <= 64) {
            for (uint64_t i = 0; i < count; ++i) {
                uint64_t v = 0;
                for (int b = 7; b >= 0; --b) v = v << 8 | t.raw[i * 8 + static_cast<uint64_t>(b)];
                values->push_back(static_cast<int64_t>(v));
            }
        }
        return;
    }
    const uint64_t wanted = bytes == -2 ? (count + 1) / 2 : count * typed.per_element;
    const auto held = t.typed.find(typed.field);
    const uint64_t have = held == t.typed.end() ? 0 : held->second;
    if (have != wanted || typed_values != have) {
        Refuse(what + " of shape " + List(t.dims) + " needs " + std::to_string(wanted) +
               " values, it holds " + std::to_string(typed_values));
    }
    if (values != nullptr && t.data_type == 7 && count <= 64) *values = t.int64_values;
}

// The dims of a ValueInfoProto's tensor type, checked.
void CheckValueInfo(Wire info, const char* role) {
    std::string name;
    std::vector<int64_t> dims;
    bool shaped = false;
    uint32_t field, type;
    while (info.Next(field, type)) {
        if (field == 1 && type == 2) {
            name = info.Text();
        } else if (field == 2 && type == 2) {
            Wire type_proto = info.Bytes();
            while (type_proto.Next(field, type)) {
                if (field != 1 || type != 2) {
                    type_proto.Skip(type);
                    continue;
                }
                Wire tensor = type_proto.Bytes();
                while (tensor.Next(field, type)) {
                    if (field != 2 || type != 2) {
                        tensor.Skip(type);
                        continue;
                    }
                    shaped = true;
                    Wire shape = tensor.Bytes();
                    while (shape.Next(field, type)) {
                        if (field != 1 || type != 2) {
                            shape.Skip(type);
                            continue;
                        }
                        Wire dim = shape.Bytes();
                        int64_t value = 0;  // named or missing: open
                        while (dim.Next(field, type)) {
                            if (field == 1 && type == 0) {
                                value = static_cast<int64_t>(dim.Varint());
                            } else {
                                dim.Skip(type);
                            }
                        }
                        dims.push_back(value);
                    }
                }
            }
        } else {
            info.Skip(type);
        }
    }
    if (shaped) ElementCount(dims, std::string("the ONNX graph's ") + role + " " + Quoted(name));
}

struct Attribute {
    std::string name;
    bool has_int = false;
    int64_t i = 0;
    std::vector<int64_t> ints;
    std::vector<Wire> tensors;
    std::vector<Wire> graphs;
};

Attribute ReadAttribute(Wire wire) {
    Attribute a;
    uint32_t field, type;
    while (wire.Next(field, type)) {
        switch (field) {
        case 1:
            if (type == 2) a.name = wire.Text();
            else wire.Skip(type);
            break;
        case 3:
            if (type == 0) {
                a.has_int = true;
                a.i = static_cast<int64_t>(wire.Varint());
            } else {
                wire.Skip(type);
            }
            break;
        case 8: wire.Integers(type, a.ints); break;
        case 5: case 10:
            if (type == 2) a.tensors.push_back(wire.Bytes());
            else wire.Skip(type);
            break;
        case 6: case 11:
            if (type == 2) a.graphs.push_back(wire.Bytes());
            else wire.Skip(type);
            break;
        default: wire.Skip(type);
        }
    }
    return a;
}

// Inputs each operator needs at the least: a node with fewer was made from
// another (a constant turned into a convolution) and sends importers past
// their input lists.
const std::map<std::string, size_t>& LeastInputs() {
    static const std::map<std::string, size_t> table = {
        {"Abs", 1}, {"Add", 2}, {"And", 2}, {"ArgMax", 1}, {"ArgMin", 1},
        {"AveragePool", 1}, {"BatchNormalization", 5}, {"Cast", 1}, {"Ceil", 1},
        {"Clip", 1}, {"Concat", 1}, {"ConstantOfShape", 1}, {"Conv", 2},
        {"ConvTranspose", 2}, {"DepthToSpace", 1}, {"DequantizeLinear", 2},
        {"Div", 2}, {"Dropout", 1}, {"Einsum", 1}, {"Elu", 1}, {"Equal", 2},
        {"Erf", 1}, {"Exp", 1}, {"Expand", 2}, {"Flatten", 1}, {"Floor", 1},
        {"Gather", 2}, {"GatherElements", 2}, {"GatherND", 2}, {"Gemm", 2},
        {"GlobalAveragePool", 1}, {"GlobalMaxPool", 1}, {"Greater", 2},
        {"GreaterOrEqual", 2}, {"HardSigmoid", 1}, {"HardSwish", 1},
        {"Identity", 1}, {"InstanceNormalization", 3}, {"LRN", 1},
        {"LayerNormalization", 2}, {"LeakyRelu", 1}, {"Less", 2},
        {"LessOrEqual", 2}, {"Log", 1}, {"LogSoftmax", 1}, {"MatMul", 2},
        {"Max", 1}, {"MaxPool", 1}, {"Mean", 1}, {"Min", 1}, {"Mish", 1},
        {"Mul", 2}, {"Neg", 1}, {"Not", 1}, {"Or", 2}, {"PRelu", 2}, {"Pad", 1},
        {"Pow", 2}, {"QuantizeLinear", 2}, {"Range", 3}, {"Reciprocal", 1},
        {"ReduceL2", 1}, {"ReduceMax", 1}, {"ReduceMean", 1}, {"ReduceMin", 1},
        {"ReduceSum", 1}, {"Relu", 1}, {"Reshape", 2}, {"Resize", 1},
        {"Round", 1}, {"Selu", 1}, {"Shape", 1}, {"Sigmoid", 1}, {"Sign", 1},
        {"Sin", 1}, {"Size", 1}, {"Slice", 1}, {"Softmax", 1}, {"Softplus", 1},
        {"SpaceToDepth", 1}, {"Split", 1}, {"Sqrt", 1}, {"Squeeze", 1},
        {"Sub", 2}, {"Sum", 1}, {"Tanh", 1}, {"Tile", 2}, {"TopK", 1},
        {"Transpose", 1}, {"Unsqueeze", 1}, {"Upsample", 1}, {"Where", 3},
        {"Xor", 2},
    };
    return table;
}

// The input that gives a shape (or repeats), for operators that allocate
// by it.
int ShapeInput(const std::string& op) {
    if (op == "ConstantOfShape") return 0;
    if (op == "Expand" || op == "Reshape" || op == "Tile") return 1;
    if (op == "Resize") return 3;
    return -1;
}

bool Pools(const std::string& op) {
    return op == "Conv" || op == "ConvTranspose" || op == "MaxPool" ||
           op == "AveragePool" || op == "LpPool" || op == "ConvInteger" ||
           op == "QLinearConv";
}

struct Scope {
    std::set<std::string> known;                         // values defined so far
    std::map<std::string, std::vector<int64_t>> shapes;  // small INT64 constants
};

void CheckGraph(Wire graph, Scope scope, int depth);

void CheckNode(Wire wire, size_t index, Scope& scope, int depth) {
    std::vector<std::string> inputs, outputs;
    std::string name, op;
    std::vector<Wire> attributes;
    uint32_t field, type;
    while (wire.Next(field, type)) {
        if (type != 2) {
            wire.Skip(type);
            continue;
        }
        switch (field) {
        case 1: inputs.push_back(wire.Text()); break;
        case 2: outputs.push_back(wire.Text()); break;
        case 3: name = wire.Text(); break;
        case 4: op = wire.Text(); break;
        case 5: attributes.push_back(wire.Bytes()); break;
        default: wire.Skip(type);
        }
    }
    const std::string node = "the ONNX node " +
                             (name.empty() ? "#" + std::to_string(index) : Quoted(name)) +
                             " (" + (op.empty() ? "no operator" : op) + ")";
    if (op.empty()) Refuse(node + " names no operator");
    if (outputs.empty()) Refuse(node + " gives no output");

    std::vector<int64_t> constant;
    bool gives_value = false;
    for (const Wire& w : attributes) {
        const Attribute a = ReadAttribute(w);
        const std::string what = node + "'s attribute " + Quoted(a.name);
        auto at_least = [&](int64_t least) {
            if (a.has_int && a.i < least) {
                Refuse(node + " has " + a.name + " " + std::to_string(a.i) +
                       "; it must be at least " + std::to_string(least));
            }
            for (const int64_t v : a.ints) {
                if (v < least) {
                    Refuse(node + " has " + a.name + " " + List(a.ints) +
                           "; each must be at least " + std::to_string(least));
                }
            }
        };
        if (a.name == "group" || a.name == "kernel_shape" || a.name == "strides" ||
            a.name == "dilations" || a.name == "blocksize" ||
            (op == "LRN" && a.name == "size")) {
            at_least(1);
        }
        if (a.name == "pads" && Pools(op)) at_least(0);
        for (const Wire& t : a.tensors) {
            std::vector<int64_t> values;
            CheckTensor(ReadTensor(t), what, &values);
            if (op == "Constant") constant = values;
            gives_value = true;
        }
        if (op == "Constant" && a.name == "value_ints") constant = a.ints;
        if (a.name.compare(0, 5, "value") == 0 || a.name == "sparse_value") gives_value = true;
        for (const Wire& g : a.graphs) CheckGraph(g, scope, depth + 1);
    }
    if (op == "Constant" && !gives_value) Refuse(node + " gives no value");

    const auto least = LeastInputs().find(op);
    if (least != LeastInputs().end() && inputs.size() < least->second) {
        Refuse(node + " has " + std::to_string(inputs.size()) + " inputs; " + op +
               " takes at least " + std::to_string(least->second));
    }
    for (const std::string& input : inputs) {
        if (!input.empty() && scope.known.count(input) == 0) {
            Refuse(node + " reads " + Quoted(input) + ", which nothing before it gives");
        }
    }
    const int shape_input = ShapeInput(op);
    if (shape_input >= 0 && static_cast<size_t>(shape_input) < inputs.size()) {
        const auto shape = scope.shapes.find(inputs[static_cast<size_t>(shape_input)]);
        if (shape != scope.shapes.end()) {
            uint64_t count = 1;
            for (const int64_t v : shape->second) {
                if (v < -1 || (v < 0 && op != "Reshape")) {
                    Refuse(node + " is given the shape " + List(shape->second) +
                           ", which holds a negative dimension");
                }
                if (v > 0 && !MultiplyWithin(count, static_cast<uint64_t>(v),
                                             kMaxTensorElements, count)) {
                    Refuse(node + " is given the shape " + List(shape->second) +
                           ", more than " + std::to_string(kMaxTensorElements) +
                           " elements");
                }
            }
        }
    }
    for (const std::string& output : outputs) {
        if (!output.empty()) scope.known.insert(output);
    }
    if (op == "Constant" && !constant.empty()) scope.shapes[outputs[0]] = constant;
}

void CheckGraph(Wire graph, Scope scope, int depth) {
    if (depth > 16) Refuse("the ONNX body nests its graphs too deeply");
    std::vector<Wire> nodes, outputs;
    uint32_t field, type;
    while (graph.Next(field, type)) {
        if (type != 2) {
            graph.Skip(type);
            continue;
        }
        switch (field) {
        case 1: nodes.push_back(graph.Bytes()); break;
        case 5: {
            const TensorFacts facts = ReadTensor(graph.Bytes());
            std::vector<int64_t> values;
            CheckTensor(facts, "the ONNX initializer " + Quoted(facts.name), &values);
            scope.known.insert(facts.name);
            if (facts.data_type == 7 && !values.empty()) scope.shapes[facts.name] = values;
            break;
        }
        case 11: {
            const Wire input = graph.Bytes();
            CheckValueInfo(input, "input");
            Wire named = input;
            uint32_t f, t;
            while (named.Next(f, t)) {
                if (f == 1 && t == 2) scope.known.insert(named.Text());
                else named.Skip(t);
            }
            break;
        }
        case 12: outputs.push_back(graph.Bytes()); break;
        case 13: CheckValueInfo(graph.Bytes(), "value"); break;
        default: graph.Skip(type);
        }
    }
    for (size_t i = 0; i < nodes.size(); ++i) CheckNode(nodes[i], i, scope, depth);
    for (const Wire& output : outputs) {
        CheckValueInfo(output, "output");
        Wire named = output;
        uint32_t f, t;
        while (named.Next(f, t)) {
            if (f == 1 && t == 2) {
                const std::string name = named.Text();
                if (scope.known.count(name) == 0) {
                    Refuse("the ONNX graph's output " + Quoted(name) + " is given by no node");
                }
            } else {
                named.Skip(t);
            }
        }
    }
}

// ---- TorchScript: the zip archive ----------------------------------------

uint64_t Le(const uint8_t* p, int bytes) {
    uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = v << 8 | p[i];
    return v;
}

struct Record {
    uint64_t offset = 0;  // of its data in the archive
    uint64_t size = 0;    // of its data as stored
    uint64_t unpacked = 0;
    uint32_t method = 0;  // 0: stored
};

// The archive's records by name; false when the bytes hold no zip
// directory at all (left to the engine to say what they are).
bool ReadArchive(const uint8_t* data, size_t size, std::map<std::string, Record>& records) {
    if (size < 22) return false;
    size_t end = SIZE_MAX;
    const size_t lowest = size > 22 + 65535 ? size - 22 - 65535 : 0;
    for (size_t p = size - 22 + 1; p-- > lowest;) {
        if (Le(data + p, 4) == 0x06054b50) {
            end = p;
            break;
        }
    }
    if (end == SIZE_MAX) return false;
    uint64_t entries = Le(data + end + 10, 2);
    uint64_t directory_size = Le(data + end + 12, 4);
    uint64_t directory = Le(data + end + 16, 4);
    if ((entries == 0xFFFF || directory == 0xFFFFFFFF || directory_size == 0xFFFFFFFF) &&
        end >= 20 && Le(data + end - 20, 4) == 0x07064b50) {
        const uint64_t at = Le(data + end - 20 + 8, 8);
        if (size < 56 || at > size - 56 || Le(data + at, 4) != 0x06064b50) {
            Refuse("the TorchScript archive's zip64 directory record lies outside it");
        }
        entries = Le(data + at + 32, 8);
        directory_size = Le(data + at + 40, 8);
        directory = Le(data + at + 48, 8);
    }
    if (directory > size || directory_size > size - directory) {
        Refuse("the TorchScript archive's directory runs past the archive's end");
    }
    uint64_t p = directory;
    const uint64_t directory_end = directory + directory_size;
    for (uint64_t i = 0; i < entries; ++i) {
        if (p + 46 > directory_end || Le(data + p, 4) != 0x02014b50) {
            Refuse("the TorchScript archive's directory is broken at entry " + std::to_string(i));
        }
        Record r;
        r.method = static_cast<uint32_t>(Le(data + p + 10, 2));
        r.size = Le(data + p + 20, 4);
        r.unpacked = Le(data + p + 24, 4);
        const uint64_t name_size = Le(data + p + 28, 2);
        const uint64_t extra_size = Le(data + p + 30, 2);
        const uint64_t comment_size = Le(data + p + 32, 2);
        uint64_t local = Le(data + p + 42, 4);
        if (p + 46 + name_size + extra_size + comment_size > directory_end) {
            Refuse("the TorchScript archive's directory is broken at entry " + std::to_string(i));
        }
        const std::string name(reinterpret_cast<const char*>(data + p + 46), name_size);
        // The zip64 extra field holds the values their 32-bit fields cannot.
        for (uint64_t e = p + 46 + name_size; e + 4 <= p + 46 + name_size + extra_size;) {
            const uint64_t id = Le(data + e, 2), length = Le(data + e + 2, 2);
            uint64_t q = e + 4;
            const uint64_t stop = std::min(e + 4 + length, p + 46 + name_size + extra_size);
            if (id == 1) {
                for (uint64_t* value : {&r.unpacked, &r.size, &local}) {
                    if (*value == 0xFFFFFFFF && q + 8 <= stop) {
                        *value = Le(data + q, 8);
                        q += 8;
                    }
                }
            }
            e += 4 + length;
        }
        if (local > size || size - local < 30 || Le(data + local, 4) != 0x04034b50) {
            Refuse("the TorchScript archive's record " + Quoted(name) +
                   " starts outside the archive");
        }
        r.offset = local + 30 + Le(data + local + 26, 2) + Le(data + local + 28, 2);
        if (r.offset > size || r.size > size - r.offset) {
            Refuse("the TorchScript archive's record " + Quoted(name) +
                   " runs past the archive's end");
        }
        if (r.method == 0 && r.size != r.unpacked) {
            Refuse("the TorchScript archive's record " + Quoted(name) +
                   " is stored with two different sizes");
        }
        records[name] = r;
        p += 46 + name_size + extra_size + comment_size;
    }
    return true;
}

// ---- TorchScript: the pickles that rebuild tensors ------------------------

struct Value;
using ValuePtr = std::shared_ptr<Value>;
struct Value {
    enum class Kind { kMark, kNone, kInt, kText, kGlobal, kTuple, kStorage, kOther };
    Kind kind = Kind::kOther;
    int64_t number = 0;
    std::string text;  // a text, a global's "module name", a storage's key
    std::string type;  // a storage's class
    std::vector<ValuePtr> items;
};

ValuePtr Make(Value::Kind kind) {
    auto v = std::make_shared<Value>();
    v->kind = kind;
    return v;
}

int StorageElementBytes(const std::string& global) {
    static const std::map<std::string, int> sizes = {
        {"torch FloatStorage", 4}, {"torch DoubleStorage", 8}, {"torch HalfStorage", 2},
        {"torch BFloat16Storage", 2}, {"torch LongStorage", 8}, {"torch IntStorage", 4},
        {"torch ShortStorage", 2}, {"torch CharStorage", 1}, {"torch ByteStorage", 1},
        {"torch BoolStorage", 1}, {"torch ComplexFloatStorage", 8},
        {"torch ComplexDoubleStorage", 16}, {"torch QInt8Storage", 1},
        {"torch QUInt8Storage", 1}, {"torch QInt32Storage", 4},
    };
    const auto it = sizes.find(global);
    return it == sizes.end() ? 0 : it->second;
}

class PickleReader {
public:
    // `storages`: the folder of its storage records, under the archive's
    // own folder `prefix`.
    PickleReader(const uint8_t* data, size_t size, std::string pickle, std::string prefix,
                 std::string storages, const std::map<std::string, Record>& records)
        : at_(data), end_(data + size), pickle_(std::move(pickle)), prefix_(std::move(prefix)),
          storages_(std::move(storages)), records_(records) {}

    void Read() {
        while (at_ != end_) {
            const uint8_t op = *at_++;
            if (!Step(op)) return;
        }
        Malformed("ends before its STOP");
    }

private:
    [[noreturn]] void Malformed(const std::string& what) {
        Refuse("the TorchScript archive's " + pickle_ + " is malformed: it " + what);
    }

    const uint8_t* Take(size_t n) {
        if (n > static_cast<size_t>(end_ - at_)) Malformed("is cut short inside an opcode");
        const uint8_t* p = at_;
        at_ += n;
        return p;
    }
    uint64_t Unsigned(int bytes) { return Le(Take(static_cast<size_t>(bytes)), bytes); }
    std::string Line() {
        const uint8_t* p = at_;
        while (p != end_ && *p != '\n') ++p;
        if (p == end_) Malformed("is cut short inside a line");
        std::string line(reinterpret_cast<const char*>(at_), static_cast<size_t>(p - at_));
        at_ = p + 1;
        return line;
    }

    ValuePtr Pop() {
        if (stack_.empty()) Malformed("takes more from its stack than it put there");
        ValuePtr v = stack_.back();
        stack_.pop_back();
        if (v->kind == Value::Kind::kMark) Malformed("takes a mark for a value");
        return v;
    }
    ValuePtr& Top() {
        if (stack_.empty() || stack_.back()->kind == Value::Kind::kMark) {
            Malformed("works on a stack that holds no value");
        }
        return stack_.back();
    }
    std::vector<ValuePtr> PopToMark() {
        std::vector<ValuePtr> items;
        for (;;) {
            if (stack_.empty()) Malformed("looks for a mark it never set");
            ValuePtr v = stack_.back();
            stack_.pop_back();
            if (v->kind == Value::Kind::kMark) break;
            items.push_back(v);
        }
        std::reverse(items.begin(), items.end());
        return items;
    }
    void Push(ValuePtr v) {
        if (stack_.size() > (1u << 20)) Malformed("grows its stack past a million values");
        stack_.push_back(std::move(v));
    }
    void PushText(size_t n) {
        auto v = Make(Value::Kind::kText);
        const uint8_t* p = Take(n);
        v->text.assign(reinterpret_cast<const char*>(p), n);
        Push(v);
    }
    void PushInt(int64_t n) {
        auto v = Make(Value::Kind::kInt);
        v->number = n;
        Push(v);
    }
    void Remember(uint64_t key) { memo_[key] = Top(); }
    void Recall(uint64_t key) {
        const auto it = memo_.find(key);
        if (it == memo_.end()) Malformed("recalls memo entry " + std::to_string(key) + ", which it never stored");
        Push(it->second);
    }
    ValuePtr Tuple(std::vector<ValuePtr> items) {
        auto v = Make(Value::Kind::kTuple);
        v->items = std::move(items);
        return v;
    }

    // False at STOP, or at an opcode beyond this reading's (no verdict).
    bool Step(uint8_t op) {
        switch (op) {
        case 0x80: Take(1); return true;                       // PROTO
        case 0x95: Take(8); return true;                       // FRAME
        case '.': return false;                                // STOP
        case 'c': {                                            // GLOBAL
            auto v = Make(Value::Kind::kGlobal);
            v->text = Line();
            v->text += " " + Line();
            Push(v);
            return true;
        }
        case 0x93: {                                           // STACK_GLOBAL
            const ValuePtr name = Pop(), module = Pop();
            auto v = Make(Value::Kind::kGlobal);
            v->text = module->text + " " + name->text;
            Push(v);
            return true;
        }
        case 'q': Remember(Unsigned(1)); return true;          // BINPUT
        case 'r': Remember(Unsigned(4)); return true;          // LONG_BINPUT
        case 0x94: Remember(memo_.size()); return true;        // MEMOIZE
        case 'h': Recall(Unsigned(1)); return true;            // BINGET
        case 'j': Recall(Unsigned(4)); return true;            // LONG_BINGET
        case '(': Push(Make(Value::Kind::kMark)); return true; // MARK
        case ')': Push(Tuple({})); return true;                // EMPTY_TUPLE
        case ']': case '}': case 0x8f:                         // EMPTY_LIST, _DICT, _SET
            Push(Make(Value::Kind::kOther));
            return true;
        case 't': Push(Tuple(PopToMark())); return true;       // TUPLE
        case 0x85: case 0x86: case 0x87: {                     // TUPLE1..3
            std::vector<ValuePtr> items(static_cast<size_t>(op - 0x84));
            for (size_t i = items.size(); i-- > 0;) items[i] = Pop();
            Push(Tuple(std::move(items)));
            return true;
        }
        // Lists keep no items: tensors take their sizes as tuples, and a
        // list appended to itself would hold itself.
        case 'l': case 'd': PopToMark(); Push(Make(Value::Kind::kOther)); return true;
        case 'e': PopToMark(); Top(); return true;             // APPENDS
        case 'a': Pop(); Top(); return true;                   // APPEND
        case 'u': case 0x90: PopToMark(); Top(); return true;  // SETITEMS, ADDITEMS
        case 's': Pop(); Pop(); Top(); return true;            // SETITEM
        case 'J': PushInt(static_cast<int32_t>(Unsigned(4))); return true;  // BININT
        case 'K': PushInt(static_cast<int64_t>(Unsigned(1))); return true;  // BININT1
        case 'M': PushInt(static_cast<int64_t>(Unsigned(2))); return true;  // BININT2
        case 0x8a: case 0x8b: {                                // LONG1, LONG4
            const size_t n = static_cast<size_t>(Unsigned(op == 0x8a ? 1 : 4));
            const uint8_t* p = Take(n);
            if (n == 0 || n > 8) {
                Push(Make(Value::Kind::kOther));
            } else {
                uint64_t v = Le(p, static_cast<int>(n));
                if (n < 8 && (p[n - 1] & 0x80) != 0) v |= ~uint64_t{0} << (8 * n);
                PushInt(static_cast<int64_t>(v));
            }
            return true;
        }
        case 'G': Take(8); Push(Make(Value::Kind::kOther)); return true;  // BINFLOAT
        case 'X': case 'T': case 'B': PushText(static_cast<size_t>(Unsigned(4))); return true;
        case 0x8c: case 'U': case 'C': PushText(static_cast<size_t>(Unsigned(1))); return true;
        case 0x8d: case 0x8e: {
            const uint64_t n = Unsigned(8);
            if (n > static_cast<uint64_t>(end_ - at_)) Malformed("is cut short inside a text");
            PushText(static_cast<size_t>(n));
            return true;
        }
        case 'N': Push(Make(Value::Kind::kNone)); return true;
        case 0x88: case 0x89: PushInt(op == 0x88); return true;  // NEWTRUE, NEWFALSE
        case 'Q': Push(PersistentId(Pop())); return true;      // BINPERSID
        case 'R': {                                            // REDUCE
            const ValuePtr args = Pop(), callable = Pop();
            Push(Reduce(*callable, *args));
            return true;
        }
        case 0x81: Pop(); Pop(); Push(Make(Value::Kind::kOther)); return true;  // NEWOBJ
        case 0x92: Pop(); Pop(); Pop(); Push(Make(Value::Kind::kOther)); return true;
        case 'b': Pop(); Top(); return true;                   // BUILD
        case '0': Pop(); return true;                          // POP
        case '1': PopToMark(); return true;                    // POP_MARK
        case '2': Push(Top()); return true;                    // DUP
        default: return false;
        }
    }

    ValuePtr PersistentId(const ValuePtr& id) {
        const auto& items = id->items;
        if (id->kind != Value::Kind::kTuple || items.size() < 5 ||
            items[0]->kind != Value::Kind::kText || items[0]->text != "storage" ||
            items[1]->kind != Value::Kind::kGlobal || items[2]->kind != Value::Kind::kText ||
            items[4]->kind != Value::Kind::kInt) {
            return Make(Value::Kind::kOther);
        }
        auto storage = Make(Value::Kind::kStorage);
        storage->type = items[1]->text;
        storage->text = items[2]->text;
        storage->number = items[4]->number;
        return storage;
    }

    static bool Ints(const Value& v, std::vector<int64_t>& out) {
        if (v.kind != Value::Kind::kTuple) return false;
        for (const ValuePtr& item : v.items) {
            if (item->kind != Value::Kind::kInt) return false;
            out.push_back(item->number);
        }
        return true;
    }

    ValuePtr Reduce(const Value& callable, const Value& args) {
        const bool rebuild = callable.kind == Value::Kind::kGlobal &&
                             (callable.text == "torch._utils _rebuild_tensor_v2" ||
                              callable.text == "torch._utils _rebuild_tensor");
        if (rebuild && args.kind == Value::Kind::kTuple && args.items.size() >= 4 &&
            args.items[0]->kind == Value::Kind::kStorage) {
            std::string name;
            if (!stack_.empty() && stack_.back()->kind == Value::Kind::kText) {
                name = stack_.back()->text;
            }
            std::vector<int64_t> sizes, strides;
            if (args.items[1]->kind == Value::Kind::kInt && Ints(*args.items[2], sizes) &&
                Ints(*args.items[3], strides)) {
                CheckTensorStorage(name, *args.items[0], args.items[1]->number, sizes, strides);
            }
        }
        return Make(Value::Kind::kOther);
    }

    void CheckTensorStorage(const std::string& name, const Value& storage, int64_t offset,
                            const std::vector<int64_t>& sizes,
                            const std::vector<int64_t>& strides) {
        const int bytes = StorageElementBytes(storage.type);
        if (bytes == 0) return;
        const std::string key = storages_ + storage.text;
        const std::string tensor = "the tensor " + (name.empty() ? std::string() : Quoted(name) + " ") +
                                   "of " + pickle_ + " (storage " + key + ")";
        const auto record = records_.find(prefix_ + key);
        if (record == records_.end()) Refuse(tensor + " has no record in the archive");
        const uint64_t held = record->second.unpacked / static_cast<uint64_t>(bytes);
        if (storage.number < 0 || static_cast<uint64_t>(storage.number) > held) {
            Refuse(tensor + " declares " + std::to_string(storage.number) +
                   " elements; its record holds " + std::to_string(held));
        }
        if (sizes.size() != strides.size()) {
            Refuse(tensor + " has sizes " + List(sizes) + " but strides " + List(strides));
        }
        if (offset < 0) Refuse(tensor + " starts at the negative offset " + std::to_string(offset));
        // The last element it reaches, one past: offset + sum((size - 1) * stride) + 1.
        constexpr uint64_t kLimit = uint64_t{1} << 62;
        uint64_t extent = static_cast<uint64_t>(offset) + 1;
        for (size_t i = 0; i < sizes.size(); ++i) {
            if (sizes[i] < 0 || strides[i] < 0) {
                Refuse(tensor + " has sizes " + List(sizes) + " and strides " + List(strides) +
                       ", which hold a negative value");
            }
            if (sizes[i] == 0) {
                extent = 0;
                break;
            }
            uint64_t step = 0;
            if (!MultiplyWithin(static_cast<uint64_t>(sizes[i] - 1),
                                static_cast<uint64_t>(strides[i]), kLimit, step) ||
                extent + step > kLimit) {
                extent = kLimit;
                break;
            }
            extent += step;
        }
        if (extent > held) {
            Refuse(tensor + " of sizes " + List(sizes) + ", strides " + List(strides) +
                   " and offset " + std::to_string(offset) + " reaches past its storage of " +
                   std::to_string(held) + " elements");
        }
    }

    const uint8_t* at_;
    const uint8_t* end_;
    std::string pickle_, prefix_, storages_;
    const std::map<std::string, Record>& records_;
    std::vector<ValuePtr> stack_;
    std::map<uint64_t, ValuePtr> memo_;
};

}  // namespace

void CheckOnnxBody(const uint8_t* data, size_t size) {
    Wire model(data, size);
    uint32_t field, type;
    bool has_graph = false;
    while (model.Next(field, type)) {
        if (field == 7 && type == 2) {
            has_graph = true;
            CheckGraph(model.Bytes(), Scope(), 0);
        } else {
            model.Skip(type);
        }
    }
    if (!has_graph) Refuse("the body is no ONNX model (it holds no graph)");
}

void CheckTorchBody(const uint8_t* data, size_t size) {
    std::map<std::string, Record> records;
    if (!ReadArchive(data, size, records)) return;
    std::string prefix;
    bool found = false;
    for (const auto& [name, record] : records) {
        const size_t slash = name.find('/');
        if (slash != std::string::npos && name.compare(slash, std::string::npos, "/data.pkl") == 0) {
            prefix = name.substr(0, slash + 1);
            found = true;
            break;
        }
    }
    if (!found) return;
    for (const char* pickle : {"data", "constants"}) {
        const auto it = records.find(prefix + pickle + ".pkl");
        if (it == records.end() || it->second.method != 0) continue;
        PickleReader(data + it->second.offset, static_cast<size_t>(it->second.size),
                     std::string(pickle) + ".pkl", prefix, std::string(pickle) + "/", records)
            .Read();
    }
}

void CheckBody(BodyKind kind, BodyBytes body) {
    switch (kind) {
    case BodyKind::kOnnx: CheckOnnxBody(body.data, body.size); break;
    case BodyKind::kTorch: CheckTorchBody(body.data, body.size); break;
    case BodyKind::kCaffe: break;
    }
}

}  // namespace tervix::backend
