// An image's answer in run as text, as JSON and drawn.
#include <cmath>
#include <cstdio>
#include <numeric>

#include "fields.h"
#include "run_answer.h"
#include "run_draw.h"

namespace tervix::tool {
namespace {

// Turns one image's finished answer into text lines, a JSON object or a picture to be drawn.
// PrintText, PrintJson and Drawing each switch on the task in the answer, with classification and
// detection as named cases and segmentation as the default. They share no state and compute little
// themselves: labels are looked up by class index, and the timing figures come from the same two
// helpers in both printed forms. A timed answer must bring at least one call time, in ascending
// order, since the first, last and middle entries are printed as minimum, maximum and median.
std::string Fixed(double value, int digits) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", digits, value);
    return buf;
}

// Needs ascending, non-empty input. An even count takes the mean of the two middle values: 1, 2,
// 4, 10 gives (2 + 4) / 2 = 3.
double Median(const std::vector<double>& sorted) {
    const size_t n = sorted.size();
    return n % 2 == 1 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
}

// The rate comes from the summed call times, not from the median: four calls of 5 ms each give
// 1000 * 4 / 20 = 200. A total of zero yields 0 instead of a division by zero.
double CallsPerSecond(const std::vector<double>& ms) {
    const double total = std::accumulate(ms.begin(), ms.end(), 0.0);
    return total > 0 ? 1000.0 * static_cast<double>(ms.size()) / total : 0.0;
}

}  // namespace

// The first line is left open after the task name, and each case of the switch finishes it in its
// own way before writing its indented lines. The drawing's path and the timing follow for every
// task.
void PrintText(std::ostream& out, const std::string& shown, const Picture& picture,
               const Answer& a, const std::vector<std::string>& labels,
               const RunOptions& o, const std::string& drawing) {
    out << shown << ": " << picture.width << " x " << picture.height << ", "
        << TaskName(a.task);
    switch (a.task) {
        case Task::kClassify:
            out << '\n';
            for (const TervixClass& c : a.top) {
                out << "  " << LabelOf(labels, c.index) << " (" << c.index
                    << ")  " << Fixed(c.score, 6) << '\n';
            }
            break;
        case Task::kDetect:
            out << ", " << a.boxes.size() << (a.boxes.size() == 1 ? " box" : " boxes")
                << " at score " << FormatFloat(o.score) << ", nms "
                << FormatFloat(o.nms) << '\n';
            for (const TervixBox& b : a.boxes) {
                out << "  " << LabelOf(labels, b.class_index) << " ("
                    << b.class_index << ")  " << Fixed(b.score, 6) << "  left "
                    << b.left << " top " << b.top << " right " << b.right
                    << " bottom " << b.bottom << '\n';
            }
            break;
        default:
            // The mean probabilities are shown only when the options asked for them, both for the
            // whole image and for each class.
            if (o.probability) {
                out << ", mean probability " << Fixed(a.mean_probability, 6);
            }
            out << '\n';
            for (const ClassShare& c : a.classes) {
                // The share is a fraction, so 0.25 is printed as 25.00%; PrintJson writes the
                // fraction itself.
                out << "  " << LabelOf(labels, c.index) << " (" << c.index
                    << ")  " << c.pixels << " pixels  "
                    << Fixed(100.0 * c.share, 2) << "%";
                if (o.probability) {
                    out << "  mean probability " << Fixed(c.mean_probability, 6);
                }
                out << '\n';
            }
            break;
    }
    if (!drawing.empty()) out << "  drawn into " << drawing << '\n';
    if (a.timed) {
        const std::vector<double>& ms = a.timing.calls_ms;
        // The time to open and the first call are printed apart from the list of calls, so they
        // count in neither the median nor the rate.
        out << "  open " << Fixed(a.timing.open_ms, 3) << " ms\n"
            << "  first call " << Fixed(a.timing.first_ms, 3) << " ms\n"
            << "  " << ms.size() << (ms.size() == 1 ? " call" : " calls")
            << ": min " << Fixed(ms.front(), 3) << " ms, median "
            << Fixed(Median(ms), 3) << " ms, max " << Fixed(ms.back(), 3)
            << " ms\n"
            << "  " << Fixed(CallsPerSecond(ms), 1) << " calls per second\n";
    }
}

namespace {

// A float in the shortest form that reads back as the same float.
void WriteFloat(JsonWriter& w, float value) {
    // JSON has no notation for NaN or infinity, so such a value is written as null to keep the
    // output parseable.
    if (!std::isfinite(value)) {
        w.Null();
        return;
    }
    const std::string text = FormatFloat(value);
    // The text goes in as it is, marked as a number. Widened to double, the float 0.1 would be
    // written as 0.10000000149011612.
    w.RawValue(text.c_str(), text.size(), rapidjson::kNumberType);
}

// Times to a tenth of a microsecond.
void WriteMilliseconds(JsonWriter& w, double ms) {
    // Rounded text is passed on raw, because a double written directly would show all its digits:
    // 1.23456 becomes 1.2346.
    const std::string text = Fixed(ms, 4);
    w.RawValue(text.c_str(), text.size(), rapidjson::kNumberType);
}

}  // namespace

