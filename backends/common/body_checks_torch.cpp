// The structural checks of TorchScript bodies: the zip archive's records,
// and the tensors its pickles rebuild against the storage records they use.
#include "body_checks.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "body_checks_text.h"

namespace tervix::backend {
namespace {

using namespace body_checks;

// ---- TorchScript: the zip archive ----------------------------------------

uint64_t Le(const uint8_t* p, int bytes) {
    uint64_t v = 0;
    // Little-endian: the last byte goes in first and ends up highest, so 50 4B 05 06 reads as
    // 0x06054b50. No bounds are checked here, so callers make sure that p has that many bytes
    // left; more than 8 would not fit.
    for (int i = bytes - 1; i >= 0; --i) v = v << 8 | p[i];
    return v;
}

// Filled by ReadArchive, which refuses a record unless offset and size lie inside the archive, so
// later readers use them without checking again.
struct Record {
    uint64_t offset = 0;  // of its data in the archive
    uint64_t size = 0;    // of its data as stored
    uint64_t unpacked = 0;
    uint32_t method = 0;  // 0: stored
};

// The archive's records by name; false when the bytes hold no zip
// directory at all (left to the engine to say what they are).
bool ReadArchive(const uint8_t* data, size_t size, std::map<std::string, Record>& records) {
    // The end record's fixed part takes 22 bytes. Returning here also keeps size - 22 below from
    // wrapping.
    if (size < 22) return false;
    size_t end = SIZE_MAX;
    // An archive comment of up to 65535 bytes may follow the end record, so its signature can lie
    // that much further back.
    const size_t lowest = size > 22 + 65535 ? size - 22 - 65535 : 0;
    // The decrement sits in the condition, so the positions tried run from size - 22 down to
    // lowest itself, and the unsigned p does not wrap when lowest is 0. For 100 bytes they are 78
    // to 0. The signature nearest the end wins.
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
    // A field with all bits set says that the true value is in the zip64 record, which a 20-byte
    // locator just before the end record points to. Without a locator the short values stand and
    // face the range check below.
    if ((entries == 0xFFFF || directory == 0xFFFFFFFF || directory_size == 0xFFFFFFFF) &&
        end >= 20 && Le(data + end - 20, 4) == 0x07064b50) {
        const uint64_t at = Le(data + end - 20 + 8, 8);
        // The position is a full 64-bit value from the body. It is compared with size - 56, after
        // size < 56 is ruled out, because at + 56 could wrap round.
        if (size < 56 || at > size - 56 || Le(data + at, 4) != 0x06064b50) {
            Refuse("the TorchScript archive's zip64 directory record lies outside it");
        }
        entries = Le(data + at + 32, 8);
        directory_size = Le(data + at + 40, 8);
        directory = Le(data + at + 48, 8);
    }
    // Written as a subtraction so that the sum cannot overflow. From here on directory_end is at
    // most size, so a read that stays below directory_end stays in the data.
    if (directory > size || directory_size > size - directory) {
        Refuse("the TorchScript archive's directory runs past the archive's end");
    }
    uint64_t p = directory;
    const uint64_t directory_end = directory + directory_size;
    // The entry count comes from the body, but each round moves p by at least the 46 fixed bytes,
    // so a huge count ends in a refusal once the directory is used up.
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
        // The three lengths belong to this entry alone, so they are checked before the name and
        // the extra field are read.
        if (p + 46 + name_size + extra_size + comment_size > directory_end) {
            Refuse("the TorchScript archive's directory is broken at entry " + std::to_string(i));
        }
        const std::string name(reinterpret_cast<const char*>(data + p + 46), name_size);
        // The zip64 extra field holds the values their 32-bit fields cannot.
        for (uint64_t e = p + 46 + name_size; e + 4 <= p + 46 + name_size + extra_size;) {
            const uint64_t id = Le(data + e, 2), length = Le(data + e + 2, 2);
            uint64_t q = e + 4;
            // A field that claims more than the extra area holds is cut at that area's end, so the
            // 8-byte reads below stay inside this entry.
            const uint64_t stop = std::min(e + 4 + length, p + 46 + name_size + extra_size);
            if (id == 1) {
                // The order matters: the field lists only the values whose 32-bit form is
                // saturated, in this sequence. If only local is 0xFFFFFFFF, the first 8 bytes are
                // local's, and the two sizes must not use them up.
                for (uint64_t* value : {&r.unpacked, &r.size, &local}) {
                    if (*value == 0xFFFFFFFF && q + 8 <= stop) {
                        *value = Le(data + q, 8);
                        q += 8;
                    }
                }
            }
            e += 4 + length;
        }
        // The local header has 30 fixed bytes, and the two lengths read from it below lie within
        // them.
        if (local > size || size - local < 30 || Le(data + local, 4) != 0x04034b50) {
            Refuse("the TorchScript archive's record " + Quoted(name) +
                   " starts outside the archive");
        }
        // The local header's own name and extra lengths are used, since its extra field may differ
        // in length from the directory's. With local 0, a name of 16 bytes and 50 extra bytes, the
        // data starts at 96.
        r.offset = local + 30 + Le(data + local + 26, 2) + Le(data + local + 28, 2);
        if (r.offset > size || r.size > size - r.offset) {
            Refuse("the TorchScript archive's record " + Quoted(name) +
                   " runs past the archive's end");
        }
        // Stored data is its own unpacked form, so the sizes must agree. CheckTensorStorage counts
        // elements from the unpacked size and relies on this for stored records.
        if (r.method == 0 && r.size != r.unpacked) {
            Refuse("the TorchScript archive's record " + Quoted(name) +
                   " is stored with two different sizes");
        }
        // A name listed twice keeps its last entry.
        records[name] = r;
        p += 46 + name_size + extra_size + comment_size;
    }
    return true;
}

// ---- TorchScript: the pickles that rebuild tensors ------------------------

struct Value;
using ValuePtr = std::shared_ptr<Value>;
// What PickleReader remembers of a pickled object: just enough to recognise a tensor being
// rebuilt, with the rest as kOther. The stack, the memo and tuples share values through pointers,
// and a value is not changed once pushed. A tuple therefore holds only values older than itself,
// and no cycle of pointers can form.
struct Value {
    enum class Kind { kMark, kNone, kInt, kText, kGlobal, kTuple, kStorage, kOther };
    Kind kind = Kind::kOther;
    // An int's value, or the element count a storage declares.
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

// Takes the "module name" form that GLOBAL builds. An unknown class gives 0, at which
// CheckTensorStorage leaves the tensor without a verdict.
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

// Runs a pickle's opcodes on a small stack machine without building any object. Read feeds Step
// one opcode at a time; when a REDUCE calls a tensor rebuild function, Reduce hands its arguments
// to CheckTensorStorage, which refuses a tensor that does not fit its record. The reader keeps
// pointers into the body and a reference to the records, so both must outlive it. It is good for
// one pass.
class PickleReader {
public:
    // `storages`: the folder of its storage records, under the archive's
    // own folder `prefix`.
    PickleReader(const uint8_t* data, size_t size, std::string pickle, std::string prefix,
                 std::string storages, const std::map<std::string, Record>& records)
        : at_(data), end_(data + size), pickle_(std::move(pickle)), prefix_(std::move(prefix)),
          storages_(std::move(storages)), records_(records) {}

