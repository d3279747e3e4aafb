// tervix-model run, the program itself, on the generated networks and on
// images it writes: every answer, printed and as JSON, against the same
// call made here through the library; the timing lines.
#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "tool_run_testing.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace tervix::engine_test::run_test {
namespace {

// Splits the printed output into blocks, one for each heading line. A line that does not begin
// with two spaces is a heading, and its key is the text before the first ": ", so an image path
// holding ": " would be cut short. A heading without that mark is taken whole, since substr then
// gets npos as its length.
std::map<std::string, std::vector<std::string>> TextAnswers(const std::string& out) {
    std::map<std::string, std::vector<std::string>> answers;
    std::string current;
    for (const std::string& line : Lines(out)) {
        if (line.compare(0, 2, "  ") != 0) {
            current = line.substr(0, line.find(": "));
            // Indexing alone creates the entry, so a heading with no answers under it still counts
            // as printed and maps to an empty list.
            answers[current];
        } else if (line.compare(0, 13, "  drawn into ") != 0) {
            // Lines telling where a picture was drawn are left out, so that the length of a block
            // equals the number of answers.
            answers[current].push_back(line);
        }
    }
    return answers;
}

// Stays an aggregate despite the default value, so a case can be written with two fields and
// leaves torch false.
struct TaskCase {
    const char* model;
    const char* task;  // as the tool tells it
    bool torch = false;  // a TORCH file of the TorchScript engine's tests
};

// Only the cases listed under TERVIX_TORCH_MODELS set torch, so a build without that macro can go
// straight on to the generated files.
std::string ModelOf(const TaskCase& c) {
#if defined(TERVIX_TORCH_MODELS)
    if (c.torch) return std::string(TERVIX_TORCH_MODELS) + "/" + c.model + ".pt";
#endif
    return DataPath(std::string(c.model) + ".model");
}

// GoogleTest finds this through the argument's namespace and uses it to name the parameter in
// messages. It has to stay in the same namespace as TaskCase, or the struct would be shown as raw
// bytes.
void PrintTo(const TaskCase& c, std::ostream* os) { *os << c.model; }

class EveryTask : public ToolRunTest, public ::testing::WithParamInterface<TaskCase> {};

// Runs the program twice over all the images in one call each time, then repeats each inference
// through the library on the same file's decoded pixels. The three branches rebuild the expected
// text line and JSON fields for their task.
TEST_P(EveryTask, PrintedAndJsonAnswersAreTheLibrarysForEveryImageForm) {
    const TaskCase& c = GetParam();
    const std::string model = ModelOf(c);
    // Width and height differ, so swapped sizes show up. The odd width also makes an RGB row 61 *
    // 3 = 183 bytes, which a BMP file has to pad to 184.
    const std::vector<std::string> images = PutImages(61, 47);

    std::vector<std::string> args{"run", model};
    args.insert(args.end(), images.begin(), images.end());
    // The segmentation branch below compares mean probabilities in both outputs, so they are asked
    // for here.
    if (std::string(c.task) == "segment") args.push_back("--probability");
    // The same three is used below when the expected order is cut.
    if (std::string(c.task) == "classify") args.insert(args.end(), {"--top", "3"});
    const ProgramResult text = Run(args);
    ASSERT_EQ(text.status, 0) << text.err;
    // Added only after the text run, so the two runs differ in nothing but the output form.
    args.push_back("--json");
    const ProgramResult json = Run(args);
    ASSERT_EQ(json.status, 0) << json.err;

    // Nothing but one object per image on the standard output; the
    // library's set-up lines went to the standard error.
    const std::vector<rapidjson::Document> docs = JsonLines(json);
    // Fatal, because the loop below takes docs[i] as the answer to images[i].
    ASSERT_EQ(docs.size(), images.size()) << json.out;
    EXPECT_EQ(json.out.find(test_support::OwnFolder().string()), std::string::npos);
    const auto answers = TextAnswers(text.out);

    Model m(model);
    ASSERT_NE(m.get(), 0u);
    const int32_t classes = Tervix_GetClassNum(m.get());
    for (size_t i = 0; i < images.size(); ++i) {
        SCOPED_TRACE(images[i]);
        // The record made from these pixels only points at their bytes, so pixels has to live as
        // long as image is used.
        const Pixels pixels = Decode(Contents(images[i]));
        TervixImage image = pixels.Record();
        const rapidjson::Value& doc = docs[i];
        EXPECT_STREQ(doc["image"].GetString(), images[i].c_str());
        EXPECT_EQ(doc["width"].GetInt(), pixels.width);
        EXPECT_EQ(doc["height"].GetInt(), pixels.height);
        EXPECT_EQ(doc["channels"].GetInt(), pixels.channels);
        EXPECT_STREQ(doc["task"].GetString(), c.task);
        // Fatal, because at() on the next line would throw for a path that has no heading.
        ASSERT_EQ(answers.count(images[i]), 1u) << text.out;
        const std::vector<std::string>& lines = answers.at(images[i]);

        if (std::string(c.task) == "classify") {
            std::vector<float> scores(static_cast<size_t>(classes));
            TervixClass best{};
            ASSERT_TRUE(Tervix_Cls_Infer(m.get(), &image, &best, scores.data()));
            std::vector<int> order(scores.size());
            for (size_t k = 0; k < order.size(); ++k) order[k] = static_cast<int>(k);
            // Being stable, the sort leaves equal scores in index order: 0.3, 0.4, 0.3 gives 1, 0,
            // 2. The tool has to break ties the same way to pass.
            std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
                return scores[static_cast<size_t>(a)] > scores[static_cast<size_t>(b)];
            });
            // A network with fewer than three classes keeps them all, so two classes mean two
            // expected lines.
            order.resize(std::min<size_t>(3, order.size()));
            const auto& top = doc["top"].GetArray();
            ASSERT_EQ(top.Size(), order.size());
            ASSERT_EQ(lines.size(), order.size());
            // Ties the sorted scores to the library's own choice of best class.
            EXPECT_EQ(order[0], best.index);
            for (size_t k = 0; k < order.size(); ++k) {
                const float p = scores[static_cast<size_t>(order[k])];
                EXPECT_EQ(top[k]["index"].GetInt(), order[k]);
                EXPECT_EQ(top[k]["label"].GetString(), Label(m.get(), order[k]));
                // Compared without tolerance, so the number in the JSON text must carry enough
                // digits to give the same float back.
                EXPECT_EQ(top[k]["probability"].GetFloat(), p);
                char expected[300];
                // With the fallback label, class 2 at 0.5 reads "  class 2 (2)  0.500000".
                std::snprintf(expected, sizeof expected, "  %s (%d)  %.6f",
                              Label(m.get(), order[k]).c_str(), order[k], p);
                EXPECT_EQ(lines[k], expected);
            }
        } else if (std::string(c.task) == "detect") {
            std::vector<TervixBox> boxes(256);
            int32_t found = 0;
            ASSERT_TRUE(Tervix_Det_Infer(m.get(), &image, boxes.data(), 256, &found));
            const auto& got = doc["boxes"].GetArray();
            // Without any box the loop below would compare nothing and the test would pass
            // emptily.
            ASSERT_GT(found, 0);
            ASSERT_EQ(got.Size(), static_cast<unsigned>(found));
            ASSERT_EQ(lines.size(), static_cast<size_t>(found));
            // Neither threshold was given on the command line, so the tool must report the
            // library's defaults.
            EXPECT_EQ(doc["score_threshold"].GetFloat(), TERVIX_DET_SCORE_THRESHOLD);
            EXPECT_EQ(doc["nms_threshold"].GetFloat(), TERVIX_DET_NMS_THRESHOLD);
            // Boxes are matched by position, so the tool has to keep the order in which the
            // library returns them.
            for (int32_t k = 0; k < found; ++k) {
                const TervixBox& b = boxes[static_cast<size_t>(k)];
                EXPECT_EQ(got[k]["index"].GetInt(), b.class_index);
                EXPECT_EQ(got[k]["label"].GetString(), Label(m.get(), b.class_index));
                EXPECT_EQ(got[k]["score"].GetFloat(), b.score);
                EXPECT_EQ(got[k]["left"].GetInt(), b.left);
                EXPECT_EQ(got[k]["top"].GetInt(), b.top);
                EXPECT_EQ(got[k]["right"].GetInt(), b.right);
                EXPECT_EQ(got[k]["bottom"].GetInt(), b.bottom);
                char expected[400];
                std::snprintf(expected, sizeof expected,
                              "  %s (%d)  %.6f  left %d top %d right %d bottom %d",
                              Label(m.get(), b.class_index).c_str(), b.class_index,
                              b.score, b.left, b.top, b.right, b.bottom);
                EXPECT_EQ(lines[static_cast<size_t>(k)], expected);
            }
        } else {
            // Counts pixels, not bytes: 61 * 47 = 2867 whatever the number of channels.
            const size_t n = static_cast<size_t>(pixels.width) * pixels.height;
            std::vector<uint8_t> mask(n);
            std::vector<float> probability(n);
            std::vector<int32_t> counts(static_cast<size_t>(classes));
            // The mask and probabilities come from one call and the pixel counts from another. The
            // means below divide sums from the first by counts from the second, so both must
            // describe the same segmentation.
            ASSERT_TRUE(Tervix_Seg_InferV2(m.get(), &image, mask.data(),
                                           probability.data()));
            ASSERT_TRUE(Tervix_Seg_InferV3(m.get(), &image, counts.data()));
            std::vector<double> sums(counts.size());
            double total = 0;
            for (size_t k = 0; k < n; ++k) {
                // Each pixel's probability goes to the class the mask gives it. A mask of 1, 1, 0
                // with 0.9, 0.7, 0.5 makes sums[1] 1.6, sums[0] 0.5 and total 2.1.
                sums[mask[k]] += probability[k];
                total += probability[k];
            }
            const auto& got = doc["classes"].GetArray();
            size_t row = 0;
            for (size_t k = 0; k < counts.size(); ++k) {
                // A class without pixels has no row in either output, so row can fall behind k:
                // counts of 10, 0, 5 put class 2 in row 1. Skipping it also keeps the divisions
                // below from dividing by zero.
                if (counts[k] == 0) continue;
                ASSERT_LT(row, got.Size());
                ASSERT_LT(row, lines.size());
                const rapidjson::Value& g = got[static_cast<unsigned>(row)];
                EXPECT_EQ(g["index"].GetInt(), static_cast<int>(k));
                EXPECT_EQ(g["label"].GetString(), Label(m.get(), static_cast<int>(k)));
                EXPECT_EQ(g["pixels"].GetInt(), counts[k]);
                // The JSON holds a fraction and the text a percentage: 717 of 2867 pixels is about
                // 0.2501 here and "25.01%" in the line below.
                EXPECT_DOUBLE_EQ(g["share"].GetDouble(),
                                 static_cast<double>(counts[k]) / static_cast<double>(n));
                // A mean over many additions may round differently in the tool, hence the
                // tolerance.
                EXPECT_NEAR(g["mean_probability"].GetDouble(), sums[k] / counts[k], 1e-9);
                char expected[400];
                std::snprintf(expected, sizeof expected,
                              "  %s (%d)  %d pixels  %.2f%%  mean probability %.6f",
                              Label(m.get(), static_cast<int>(k)).c_str(),
                              static_cast<int>(k), counts[k],
                              100.0 * counts[k] / static_cast<double>(n),
                              sums[k] / counts[k]);
                EXPECT_EQ(lines[row], expected);
                ++row;
            }
            // The checks inside the loop catch only missing rows; these two catch rows beyond the
            // classes that have pixels.
            EXPECT_EQ(got.Size(), row);
            EXPECT_EQ(lines.size(), row);
            EXPECT_NEAR(doc["mean_probability"].GetDouble(), total / n, 1e-9);
        }
    }
}