// Writes the same answer as PrintText under fixed keys. The keys up to "task" are common to all
// tasks, and the value of "task" tells a reader which ones follow. The object is built in memory
// and reaches the stream only once it is complete.
void PrintJson(std::ostream& out, const std::string& shown, const Picture& picture,
               const Answer& a, const std::vector<std::string>& labels,
               const RunOptions& o, const std::string& drawing) {
    rapidjson::StringBuffer buffer;
    JsonWriter w(buffer);
    w.StartObject();
    w.Key("image");
    WriteString(w, shown);
    w.Key("width");
    w.Int(picture.width);
    w.Key("height");
    w.Int(picture.height);
    w.Key("channels");
    w.Int(picture.channels);
    w.Key("task");
    w.String(TaskName(a.task));
    switch (a.task) {
        case Task::kClassify:
            w.Key("top");
            w.StartArray();
            for (const TervixClass& c : a.top) {
                w.StartObject();
                w.Key("index");
                w.Int(c.index);
                w.Key("label");
                WriteString(w, LabelOf(labels, c.index));
                w.Key("probability");
                WriteFloat(w, c.score);
                w.EndObject();
            }
            w.EndArray();
            break;
        case Task::kDetect:
            // The thresholds in effect are recorded with the boxes, since they decide which boxes
            // are in the list.
            w.Key("score_threshold");
            WriteFloat(w, o.score);
            w.Key("nms_threshold");
            WriteFloat(w, o.nms);
            w.Key("boxes");
            w.StartArray();
            for (const TervixBox& b : a.boxes) {
                w.StartObject();
                w.Key("index");
                w.Int(b.class_index);
                w.Key("label");
                WriteString(w, LabelOf(labels, b.class_index));
                w.Key("score");
                WriteFloat(w, b.score);
                w.Key("left");
                w.Int(b.left);
                w.Key("top");
                w.Int(b.top);
                w.Key("right");
                w.Int(b.right);
                w.Key("bottom");
                w.Int(b.bottom);
                w.EndObject();
            }
            w.EndArray();
            break;
        default:
            w.Key("classes");
            w.StartArray();
            for (const ClassShare& c : a.classes) {
                w.StartObject();
                w.Key("index");
                w.Int(c.index);
                w.Key("label");
                WriteString(w, LabelOf(labels, c.index));
                w.Key("pixels");
                w.Int64(c.pixels);
                w.Key("share");
                w.Double(c.share);
                if (o.probability) {
                    w.Key("mean_probability");
                    w.Double(c.mean_probability);
                }
                w.EndObject();
            }
            w.EndArray();
            // Left out, not written as zero, when no probabilities were asked for, so a reader can
            // tell the two apart.
            if (o.probability) {
                w.Key("mean_probability");
                w.Double(a.mean_probability);
            }
            break;
    }
    // "drawing" and "timing" are optional keys: an empty path or an untimed run leaves them out.
    if (!drawing.empty()) {
        w.Key("drawing");
        WriteString(w, drawing);
    }
    if (a.timed) {
        const std::vector<double>& ms = a.timing.calls_ms;
        w.Key("timing");
        w.StartObject();
        w.Key("open_ms");
        WriteMilliseconds(w, a.timing.open_ms);
        w.Key("first_ms");
        WriteMilliseconds(w, a.timing.first_ms);
        w.Key("calls");
        w.Uint64(ms.size());
        w.Key("min_ms");
        WriteMilliseconds(w, ms.front());
        w.Key("median_ms");
        WriteMilliseconds(w, Median(ms));
        w.Key("max_ms");
        WriteMilliseconds(w, ms.back());
        w.Key("calls_per_second");
        w.Double(CallsPerSecond(ms));
        w.EndObject();
    }
    w.EndObject();
    out << buffer.GetString() << '\n';
}

// Hands the picture and the labelled results to the drawing function for the task and returns what
// it draws; the source picture is not changed.
Picture Drawing(const Picture& picture, const Answer& a,
                const std::vector<std::string>& labels) {
    switch (a.task) {
        case Task::kClassify: {
            // The first entry is taken as the best, so a classification answer must hold at least
            // one class.
            const TervixClass& best = a.top.front();
            return DrawClassification(picture, LabelOf(labels, best.index),
                                      best.index, best.score);
        }
        case Task::kDetect: {
            std::vector<DrawnBox> boxes;
            for (const TervixBox& b : a.boxes) {
                // Filled by position, so the order here has to follow the members of DrawnBox.
                boxes.push_back(DrawnBox{b.class_index, b.score, b.left, b.top,
                                         b.right, b.bottom,
                                         LabelOf(labels, b.class_index)});
            }
            return DrawDetections(picture, boxes);
        }
        default: {
            std::vector<LegendEntry> present;
            for (const ClassShare& c : a.classes) {
                // The legend gets just the classes listed in the answer, each with its share; the
                // mask supplies the class of the pixels.
                present.push_back(LegendEntry{c.index, LabelOf(labels, c.index), c.share});
            }
            return DrawSegmentation(picture, a.mask, present);
        }
    }
}

}  // namespace tervix::tool