    // Returns quietly when Step says to stop; any tensor met before that has been checked by then.
    // Running out of bytes first is refused.
    void Read() {
        while (at_ != end_) {
            const uint8_t op = *at_++;
            if (!Step(op)) return;
        }
        Malformed("ends before its STOP");
    }

private:
    // Never returns, so callers go on as if their condition held. Pop, for one, reads
    // stack_.back() straight after its test.
    [[noreturn]] void Malformed(const std::string& what) {
        Refuse("the TorchScript archive's " + pickle_ + " is malformed: it " + what);
    }

    // Compares n with the bytes left before moving, so at_ never passes end_. The pointer returned
    // leads into the body itself.
    const uint8_t* Take(size_t n) {
        if (n > static_cast<size_t>(end_ - at_)) Malformed("is cut short inside an opcode");
        const uint8_t* p = at_;
        at_ += n;
        return p;
    }
    uint64_t Unsigned(int bytes) { return Le(Take(static_cast<size_t>(bytes)), bytes); }
    // Returns the text without its newline and moves at_ past it.
    std::string Line() {
        const uint8_t* p = at_;
        while (p != end_ && *p != '\n') ++p;
        if (p == end_) Malformed("is cut short inside a line");
        std::string line(reinterpret_cast<const char*>(at_), static_cast<size_t>(p - at_));
        at_ = p + 1;
        return line;
    }

