/*
 * Parses protobuf text format into a tree of TextNode without a schema: each field becomes a child
 * with a name and either a text value or children of its own. One parser object moves a single
 * position forward through the text, and Message calls itself for nested messages. Values stay
 * text, so callers convert and check them. Errors in the text surface as std::runtime_error.
 */
#include "prototxt.h"

#include <cctype>
#include <stdexcept>

namespace tervix::backend::opencv {
namespace {

[[noreturn]] void Malformed(const char* what) {
    throw std::runtime_error(what);
}

class TextParser {
public:
    explicit TextParser(const std::string& text) : text_(text) {}

    // Reads fields into node until its message ends. A nested call starts just after the opening
    // mark and consumes the closing brace, while the root call ends only at the end of the text.
    // Empty text therefore gives a root without children.
    void Message(TextNode& node, bool nested) {
        for (;;) {
            SkipSpace();
            if (pos_ == text_.size()) {
                if (nested) Malformed("the prototxt ends inside a message");
                return;
            }
            if (text_[pos_] == '}') {
                if (!nested) Malformed("the prototxt closes a message it never opened");
                ++pos_;
                return;
            }
            // This counts fields over the whole text and never goes down, so it bounds the size of
            // the tree: field 100001 is refused.
            if (++depth_guard_ > 100000) Malformed("the prototxt is too large");
            auto child = std::make_unique<TextNode>();
            child->name = Identifier();
            SkipSpace();
            bool colon = false;
            if (pos_ < text_.size() && text_[pos_] == ':') {
                colon = true;
                ++pos_;
                SkipSpace();
            }
            if (pos_ < text_.size() && (text_[pos_] == '{' || text_[pos_] == '<')) {
                ++pos_;
                child->message = true;
                // Each level is a recursive call, so this limit keeps hostile or broken text from
                // exhausting the stack. 64 open levels pass and the 65th is refused.
                if (++depth_ > 64) Malformed("the prototxt nests too deeply");
                Message(*child, true);
                --depth_;
            } else if (colon) {
                child->value = Scalar();
            } else {
                Malformed("the prototxt has a field without a value");
            }
            node.children.push_back(std::move(child));
            SkipSpace();
            if (pos_ < text_.size() && (text_[pos_] == ',' || text_[pos_] == ';')) ++pos_;
        }
    }

private:
    void SkipSpace() {
        while (pos_ < text_.size()) {
            const char c = text_[pos_];
            if (c == '#') {
                while (pos_ < text_.size() && text_[pos_] != '\n') ++pos_;
            } else if (std::isspace(static_cast<unsigned char>(c))) {
                ++pos_;
            } else {
                return;
            }
        }
    }

    std::string Identifier() {
        const size_t start = pos_;
        while (pos_ < text_.size() &&
               (std::isalnum(static_cast<unsigned char>(text_[pos_])) ||
                text_[pos_] == '_')) {
            ++pos_;
        }
        if (start == pos_) Malformed("the prototxt has a field without a name");
        return text_.substr(start, pos_ - start);
    }

    std::string Scalar() {
        if (pos_ < text_.size() && (text_[pos_] == '"' || text_[pos_] == '\'')) {
            const char quote = text_[pos_++];
            std::string value;
            while (pos_ < text_.size() && text_[pos_] != quote) {
                // The character after a backslash is taken as it stands, so an escaped quote does
                // not end the string.
                if (text_[pos_] == '\\' && pos_ + 1 < text_.size()) ++pos_;
                value += text_[pos_++];
            }
            if (pos_ == text_.size()) Malformed("the prototxt has an unclosed string");
            ++pos_;
            return value;
        }
        const size_t start = pos_;
        while (pos_ < text_.size() &&
               (std::isalnum(static_cast<unsigned char>(text_[pos_])) ||
                text_[pos_] == '_' || text_[pos_] == '-' || text_[pos_] == '+' ||
                text_[pos_] == '.')) {
            ++pos_;
        }
        if (start == pos_) Malformed("the prototxt has a field without a value");
        return text_.substr(start, pos_ - start);
    }

    // Held by reference, so the text must outlive the parser.
    const std::string& text_;
    size_t pos_ = 0;
    int depth_ = 0;
    size_t depth_guard_ = 0;
};

}  // namespace

// Returns the matches in text order, which callers rely on to pair fields by index. The nodes stay
// owned by this one, and the pointers are valid only while it keeps its children.
std::vector<const TextNode*> TextNode::All(const std::string& key) const {
    std::vector<const TextNode*> found;
    for (const auto& child : children) {
        if (child->name == key) found.push_back(child.get());
    }
    return found;
}

// With a repeated key the earliest in the text wins, and null means the key is absent.
const TextNode* TextNode::First(const std::string& key) const {
    for (const auto& child : children) {
        if (child->name == key) return child.get();
    }
    return nullptr;
}

TextNode ParsePrototxt(const std::string& text) {
    TextNode root;
    TextParser(text).Message(root, false);
    return root;
}

}  // namespace tervix::backend::opencv
