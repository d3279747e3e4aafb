// A reader of the protocol buffers' wire format: varints, length-delimited
// fields, skipping what is not wanted. Bytes that cannot be read throw
// std::runtime_error with a text naming what is read, which the readers'
// callers pass on as their refusal; Texts gives that name.
#ifndef TERVIX_BACKEND_PROTOBUF_WIRE_H
#define TERVIX_BACKEND_PROTOBUF_WIRE_H

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace tervix::backend {

// A field read whole (ProtobufWire::Next(WireField&)).
struct WireField {
    uint32_t number = 0;
    uint32_t type = 0;
    uint64_t value = 0;             // a varint or fixed field's
    const uint8_t* data = nullptr;  // a length-delimited field's bytes
    size_t size = 0;
};

// Texts is a type with two members:
//   static constexpr const char* kName;         "the ONNX body"
//   static constexpr const char* kUnknownType;  what follows "... holds "
//                                               for a field of no known wire type
template <typename Texts>
class ProtobufWire {
public:
    ProtobufWire() = default;
    ProtobufWire(const uint8_t* data, size_t size) : at_(data), end_(data + size) {}

    bool Done() const { return at_ == end_; }
    size_t Size() const { return static_cast<size_t>(end_ - at_); }
    const uint8_t* Data() const { return at_; }

    uint64_t Varint() {
        uint64_t value = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            if (at_ == end_) Refuse(" ends inside a number");
            const uint8_t byte = *at_++;
            value |= uint64_t{byte & 0x7fu} << shift;
            if ((byte & 0x80) == 0) return value;
        }
        Refuse(" holds an overlong number");
    }

    // The next field's number and wire type.
    bool Next(uint32_t& field, uint32_t& type) {
        if (Done()) return false;
        const uint64_t key = Varint();
        field = static_cast<uint32_t>(key >> 3);
        type = static_cast<uint32_t>(key & 7);
        return true;
    }

    // The next field, its value or its bytes read.
    bool Next(WireField& f) {
        if (!Next(f.number, f.type)) return false;
        f.value = 0;
        f.data = nullptr;
        f.size = 0;
        switch (f.type) {
        case 0: f.value = Varint(); break;
        case 1: f.value = Fixed(8); break;
        case 2: {
            const ProtobufWire inner = Bytes();
            f.data = inner.at_;
            f.size = inner.Size();
            break;
        }
        case 5: f.value = Fixed(4); break;
        default: Refuse(std::string(" holds ") + Texts::kUnknownType);
        }
        return true;
    }

    ProtobufWire Bytes() {
        const uint64_t n = Varint();
        if (n > Size()) Refuse(" is cut short (a field runs past its end)");
        ProtobufWire inner(at_, static_cast<size_t>(n));
        at_ += n;
        return inner;
    }

    // each(message) for every length-delimited field `number`; the others
    // are skipped.
    template <typename Each>
    void EachMessage(uint32_t number, Each&& each) {
        uint32_t field, type;
        while (Next(field, type)) {
            if (field == number && type == 2) {
                each(Bytes());
            } else {
                Skip(type);
            }
        }
    }

    std::string Text() {
        const ProtobufWire inner = Bytes();
        return std::string(reinterpret_cast<const char*>(inner.at_), inner.Size());
    }

    void Skip(uint32_t type) {
        switch (type) {
        case 0: Varint(); break;
        case 1: Advance(8); break;
        case 2: Bytes(); break;
        case 5: Advance(4); break;
        default: Refuse(std::string(" holds ") + Texts::kUnknownType);
        }
    }

    void Advance(size_t n) {
        if (n > Size()) Refuse(" is cut short");
        at_ += n;
    }

    // The values of a repeated integer field, packed or one by one.
    void Integers(uint32_t type, std::vector<int64_t>& out) {
        if (type == 0) {
            out.push_back(static_cast<int64_t>(Varint()));
        } else if (type == 2) {
            ProtobufWire packed = Bytes();
            while (!packed.Done()) out.push_back(static_cast<int64_t>(packed.Varint()));
        } else {
            Skip(type);
        }
    }

    // How many values a repeated field holds: varints, or fixed-size ones.
    uint64_t Count(uint32_t type, size_t fixed) {
        if (type == 2) {
            ProtobufWire packed = Bytes();
            if (fixed > 0) {
                if (packed.Size() % fixed != 0) {
                    Refuse(" holds a packed field of a size no value fits");
                }
                return packed.Size() / fixed;
            }
            uint64_t n = 0;
            for (const uint8_t* p = packed.at_; p != packed.end_; ++p) n += (*p & 0x80) == 0;
            if (packed.Size() > 0 && (packed.end_[-1] & 0x80) != 0) {
                Refuse(" ends a packed field inside a number");
            }
            return n;
        }
        Skip(type);
        return 1;
    }

private:
    uint64_t Fixed(size_t bytes) {
        if (bytes > Size()) Refuse(" is cut short");
        uint64_t value = 0;
        for (size_t i = 0; i < bytes; ++i) value |= uint64_t{at_[i]} << (8 * i);
        at_ += bytes;
        return value;
    }

    [[noreturn]] static void Refuse(const std::string& what) {
        throw std::runtime_error(Texts::kName + what);
    }

    const uint8_t* at_ = nullptr;
    const uint8_t* end_ = nullptr;
};

}  // namespace tervix::backend

#endif  // TERVIX_BACKEND_PROTOBUF_WIRE_H