// The task each network's output shows, told without --task.
INSTANTIATE_TEST_SUITE_P(
    Networks, EveryTask,
    ::testing::Values(TaskCase{"classifier", "classify"},
                      TaskCase{"classifier_gray", "classify"},
                      TaskCase{"caffe_classifier", "classify"},
                      TaskCase{"detector", "detect"},
                      TaskCase{"segmenter", "segment"},
                      TaskCase{"segmenter_pair", "segment"}),
    [](const auto& info) { return std::string(info.param.model); });

#if defined(TERVIX_TORCH_MODELS)
// The third field sends ModelOf to the .pt files, which exist for the test only where the build
// defines their folder.
INSTANTIATE_TEST_SUITE_P(
    TorchNetworks, EveryTask,
    ::testing::Values(TaskCase{"torch_classifier", "classify", true},
                      TaskCase{"torch_detector", "detect", true},
                      TaskCase{"torch_segmenter", "segment", true}),
    [](const auto& info) { return std::string(info.param.model); });
#endif

// One threshold is joined to its option with "=" and the other follows as its own argument, so
// both spellings are covered. The same two numbers then go to the library, and the boxes must
// agree in count, score and left edge.
TEST_F(ToolRunTest, ThresholdsGoToTheDetectorAsGiven) {
    const std::string model = DataPath("detector.model");
    const std::string image = dir_.Put("a.png", Encode(Pattern(80, 64, 3), "png"));
    const ProgramResult r =
        Run({"run", model, image, "--json", "--score=0.0", "--nms", "0.6"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<rapidjson::Document> docs = JsonLines(r);
    ASSERT_EQ(docs.size(), 1u);
    Model m(model);
    const Pixels pixels = Decode(Contents(image));
    TervixImage record = pixels.Record();
    std::vector<TervixBox> boxes(256);
    int32_t found = 0;
    ASSERT_TRUE(Tervix_Det_InferV2(m.get(), &record, boxes.data(), 256, &found,
                                   0.0f, 0.6f));
    const auto& got = docs[0]["boxes"].GetArray();
    ASSERT_EQ(got.Size(), static_cast<unsigned>(found));
    for (int32_t k = 0; k < found; ++k) {
        EXPECT_EQ(got[k]["score"].GetFloat(), boxes[static_cast<size_t>(k)].score);
        EXPECT_EQ(got[k]["left"].GetInt(), boxes[static_cast<size_t>(k)].left);
    }
    EXPECT_EQ(docs[0]["score_threshold"].GetFloat(), 0.0f);
    // GetFloat narrows the JSON number first; compared as a double, 0.6 would not equal 0.6f.
    EXPECT_EQ(docs[0]["nms_threshold"].GetFloat(), 0.6f);
}

TEST_F(ToolRunTest, AGivenTaskIsTheCallMade) {
    // The segmenter's maps are no class vector: asked to classify, the
    // engine's refusal names the image.
    const std::string image = dir_.Put("a.png", Encode(Pattern(20, 20, 3), "png"));
    const ProgramResult r =
        Run({"run", DataPath("segmenter.model"), image, "--task", "classify"});
    // A refused image has to reach the exit status as well as the standard error.
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(image + ": the model cannot classify it: "), std::string::npos)
        << r.err;
    const ProgramResult s =
        Run({"run", DataPath("segmenter.model"), image, "--task=segment", "--json"});
    ASSERT_EQ(s.status, 0) << s.err;
    EXPECT_NE(s.out.find("\"task\":\"segment\""), std::string::npos);
}

// ---- Timing ------------------------------------------------------------------

TEST_F(ToolRunTest, RepeatPrintsOrderedFigures) {
    const std::string image = dir_.Put("a.png", Encode(Pattern(40, 40, 3), "png"));
    const ProgramResult text = Run({"run", DataPath("detector.model"), image, "--repeat", "7"});
    ASSERT_EQ(text.status, 0) << text.err;
    // Each line whole, as its format says.
    auto scan = [](const std::string& line, const char* format, double* a,
                   double* b = nullptr, double* c = nullptr) {
        // %n stores how many characters were read and is not counted in the result of sscanf. If
        // matching stops early, end stays -1; if text follows, end is short: "  open 1.5 msX"
        // gives 13 against a length of 14.
        int end = -1;
        // The number of pointers passed picks the call, so that &end always lands on the format's
        // %n.
        const int got = c != nullptr   ? std::sscanf(line.c_str(), format, a, b, c, &end)
                        : b != nullptr ? std::sscanf(line.c_str(), format, a, b, &end)
                                       : std::sscanf(line.c_str(), format, a, &end);
        return got == (c != nullptr ? 3 : b != nullptr ? 2 : 1) &&
               end == static_cast<int>(line.size());
    };
    // Counts the four timing lines: open, first call, summary and rate. The heading and box lines
    // match no format and pass by, while one missing or repeated timing line moves the count off
    // four.
    int matched = 0;
    for (const std::string& line : Lines(text.out)) {
        double a = -1, b = -1, c = -1;
        if (scan(line, "  open %lf ms%n", &a) || scan(line, "  first call %lf ms%n", &a)) {
            ++matched;
            EXPECT_GE(a, 0.0) << line;
        } else if (scan(line, "  7 calls: min %lf ms, median %lf ms, max %lf ms%n", &a, &b,
                        &c)) {
            ++matched;
            EXPECT_LE(a, b);
            EXPECT_LE(b, c);
        } else if (scan(line, "  %lf calls per second%n", &a)) {
            ++matched;
            EXPECT_GT(a, 0.0);
        }
    }
    EXPECT_EQ(matched, 4) << text.out;

    // Uses another network than the text run, so the timing is checked for segmentation too.
    const ProgramResult json =
        Run({"run", DataPath("segmenter.model"), image, "--repeat=5", "--json"});
    ASSERT_EQ(json.status, 0) << json.err;
    const std::vector<rapidjson::Document> docs = JsonLines(json);
    ASSERT_EQ(docs.size(), 1u);
    const rapidjson::Value& t = docs[0]["timing"];
    EXPECT_EQ(t["calls"].GetInt(), 5);
    EXPECT_GT(t["open_ms"].GetDouble(), 0.0);
    EXPECT_GE(t["first_ms"].GetDouble(), 0.0);
    EXPECT_LE(t["min_ms"].GetDouble(), t["median_ms"].GetDouble());
    EXPECT_LE(t["median_ms"].GetDouble(), t["max_ms"].GetDouble());
    EXPECT_GT(t["calls_per_second"].GetDouble(), 0.0);
}

#if !defined(_WIN32)
// What the program writes to its standard error when that is a terminal
// (a pseudo-terminal here), with the standard output into a file.
std::string StderrOnATerminal(const std::vector<std::string>& args,
                              const fs::path& folder, int& status) {
    // Stays empty, with status untouched, when no pseudo-terminal can be had or the program does
    // not start. The caller therefore sets status to a failing value beforehand.
    std::string text;
    // O_NOCTTY keeps the new terminal from becoming the controlling terminal of the test process.
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return text;
    // Copied at once, because ptsname returns a buffer that a later call may overwrite.
    const std::string slave = ptsname(master);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, (folder / "tty.out").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The slave side is opened only in the child. If this process held it open too, the read loop
    // below would not see the end when the child exits.
    posix_spawn_file_actions_addopen(&actions, 2, slave.c_str(), O_RDWR, 0);
    std::vector<std::string> all{ToolPath().string()};
    all.insert(all.end(), args.begin(), args.end());
    // These pointers reach into the strings of all, which must not change until the program has
    // been spawned. The list ends with a null pointer, as posix_spawn requires.
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, all[0].c_str(), &actions, nullptr, argv.data(), environ) == 0) {
        // Read as it comes, so that the terminal's buffer never fills.
        char buf[4096];
        for (;;) {
            const ssize_t n = read(master, buf, sizeof buf);
            // Once the child has closed the slave side, read gives 0 or an error, depending on the
            // system; either one ends the output.
            if (n <= 0) break;
            text.append(buf, static_cast<size_t>(n));
        }
        int wait_status = 0;
        // Waiting comes after reading: in the other order a child blocked on a full terminal
        // buffer would never exit.
        waitpid(pid, &wait_status, 0);
        // A program ended by a signal has no exit code and is reported as -1.
        status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    close(master);
    return text;
}

