// The calls that make an image's answer in run, and their timing.
#include <algorithm>
#include <functional>
#include <numeric>

#include "params/json.h"
#include "run_answer.h"

namespace tervix::tool {

// The names are string literals, so the pointer stays valid for good. RunImage puts them into its
// refusal, as in "the model cannot detect it".
const char* TaskName(Task task) {
    switch (task) {
        case Task::kClassify: return "classify";
        case Task::kDetect: return "detect";
        case Task::kSegment: return "segment";
        default: return "unknown";
    }
}

// A negative index is tested before the cast, which would turn it into a huge size. With 3 labels,
// index 2 gives the last label, 3 gives "class 3" and -1 gives "class -1".
std::string LabelOf(const std::vector<std::string>& labels, int index) {
    if (index >= 0 && static_cast<size_t>(index) < labels.size()) {
        return labels[static_cast<size_t>(index)];
    }
    return "class " + std::to_string(index);
}

// The text is copied into a string, so the result does not depend on the engine's buffer. A null
// or empty text is replaced, so that messages built around it still read as a sentence.
std::string EngineError(const LibraryExports& lib, TervixHandle h) {
    const char* text = lib.GetErrorString(h);
    return text != nullptr && *text != '\0' ? text : "no reason given";
}

namespace {

// The record borrows the picture's pixels instead of copying them, so the picture must outlive
// each call made with it.
TervixImage ImageRecord(const Picture& picture) {
    TervixImage image{};
    image.width = picture.width;
    image.height = picture.height;
    image.channels = picture.channels;
    // Rows lie back to back without padding: 640 pixels of 3 channels make a stride of 1920 bytes.
    image.stride = picture.width * picture.channels;
    image.pixel_order = TERVIX_PIXELS_AS_STORED;
    image.pixels = picture.pixels.data();
    return image;
}

}  // namespace

// The task of a model when --task does not give it. A parameter text that
// names a "detection_layout" makes a detector. Otherwise the network's
// output tells, as the engine reads it: a class vector classifies, class
// maps segment, a table of boxes detects. Each is asked for in that order
// on the first image, and the first call the engine takes decides.
Task InferTask(const LibraryExports& lib, TervixHandle h,
               const std::string& param_text, const Picture& picture,
               std::string& why) {
    rapidjson::Document doc;
    doc.Parse(param_text.c_str(), param_text.size());
    // The order matters, as FindMember may only be asked of an object. A text that is not JSON is
    // no failure here: the engine's calls below decide instead.
    if (!doc.HasParseError() && doc.IsObject() &&
        doc.FindMember("detection_layout") != doc.MemberEnd()) {
        return Task::kDetect;
    }
    TervixImage image = ImageRecord(picture);
    TervixClass best{};
    // A nonzero return means that the engine took the call. No score array is passed, since only
    // acceptance counts here and best is dropped.
    if (lib.ClsInfer(h, &image, &best, nullptr) != 0) return Task::kClassify;
    // The reason is fetched before the next call is tried, while it is still the last failure.
    // When a later call is taken, why keeps the earlier reasons, so callers should go by the
    // returned task and not by an empty why.
    why = "as classes: " + EngineError(lib, h);
    std::vector<uint8_t> mask(static_cast<size_t>(picture.width) * picture.height);
    if (lib.SegInferV2(h, &image, mask.data(), nullptr) != 0) return Task::kSegment;
    why += "; as class maps: " + EngineError(lib, h);
    TervixBox box{};
    int32_t found = 0;
    // Room for one box is enough, as the boxes themselves are not used.
    if (lib.DetInferV2(h, &image, &box, 1, &found, TERVIX_DET_SCORE_THRESHOLD,
                       TERVIX_DET_NMS_THRESHOLD) != 0) {
        return Task::kDetect;
    }
    why += "; as boxes: " + EngineError(lib, h);
    return Task::kUnknown;
}

// The fraction is kept: 1500 microseconds become 1.5.
double Milliseconds(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

namespace {

// Times repeat more calls of call, with a progress line on a terminal once
// they have taken over a second.
std::vector<double> Repeat(int32_t repeat, const std::function<bool()>& call,
                           Streams& io, const std::string& shown) {
    std::vector<double> times;
    times.reserve(static_cast<size_t>(repeat));
    const bool terminal = StderrIsTerminal();
    const Clock::time_point start = Clock::now();
    Clock::time_point shown_at = start;
    bool progress = false;
    for (int32_t i = 0; i < repeat; ++i) {
        const Clock::time_point before = Clock::now();
        // A failed call drops the times so far. RunImage calls this with repeat above zero only,
        // so an empty result there can only mean failure.
        if (!call()) return {};
        const Clock::time_point after = Clock::now();
        times.push_back(Milliseconds(after - before));
        // Printing happens after the call's end is taken and before the next start, so it does not
        // count in the times. Lines come at least 200 ms apart, to keep fast calls from flooding
        // the terminal.
        if (terminal && after - start > std::chrono::seconds(1) &&
            after - shown_at > std::chrono::milliseconds(200)) {
            io.err << "\r" << shown << ": call " << (i + 1) << " of " << repeat
                   << std::flush;
            shown_at = after;
            progress = true;
        }
    }
    // Blanks overwrite the progress line. Besides shown it takes at most 31 characters, 11 of
    // fixed text and two numbers of up to 10 digits, so 40 cover it.
    if (progress) io.err << "\r" << std::string(shown.size() + 40, ' ') << "\r";
    std::sort(times.begin(), times.end());
    return times;
}

}  // namespace

Answer RunImage(const LibraryExports& lib, TervixHandle h, const RunOptions& o,
                Task task, int32_t classes, const Picture& picture,
                Streams& io, const std::string& shown) {
    Answer answer;
    answer.task = task;
    TervixImage image = ImageRecord(picture);
    // The call captures by reference, so the buffers are declared out here to outlive the switch.
    // The first call, the retries and the repeats all go through it.
    std::function<bool()> call;
    std::vector<float> scores;
    TervixClass best{};
    std::vector<TervixBox> boxes;
    int32_t found = 0;
    std::vector<float> probability;
    switch (task) {
        case Task::kClassify:
            // The score buffer is sized by classes before the engine fills it, so a count of zero
            // or less has to stop here.
            if (classes <= 0) {
                ThrowFailure(shown, "the model names no classes (" +
                                        EngineError(lib, h) + ")");
            }
            scores.assign(static_cast<size_t>(classes), 0.0f);
            call = [&] { return lib.ClsInfer(h, &image, &best, scores.data()) != 0; };
            break;
        case Task::kDetect:
            boxes.resize(256);
            // Data pointer and size are read anew at each call, which is how the loop below passes
            // on its larger buffer.
            call = [&] {
                return lib.DetInferV2(h, &image, boxes.data(),
                                      static_cast<int32_t>(boxes.size()), &found,
                                      o.score, o.nms) != 0;
            };
            break;
        // Each task besides classify and detect is run as segment, here and in the second switch.
        // The two must agree, since the second reads the buffers set up here.
        default:
            answer.mask.assign(static_cast<size_t>(picture.width) * picture.height, 0);
            if (o.probability) probability.assign(answer.mask.size(), 0.0f);
            call = [&] {
                return lib.SegInferV2(h, &image, answer.mask.data(),
                                      o.probability ? probability.data() : nullptr) != 0;
            };
            break;
    }

    // Only the first call counts in first_ms. Retries for more boxes are left out of it.
    const Clock::time_point before = Clock::now();
    bool ok = call();
    answer.timing.first_ms = Milliseconds(Clock::now() - before);
    // A detector may find more boxes than there is room for: ask again
    // with more room until they fit.
    while (ok && task == Task::kDetect &&
           static_cast<size_t>(found) == boxes.size() && boxes.size() < (1u << 20)) {
        // A full buffer may have cut the list, so it grows from 256 to 1024, 4096 and so on. At
        // 1048576 the loop ends and the boxes found so far are kept.
        boxes.resize(boxes.size() * 4);
        ok = call();
    }
    if (!ok) {
        ThrowFailure(shown, std::string("the model cannot ") + TaskName(task) +
                                " it: " + EngineError(lib, h));
    }

    switch (task) {
        case Task::kClassify: {
            std::vector<int> order(scores.size());
            std::iota(order.begin(), order.end(), 0);
            // Indices are sorted instead of scores, so each keeps its class. Equal scores stay in
            // index order.
            std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
                return scores[static_cast<size_t>(a)] > scores[static_cast<size_t>(b)];
            });
            // With 3 classes and a top of 5, all 3 are listed.
            order.resize(std::min(order.size(), static_cast<size_t>(o.top)));
            for (int index : order) {
                answer.top.push_back(TervixClass{index, scores[static_cast<size_t>(index)]});
            }
            break;
        }
        case Task::kDetect:
            answer.boxes.assign(boxes.begin(), boxes.begin() + found);
            break;
        default: {
            const size_t kinds = 256;  // a mask's byte
            // A mask byte cannot exceed 255, so it indexes these tables without a range check.
            std::vector<int64_t> counts(kinds, 0);
            std::vector<double> sums(kinds, 0.0);
            double total = 0;
            for (size_t i = 0; i < answer.mask.size(); ++i) {
                ++counts[answer.mask[i]];
                if (o.probability) {
                    sums[answer.mask[i]] += probability[i];
                    total += probability[i];
                }
            }
            const double pixels = static_cast<double>(answer.mask.size());
            for (size_t k = 0; k < kinds; ++k) {
                // Absent classes are skipped, which also avoids a division by zero. Of 1000
                // pixels, 200 of class 7 give a share of 0.2. Without probability the sums stay 0,
                // and so do the means.
                if (counts[k] == 0) continue;
                answer.classes.push_back(ClassShare{
                    static_cast<int>(k), counts[k], counts[k] / pixels,
                    sums[k] / static_cast<double>(counts[k])});
            }
            answer.mean_probability = total / pixels;
            break;
        }
    }

    if (o.repeat > 0) {
        answer.timed = true;
        // The repeats write into the same buffers. The top classes and boxes were already copied
        // out and the shares computed, while the mask is overwritten in place.
        answer.timing.calls_ms = Repeat(o.repeat, call, io, shown);
        if (answer.timing.calls_ms.empty()) {
            ThrowFailure(shown, std::string("a repeated call failed: ") +
                                    EngineError(lib, h));
        }
    }
    return answer;
}

}  // namespace tervix::tool
