// A walk over the protobuf wire format of an ONNX model, reading only the
// messages that hold tensors: ModelProto.graph (7), .training_info (20),
// .functions (25); GraphProto.node (1), .initializer (5),
// .sparse_initializer (15); FunctionProto.node (7); NodeProto.attribute
// (5); AttributeProto.t (5), .g (6), .tensors (10), .graphs (11),
// .sparse_tensor (22), .sparse_tensors (23); TensorProto and
// SparseTensorProto as onnx.proto numbers their fields.
#include "onnx_body_check.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "onnx_value_info.h"
#include "protobuf_wire.h"

namespace tervix::backend::onnxruntime {
namespace {

// Nested graphs deeper than this are refused (protobuf's own limit is 100
// messages, which ONNX Runtime's parser applies).
constexpr int kMaxGraphDepth = 32;
// A sparse tensor is made dense at load: at most this many values (1 GiB
// of float32).
constexpr uint64_t kMaxDenseValues = uint64_t{1} << 28;
// Counts beyond this are refused whatever the data: no body holds them.
constexpr uint64_t kMaxValues = uint64_t{1} << 50;

// The bytes cannot be walked as protobuf: ONNX Runtime's parser refuses
// them with its own reason. The reader says so with std::runtime_error.
struct Unwalkable {};

struct Refusal {
    std::string reason;
};

struct Texts {
    static constexpr const char* kName = "the ONNX body";
    static constexpr const char* kUnknownType = "a field of an unknown wire type";
};
using Reader = ProtobufWire<Texts>;
using Field = WireField;

// Values in a repeated scalar field: one unpacked, or a packed run.
uint64_t Count(const Field& f, int fixed_size) {
    if (f.type != 2) return 1;
    if (fixed_size > 0) {
        if (f.size % fixed_size != 0) throw Unwalkable{};
        return f.size / fixed_size;
    }
    Reader run(f.data, f.size);
    uint64_t n = 0;
    while (!run.Done()) {
        run.Varint();
        ++n;
    }
    return n;
}

// TensorProto.DataType: bytes of n values in raw_data; 0 for a type that
// has no raw form or is unknown (ONNX Runtime judges those).
uint64_t RawBytes(uint64_t type, uint64_t n) {
    switch (type) {
    case 2: case 3: case 9: case 17: case 18: case 19: case 20: return n;
    case 4: case 5: case 10: case 16: return 2 * n;
    case 1: case 6: case 12: return 4 * n;
    case 7: case 11: case 13: case 14: return 8 * n;
    case 15: return 16 * n;
    case 21: case 22: case 23: return (n + 1) / 2;  // two values to a byte
    default: return 0;
    }
}

// The typed field that holds the values without raw_data, and how many.
struct TypedField {
    uint32_t number = 0;
    uint64_t count = 0;
};

TypedField Typed(uint64_t type, uint64_t n) {
    switch (type) {
    case 1: return {4, n};
    case 14: return {4, 2 * n};
    case 11: return {10, n};
    case 15: return {10, 2 * n};
    case 7: return {7, n};
    case 12: case 13: return {11, n};
    case 8: return {6, n};
    case 2: case 3: case 4: case 5: case 6: case 9: case 10: case 16:
    case 17: case 18: case 19: case 20: return {5, n};
    case 21: case 22: case 23: return {5, (n + 1) / 2};
    default: return {0, 0};
    }
}

std::string Named(const std::string& name) {
    return name.empty() ? "a tensor" : "the tensor " + name;
}

// The element count of dims, refused when negative or beyond kMaxValues.
uint64_t Elements(const std::vector<uint64_t>& dims, const std::string& name) {
    uint64_t n = 1;
    for (uint64_t d : dims) {
        if (static_cast<int64_t>(d) < 0) {
            throw Refusal{Named(name) + " has a negative dimension"};
        }
        if (d != 0 && n > kMaxValues / d) {
            throw Refusal{Named(name) + " declares more values than any body holds"};
        }
        n *= d;
    }
    return n;
}

std::string Dims(const std::vector<uint64_t>& dims) {
    std::string text;
    for (uint64_t d : dims) text += (text.empty() ? "" : " x ") + std::to_string(d);
    return text.empty() ? "a scalar" : text;
}

void CheckTensor(const uint8_t* data, size_t size) {
    Reader r(data, size);
    Field f;
    std::vector<uint64_t> dims;
    uint64_t type = 0;
    bool raw = false, external = false;
    uint64_t raw_size = 0;
    uint64_t held[12] = {};  // values of the typed fields 4 to 11
    std::string name;
    while (r.Next(f)) {
        switch (f.number) {
        case 1:  // dims
            if (f.type == 0) {
                dims.push_back(f.value);
            } else if (f.type == 2) {
                Reader run(f.data, f.size);
                while (!run.Done()) dims.push_back(run.Varint());
            }
            break;
        case 2: if (f.type == 0) type = f.value; break;
        case 4: if (f.type == 5 || f.type == 2) held[4] += Count(f, 4); break;
        case 5: case 7: case 11:
            if (f.type == 0 || f.type == 2) held[f.number] += Count(f, 0);
            break;
        case 6: if (f.type == 2) held[6] += 1; break;
        case 8: if (f.type == 2) name.assign(reinterpret_cast<const char*>(f.data), f.size); break;
        case 9: if (f.type == 2) { raw = true; raw_size += f.size; } break;
        case 10: if (f.type == 1 || f.type == 2) held[10] += Count(f, 8); break;
        case 14: if (f.type == 0 && f.value == 1) external = true; break;
        default: break;
        }
    }
    if (external) {
        throw Refusal{Named(name) + " keeps its data in another file; an ONXRT "
                      "body holds all of its weights"};
    }
    const uint64_t n = Elements(dims, name);
    if (raw) {
        const uint64_t want = RawBytes(type, n);
        if (want != 0 || n == 0) {
            if (raw_size != want) {
                throw Refusal{Named(name) + " declares " + Dims(dims) + " values, " +
                              std::to_string(want) + " bytes, and holds " +
                              std::to_string(raw_size)};
            }
        }
        return;
    }
    const TypedField typed = Typed(type, n);
    if (typed.number == 0) return;
    if (held[typed.number] != typed.count) {
        throw Refusal{Named(name) + " declares " + Dims(dims) + " values and holds " +
                      std::to_string(held[typed.number])};
    }
}

void CheckSparse(const uint8_t* data, size_t size) {
    Reader r(data, size);
    Field f;
    std::vector<uint64_t> dims;
    while (r.Next(f)) {
        if ((f.number == 1 || f.number == 2) && f.type == 2) CheckTensor(f.data, f.size);
        if (f.number == 3) {
            if (f.type == 0) {
                dims.push_back(f.value);
            } else if (f.type == 2) {
                Reader run(f.data, f.size);
                while (!run.Done()) dims.push_back(run.Varint());
            }
        }
    }
    if (Elements(dims, "") > kMaxDenseValues) {
        throw Refusal{"a sparse tensor of " + Dims(dims) +
                      " values would be made dense at load: too large"};
    }
}

void CheckGraph(const uint8_t* data, size_t size, int depth);

void CheckAttribute(const uint8_t* data, size_t size, int depth) {
    Reader r(data, size);
    Field f;
    while (r.Next(f)) {
        if (f.type != 2) continue;
        switch (f.number) {
        case 5: case 10: CheckTensor(f.data, f.size); break;
        case 6: case 11: CheckGraph(f.data, f.size, depth + 1); break;
        case 22: case 23: CheckSparse(f.data, f.size); break;
        default: break;
        }
    }
}

// Attributes that ONNX Runtime divides by while it infers shapes (a zero
// stride in a Conv stops the process with a division by zero): in every
// standard operator that has them, they are positive.
bool MustBePositive(const std::string& name) {
    return name == "strides" || name == "dilations" || name == "kernel_shape" ||
           name == "group" || name == "blocksize";
}

// An attribute's name and its integers (i, ints).
void CheckIntegers(const uint8_t* data, size_t size, const std::string& op,
                   const std::string& node) {
    Reader r(data, size);
    Field f;
    std::string name;
    std::vector<uint64_t> values;
    while (r.Next(f)) {
        if (f.number == 1 && f.type == 2) {
            name.assign(reinterpret_cast<const char*>(f.data), f.size);
        } else if (f.number == 3 && f.type == 0) {
            values.push_back(f.value);
        } else if (f.number == 8 && f.type == 0) {
            values.push_back(f.value);
        } else if (f.number == 8 && f.type == 2) {
            Reader run(f.data, f.size);
            while (!run.Done()) values.push_back(run.Varint());
        }
    }
    if (!MustBePositive(name)) return;
    for (uint64_t v : values) {
        if (static_cast<int64_t>(v) <= 0) {
            throw Refusal{"the " + (op.empty() ? std::string("node") : op + " node") +
                          (node.empty() ? "" : " " + node) + " has " + name + " of " +
                          std::to_string(static_cast<int64_t>(v)) +
                          "; they must be positive"};
        }
    }
}

void CheckNodes(const uint8_t* data, size_t size, uint32_t node_field, int depth) {
    Reader r(data, size);
    Field f;
    while (r.Next(f)) {
        if (f.number != node_field || f.type != 2) continue;
        std::string op, name;
        {
            Reader node(f.data, f.size);
            Field a;
            while (node.Next(a)) {
                if (a.type != 2) continue;
                if (a.number == 4) op.assign(reinterpret_cast<const char*>(a.data), a.size);
                if (a.number == 3) name.assign(reinterpret_cast<const char*>(a.data), a.size);
            }
        }
        Reader node(f.data, f.size);
        Field a;
        while (node.Next(a)) {
            if (a.number == 5 && a.type == 2) {
                CheckIntegers(a.data, a.size, op, name);
                CheckAttribute(a.data, a.size, depth);
            }
        }
    }
}

void CheckGraph(const uint8_t* data, size_t size, int depth) {
    if (depth > kMaxGraphDepth) {
        throw Refusal{"the body nests graphs more than " +
                      std::to_string(kMaxGraphDepth) + " deep"};
    }
    CheckNodes(data, size, 1, depth);
    Reader r(data, size);
    Field f;
    while (r.Next(f)) {
        if (f.type != 2) continue;
        if (f.number == 5) CheckTensor(f.data, f.size);
        if (f.number == 15) CheckSparse(f.data, f.size);
    }
}

std::string Text(const Field& f) {
    return std::string(reinterpret_cast<const char*>(f.data), f.size);
}

// The main graph's inputs that are no initializers must declare their rank
// when they are tensors: the module feeds N x C x H x W tensors, and ONNX
// Runtime 1.21 stopped the process (abort) optimising a segmenter whose
// input declared no shape.
void CheckInputs(const uint8_t* data, size_t size) {
    std::vector<std::string> initializers;
    {
        Reader r(data, size);
        Field f;
        while (r.Next(f)) {
            if (f.number != 5 || f.type != 2) continue;
            Reader t(f.data, f.size);
            Field g;
            while (t.Next(g)) {
                if (g.number == 8 && g.type == 2) initializers.push_back(Text(g));
            }
        }
    }
    Reader r(data, size);
    Field f;
    while (r.Next(f)) {
        if (f.number != 11 || f.type != 2) continue;
        const OnnxValueInfo input = ReadOnnxValueInfo(Reader(f.data, f.size));
        if (input.tensor && !input.shaped &&
            std::find(initializers.begin(), initializers.end(), input.name) ==
                initializers.end()) {
            throw Refusal{"the network's input " + input.name + " declares no shape; the "
                          "module feeds it N x C x H x W tensors"};
        }
    }
}

}  // namespace

std::string CheckOnnxBody(const uint8_t* data, size_t size) {
    try {
        Reader r(data, size);
        Field f;
        while (r.Next(f)) {
            if (f.type != 2) continue;
            if (f.number == 7) {
                CheckGraph(f.data, f.size, 0);
                CheckInputs(f.data, f.size);
            }
            if (f.number == 25) CheckNodes(f.data, f.size, 7, 0);
            if (f.number == 20) {
                Reader info(f.data, f.size);
                Field g;
                while (info.Next(g)) {
                    if ((g.number == 1 || g.number == 2) && g.type == 2) {
                        CheckGraph(g.data, g.size, 0);
                    }
                }
            }
        }
    } catch (const Unwalkable&) {
        return std::string();
    } catch (const std::runtime_error&) {  // what the reader cannot read
        return std::string();
    } catch (const Refusal& refusal) {
        return "the ONNX body cannot be given to ONNX Runtime: " + refusal.reason;
    }
    return std::string();
}

}  // namespace tervix::backend::onnxruntime