    // Only PopToMark may consume a mark. An opcode that meets one here has fewer operands than it
    // needs.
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
    // Removes the mark as well. Values come off last first, so 1, 2, 3 pushed after the mark are
    // collected as 3, 2, 1 and then turned round.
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
        // Bounds the memory a body can claim through its stack, since a single byte such as DUP is
        // enough to push one more value.
        if (stack_.size() > (1u << 20)) Malformed("grows its stack past a million values");
        stack_.push_back(std::move(v));
    }
    void PushText(size_t n) {
        auto v = Make(Value::Kind::kText);
        // Take refuses a length past the end before the text is allocated, so a false length
        // cannot ask for a huge string.
        const uint8_t* p = Take(n);
        v->text.assign(reinterpret_cast<const char*>(p), n);
        Push(v);
    }
    void PushInt(int64_t n) {
        auto v = Make(Value::Kind::kInt);
        v->number = n;
        Push(v);
    }
    // The value stays on the stack and the memo shares it. A key used again takes the new value.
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
        // Each opcode moves the stack as a real unpickler would, even where its value is of no
        // interest: Reduce finds its arguments and the tensor's name by their place on the stack.
        switch (op) {
        case 0x80: Take(1); return true;                       // PROTO
        case 0x95: Take(8); return true;                       // FRAME
        case '.': return false;                                // STOP
        case 'c': {                                            // GLOBAL
            auto v = Make(Value::Kind::kGlobal);
            v->text = Line();
            // A statement of its own, so that the module's line is read before the name's. The
            // lines "torch" and "FloatStorage" become "torch FloatStorage", the form
            // StorageElementBytes and Reduce compare with.
            v->text += " " + Line();
            Push(v);
            return true;
        }
        case 0x93: {                                           // STACK_GLOBAL
            // The name was pushed last, so it is popped first; declarators are evaluated from left
            // to right.
            const ValuePtr name = Pop(), module = Pop();
            auto v = Make(Value::Kind::kGlobal);
            v->text = module->text + " " + name->text;
            Push(v);
            return true;
        }
        case 'q': Remember(Unsigned(1)); return true;          // BINPUT
        case 'r': Remember(Unsigned(4)); return true;          // LONG_BINPUT
        // MEMOIZE carries no key: the memo's current size is the key, so the first entry is 0.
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
            // Filled from the back, because the last item is on top. For 0x86 there are two items:
            // items[1] is popped first, then items[0].
            for (size_t i = items.size(); i-- > 0;) items[i] = Pop();
            Push(Tuple(std::move(items)));
            return true;
        }
        // Lists keep no items: tensors take their sizes as tuples, and a
        // list appended to itself would hold itself.
        case 'l': case 'd': PopToMark(); Push(Make(Value::Kind::kOther)); return true;
        // The items go, and the list under the mark stays as the result. Top only makes sure that
        // it is there.
        case 'e': PopToMark(); Top(); return true;             // APPENDS
        case 'a': Pop(); Top(); return true;                   // APPEND
        case 'u': case 0x90: PopToMark(); Top(); return true;  // SETITEMS, ADDITEMS
        case 's': Pop(); Pop(); Top(); return true;            // SETITEM
        // Goes through int32_t to keep the sign: FF FF FF FF is -1, not 4294967295.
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
                // The number is two's complement, so a set top bit is extended upwards: the single
                // byte FF becomes -1, while FF 00 stays 255. The test n < 8 also prevents a shift
                // by 64 bits, which is undefined.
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
            // Compared in 64 bits before the cast, which could cut the length down where size_t is
            // narrower.
            if (n > static_cast<uint64_t>(end_ - at_)) Malformed("is cut short inside a text");
            PushText(static_cast<size_t>(n));
            return true;
        }
        case 'N': Push(Make(Value::Kind::kNone)); return true;
        case 0x88: case 0x89: PushInt(op == 0x88); return true;  // NEWTRUE, NEWFALSE
        case 'Q': Push(PersistentId(Pop())); return true;      // BINPERSID
        case 'R': {                                            // REDUCE
            // Both operands must be off the stack before Reduce runs, since it looks for the
            // tensor's name in the value below them.
            const ValuePtr args = Pop(), callable = Pop();
            Push(Reduce(*callable, *args));
            return true;
        }
        case 0x81: Pop(); Pop(); Push(Make(Value::Kind::kOther)); return true;  // NEWOBJ
        // NEWOBJ_EX: class, arguments and keyword arguments.
        case 0x92: Pop(); Pop(); Pop(); Push(Make(Value::Kind::kOther)); return true;
        case 'b': Pop(); Top(); return true;                   // BUILD
        case '0': Pop(); return true;                          // POP
        case '1': PopToMark(); return true;                    // POP_MARK
        // Push takes its argument by value, so the pointer is copied before the stack grows and
        // Top's reference goes stale.
        case '2': Push(Top()); return true;                    // DUP
        // An opcode not handled here has unknown operands, so reading cannot go on in step.
        default: return false;
        }
    }

    // Turns the tuple ("storage", class, key, location, element count) into a kStorage value; the
    // location is not looked at. An id of another shape becomes kOther, which Reduce does not take
    // for a storage.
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

    // On false, out may hold the items before the one that failed, so the caller must not use it.
    // An empty tuple succeeds: it is the shape of a scalar.
    static bool Ints(const Value& v, std::vector<int64_t>& out) {
        if (v.kind != Value::Kind::kTuple) return false;
        for (const ValuePtr& item : v.items) {
            if (item->kind != Value::Kind::kInt) return false;
            out.push_back(item->number);
        }
        return true;
    }

    // The arguments start with storage, offset, sizes and strides, and further ones are ignored.
    // The result is kOther even for a tensor, since nothing later needs to know it was one.
    ValuePtr Reduce(const Value& callable, const Value& args) {
        const bool rebuild = callable.kind == Value::Kind::kGlobal &&
                             (callable.text == "torch._utils _rebuild_tensor_v2" ||
                              callable.text == "torch._utils _rebuild_tensor");
        if (rebuild && args.kind == Value::Kind::kTuple && args.items.size() >= 4 &&
            args.items[0]->kind == Value::Kind::kStorage) {
            std::string name;
            // When a tensor is a named member, its name was pushed just before it and now lies on
            // top. The name serves only the message, so a missing one does no harm.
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

    // Refuses a tensor whose record is missing, whose storage declares more elements than the
    // record holds, or whose last element lies past that record. Sizes (2, 3) with strides (3, 1)
    // and offset 0 reach 1 + 1*3 + 2*1 = 6 elements, which just fit a 24-byte record of 4-byte
    // floats.
    void CheckTensorStorage(const std::string& name, const Value& storage, int64_t offset,
                            const std::vector<int64_t>& sizes,
                            const std::vector<int64_t>& strides) {
        const int bytes = StorageElementBytes(storage.type);
        // Must come before the division by bytes below.
        if (bytes == 0) return;
        const std::string key = storages_ + storage.text;
        const std::string tensor = "the tensor " + (name.empty() ? std::string() : Quoted(name) + " ") +
                                   "of " + pickle_ + " (storage " + key + ")";
        const auto record = records_.find(prefix_ + key);
        // The lines below use the record found, so they count on Refuse not returning.
        if (record == records_.end()) Refuse(tensor + " has no record in the archive");
        // Rounds down: 10 bytes hold two 4-byte elements.
        const uint64_t held = record->second.unpacked / static_cast<uint64_t>(bytes);
        // The sign is tested first, as the cast would turn a negative count into a huge one. A
        // count below what the record holds is accepted.
        if (storage.number < 0 || static_cast<uint64_t>(storage.number) > held) {
            Refuse(tensor + " declares " + std::to_string(storage.number) +
                   " elements; its record holds " + std::to_string(held));
        }
        // The loop below indexes both lists with one i, so their lengths must match.
        if (sizes.size() != strides.size()) {
            Refuse(tensor + " has sizes " + List(sizes) + " but strides " + List(strides));
        }
        if (offset < 0) Refuse(tensor + " starts at the negative offset " + std::to_string(offset));
        // The last element it reaches, one past: offset + sum((size - 1) * stride) + 1.
        constexpr uint64_t kLimit = uint64_t{1} << 62;
        // Cannot wrap: the offset is at most 2^63 - 1. With no dimensions this is already the
        // answer, a single element at the offset.
        uint64_t extent = static_cast<uint64_t>(offset) + 1;
        for (size_t i = 0; i < sizes.size(); ++i) {
            if (sizes[i] < 0 || strides[i] < 0) {
                Refuse(tensor + " has sizes " + List(sizes) + " and strides " + List(strides) +
                       ", which hold a negative value");
            }
            // A dimension of size 0 leaves no elements, so the tensor reaches nothing, whatever
            // its offset; size - 1 below would also turn negative.
            if (sizes[i] == 0) {
                extent = 0;
                break;
            }
            uint64_t step = 0;
            if (!MultiplyWithin(static_cast<uint64_t>(sizes[i] - 1),
                                static_cast<uint64_t>(strides[i]), kLimit, step) ||
                extent + step > kLimit) {
                // Stands for "too far" in place of a sum that might wrap. A stored record holds
                // far fewer elements, as the archive's own size bounds it.
                extent = kLimit;
                break;
            }
            extent += step;
        }
        // extent is one past the last element, so a tensor that ends exactly at held still fits.
        if (extent > held) {
            Refuse(tensor + " of sizes " + List(sizes) + ", strides " + List(strides) +
                   " and offset " + std::to_string(offset) + " reaches past its storage of " +
                   std::to_string(held) + " elements");
        }
    }

    const uint8_t* at_;
    const uint8_t* end_;
    // prefix_ and storages_ end in a slash: "m/", "data/" and the key "0" join to the record name
    // "m/data/0".
    std::string pickle_, prefix_, storages_;
    const std::map<std::string, Record>& records_;
    // Marks lie among the values here, so Pop and Top have to tell them apart.
    std::vector<ValuePtr> stack_;
    std::map<uint64_t, ValuePtr> memo_;
};

}  // namespace

