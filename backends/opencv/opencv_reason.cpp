#include "opencv_reason.h"

#include <regex>

namespace tervix::backend::opencv {

std::string ReasonFromOpenCv(const std::string& description) {
    // The head OpenCV writes before a message, wherever a rethrow nested it.
    static const std::regex head(
        R"(OpenCV\([^)]*\) [^\n]*?:[0-9]+: error: \(-?[0-9]+:[^)]*\) ?)");
    static const std::regex tail(R"( ?in function '[^'\n]*')");
    // Multi-line descriptions: "> " before each line.
    static const std::regex marks(R"((^|\n)> )");
    std::string text = std::regex_replace(description, head, "");
    text = std::regex_replace(text, tail, "");
    text = std::regex_replace(text, marks, "$1");
    for (char& c : text) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    // No blank left at either end or doubled by the cuts.
    std::string out;
    for (const char c : text) {
        if (c == ' ' && (out.empty() || out.back() == ' ')) continue;
        out += c;
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out.empty() ? std::string("OpenCV gave no description") : out;
}

}  // namespace tervix::backend::opencv