// Calls that take over a second show their progress on a terminal, and
// only there.
TEST_F(ToolRunTest, AProgressLineOnlyOnATerminal) {
    const std::string image = dir_.Put("big.png", Encode(Pattern(1600, 1200, 3), "png"));
    // The fastest of a few calls decides how many calls make over two
    // seconds: one call alone, slowed by a busy machine, made too few.
    const ProgramResult once =
        Run({"run", DataPath("segmenter.model"), image, "--repeat=5", "--json"});
    ASSERT_EQ(once.status, 0) << once.err;
    rapidjson::Document doc;
    doc.Parse(Lines(once.out).at(0).c_str());
    // The floor avoids a division by zero for a time given as 0 and limits the repeats to about
    // 250000.
    const double ms = std::max(doc["timing"]["min_ms"].GetDouble(), 0.01);
    // Aims at 2.5 seconds of calls: at 40 ms each, 2500 / 40 is 62.5, cut to 62 and raised to 63,
    // which takes 2.52 seconds.
    const std::string calls = std::to_string(static_cast<int>(2500.0 / ms) + 1);
    const std::vector<std::string> args{"run", DataPath("segmenter.model"), image,
                                        "--repeat", calls};
    int status = -1;
    const std::string tty = StderrOnATerminal(args, dir_.path(), status);
    EXPECT_EQ(status, 0) << tty;
    // The carriage return in front lets each progress text overwrite the one before it on the same
    // terminal line.
    EXPECT_NE(tty.find("\r" + image + ": call "), std::string::npos) << tty;
    EXPECT_NE(tty.find(" of " + calls), std::string::npos) << tty;
    // The same arguments again, now with the standard error captured by Run, must leave no
    // progress text.
    const ProgramResult file = Run(args);
    EXPECT_EQ(file.status, 0) << file.err;
    EXPECT_EQ(file.err.find(": call "), std::string::npos) << file.err;
}
#endif

}  // namespace
}  // namespace tervix::engine_test::run_test