// Finds the archive's folder and runs a PickleReader over each of its two pickles. Returning
// without a refusal is no verdict that the body is a TorchScript archive: bytes without a zip
// directory, or without a data.pkl, also return quietly.
void CheckTorchBody(const uint8_t* data, size_t size) {
    std::map<std::string, Record> records;
    if (!ReadArchive(data, size, records)) return;
    std::string prefix;
    bool found = false;
    for (const auto& [name, record] : records) {
        const size_t slash = name.find('/');
        // Tested at the first slash, so data.pkl must lie directly in a top folder: "m/data.pkl"
        // matches, "m/x/data.pkl" does not.
        if (slash != std::string::npos && name.compare(slash, std::string::npos, "/data.pkl") == 0) {
            prefix = name.substr(0, slash + 1);
            found = true;
            break;
        }
    }
    if (!found) return;
    for (const char* pickle : {"data", "constants"}) {
        const auto it = records.find(prefix + pickle + ".pkl");
        // The reader needs the pickle's plain bytes, which only a stored record has in place.
        // Either pickle may be absent.
        if (it == records.end() || it->second.method != 0) continue;
        // ReadArchive has bounded offset and size. Each pickle's storages lie in the folder of its
        // own name: data/ for data.pkl, constants/ for constants.pkl.
        PickleReader(data + it->second.offset, static_cast<size_t>(it->second.size),
                     std::string(pickle) + ".pkl", prefix, std::string(pickle) + "/", records)
            .Read();
    }
}

}  // namespace tervix::backend
