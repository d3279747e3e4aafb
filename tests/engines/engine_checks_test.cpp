// Hostile model files against the engine modules: bodies that the
// structural checks must refuse before a third-party parser reads them,
// header texts that do not parse, error texts read while another thread
// closes or fails, and the checked open in a process of its own.
#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "body_checks.h"
#include "checking.h"
#include "engine_testing.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "tervix.h"

namespace tervix::engine_test {
namespace {

// The entry points of one engine module, looked up by name. Unlike a fixed binding to the CPU
// engine, the file is given, so the TorchScript test can load a second module beside the shared
// one. Each pointer is initialised from `module`, which must stay declared before them.
struct Module {
    using Init = TervixHandle (*)(const char*, int32_t, int32_t, int32_t);
    using Error = const char* (*)(TervixHandle);
    using Close = void (*)(TervixHandle);
    using ClassNum = int32_t (*)(TervixHandle);
    using Classify = uint8_t (*)(TervixHandle, void*, void*, void*);

    explicit Module(const std::string& file) : path(file), module(platform::LoadModule(file.c_str())) {}
    std::string path;
    platform::Module module;
    Init init = Find<Init>("Tervix_Init");
    Error error = Find<Error>("Tervix_GetErrorString");
    Close close = Find<Close>("Tervix_Close");
    ClassNum class_num = Find<ClassNum>("Tervix_GetClassNum");
    Classify classify = Find<Classify>("Tervix_Cls_Infer");

    template <typename T>
    T Find(const char* name) {
        // A failed load leaves the pointers null, so it shows up in Complete() and not as a crash
        // here.
        return module != nullptr ? reinterpret_cast<T>(platform::FindSymbol(module, name)) : nullptr;
    }
    // False when the load failed or a single symbol is missing. It has to be asserted before any
    // of the pointers is called.
    bool Complete() const { return init && error && close && class_num && classify; }
};

// The module is loaded at the first call and then shared by all tests of the process, so the tests
// must close the handles they open.
Module& Cpu() {
    static Module module(TERVIX_CPU_ENGINE_PATH);
    return module;
}

// Gives the part before the last separator, without the separator: "/a/b/c.so" becomes "/a/b". The
// length is a difference of two pointers into the same buffer, so the path has to contain a
// separator.
std::string Folder(const std::string& path) {
    const char* sep = platform::LastSeparator(path.c_str());
    return path.substr(0, static_cast<size_t>(sep - path.c_str()));
}

std::string HostilePath(const std::string& name) { return DataPath("hostile/" + name); }

// Opens path on the module; the reason on failure, "" on success (closed).
std::string OpenReason(Module& m, const std::string& path, int32_t flags = 0) {
    const TervixHandle h = m.init(path.c_str(), 0, 0, flags);
    // The text is copied into the returned string before any further call on the module. Callers
    // take an empty result to mean that the file opened.
    if (h == 0) return m.error(0);
    m.close(h);
    return std::string();
}

class EngineChecks : public testing::Test {
protected:
    // A fatal failure in SetUp keeps GoogleTest from running the test's body, so the tests can use
    // the pointers of `m` without checking them again.
    void SetUp() override { ASSERT_TRUE(Cpu().Complete()); }
    Module& m = Cpu();
};

// ---- structural checks ---------------------------------------------------

TEST_F(EngineChecks, MutatedBodiesAreRefusedNamingWhatIsWrong) {
    const std::string list = ReadBytes(HostilePath("cases.json"));
    rapidjson::Document cases;
    cases.Parse(list.c_str());
    // RapidJSON leaves the document null when the text does not parse, so a missing or broken list
    // stops here. The size check below keeps a list that is nearly empty from passing as a loop
    // with little to do.
    ASSERT_TRUE(cases.IsArray()) << "made by the engine_models fixture";
    ASSERT_GT(cases.Size(), 20u);
    const std::string params = "{\"channel\":3,\"width\":8,\"height\":8,\"model_type\":0}";
    const std::string model_path = HostilePath("packed.model");
    for (const auto& c : cases.GetArray()) {
        const std::string file = c["file"].GetString();
        const std::string kind = c["kind"].GetString();
        const std::string expect = c["expect"].GetString();
        SCOPED_TRACE(file);
        const std::string body = ReadBytes(HostilePath(file));
        const auto* bytes = reinterpret_cast<const uint8_t*>(body.data());
        std::string reason;
        // The checks report by throwing and return nothing on success. The reason therefore stays
        // empty for an accepted body, which is also how the list marks a body that must pass.
        try {
            if (kind == "onnx") {
                backend::CheckOnnxBody(bytes, body.size());
            } else {
                // Any kind other than "onnx" is checked as a TorchScript body. Those cases end
                // with this direct call and are not opened through the CPU module below.
                backend::CheckTorchBody(bytes, body.size());
            }
        } catch (const std::exception& e) {
            reason = e.what();
        }
        if (expect.empty()) {
            EXPECT_EQ(reason, "");
        } else {
            EXPECT_NE(reason.find(expect), std::string::npos) << reason;
        }
        // The module refuses it the same way at its open, before the engine.
        if (kind == "onnx") {
            // The file is overwritten for each case. The accepted bodies must also open with the
            // parameters above, so their networks have to fit 3 channels of 8 x 8.
            WriteBytes(model_path, ModelFileBytes("ONXRT", params, body));
            const std::string opened = OpenReason(m, model_path);
            if (expect.empty()) {
                EXPECT_EQ(opened, "");
            } else {
                EXPECT_NE(opened.find(expect), std::string::npos) << opened;
            }
        }
    }
}

TEST_F(EngineChecks, TheGeneratedNetworksPassTheChecks) {
    for (const char* name : {"classifier", "classifier_gray", "detector", "segmenter",
                             "segmenter_pair"}) {
        SCOPED_TRACE(name);
        const std::string body = ReadBytes(DataPath(std::string(name) + ".onnx"));
        // The counterpart of the mutated bodies: a check made too strict would still pass that
        // test, but fails here on a network that is in order.
        EXPECT_NO_THROW(backend::CheckOnnxBody(reinterpret_cast<const uint8_t*>(body.data()),
                                               body.size()));
    }
}

// ---- header texts --------------------------------------------------------

TEST_F(EngineChecks, HeaderTextsThatDoNotParseAreRefusedWithTheirError) {
    // The body is valid and the same in every row, so the header's text alone decides whether the
    // file opens.
    const std::string body = ReadBytes(DataPath("classifier.onnx"));
    const std::string good = ReadBytes(DataPath("classifier.json"));
    struct Row {
        const char* what;
        std::string text;
        const char* reason;  // "" opens
    };
    // Offsets count from 0. In {"channel":3,} the comma is byte 12, and the error is reported at
    // the brace, byte 13. In the NaN row the bracket is byte 28 and the token starts at 29. The
    // row cut short names no number, because its offset depends on the generated file.
    const Row rows[] = {
        {"empty text: the documented defaults", "", ""},
        {"the generated parameters", good, ""},
        {"an empty object", "{}", ""},
        {"trailing comma", "{\"channel\":3,}", "Missing a name for object member. (at byte 13)"},
        {"NaN token", "{\"channel\":3,\"scale_values\":[NaN]}", "Invalid value. (at byte 29)"},
        {"cut short", good.substr(0, good.size() / 2), "(at byte "},
        {"spaces only", "   ", "The document is empty. (at byte 3)"},
        {"two roots", "{} {}", "The document root must not be followed by other values. (at byte 3)"},
        {"a comment", "{/* c */}", "Missing a name for object member. (at byte 1)"},
        {"an array", "[1,2]", "the header's parameter text is no JSON object"},
        {"a number", "3", "the header's parameter text is no JSON object"},
    };
    const std::string path = DataPath("header-text.model");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        WriteBytes(path, ModelFileBytes("ONXRT", row.text, body));
        const std::string reason = OpenReason(m, path);
        if (*row.reason == '\0') {
            EXPECT_EQ(reason, "");
        } else {
            EXPECT_NE(reason.find(row.reason), std::string::npos) << reason;
            // These two texts are valid JSON of the wrong kind. They are refused for not being an
            // object, so their reason does not speak of invalid JSON.
            if (row.text != "[1,2]" && row.text != "3") {
                EXPECT_NE(reason.find("no valid JSON"), std::string::npos) << reason;
            }
        }
    }
}

// ---- error texts ---------------------------------------------------------

TEST_F(EngineChecks, ErrorTextOutlivesACloseOnAnotherThread) {
    const std::string path = DataPath("classifier.model");
    for (int round = 0; round < 50; ++round) {
        const TervixHandle h = m.init(path.c_str(), 1, 0, 0);
        ASSERT_NE(h, 0u) << m.error(0);
        TervixClass best{};
        // The missing image makes the call fail, with 0 as its result, and leaves a known text on
        // the handle.
        ASSERT_EQ(m.classify(h, nullptr, &best, nullptr), 0);
        // The bare pointer is kept on purpose. A std::string would copy the text here, and the
        // comparison after the close would then show nothing about how long the module keeps it.
        const char* text = m.error(h);
        std::thread closer([&] { m.close(h); });
        // The join makes sure that the close has finished before the text is read, so each round
        // tests the same order and not a race.
        closer.join();
        // Freed with the model before (AddressSanitizer: heap-use-after-free).
        EXPECT_STREQ(text, "no image given");
    }
}

TEST_F(EngineChecks, ThreadsFailingOnOneHandleReadWholeTexts) {
    const TervixHandle h = m.init(DataPath("classifier.model").c_str(), 1, 0, 0);
    ASSERT_NE(h, 0u) << m.error(0);
    // The image is a usable one, so the calls that pass it fail only for the missing result
    // record.
    Image image = PlainImage(16, 16, 3, 100);
    const std::string texts[] = {"no image given", "no result record given"};
    // Both threads add to this count, so it is atomic. It is compared once, after they have ended.
    std::atomic<int> wrong{0};
    auto fail = [&](int which) {
        TervixClass best{};
        for (int i = 0; i < 20000; ++i) {
            if (which == 0) {
                m.classify(h, nullptr, &best, nullptr);
            } else {
                m.classify(h, image.get(), nullptr, nullptr);
            }
            const std::string got = m.error(h);
            // Either text is right, since the other thread may have failed between this thread's
            // call and its read. Only a text that is neither of the two, such as a mixture of
            // both, counts as wrong.
            if (got != texts[0] && got != texts[1]) ++wrong;
        }
    };
    std::thread a(fail, 0), b(fail, 1);
    // Both threads have to end before the handle is closed below, as they use it until their last
    // round.
    a.join();
    b.join();
    EXPECT_EQ(wrong.load(), 0);
    m.close(h);
}

// ---- checked open --------------------------------------------------------

TEST_F(EngineChecks, CheckedOpenOfACleanBodyAnswersAsAnUncheckedOne) {
    for (const char* name : {"classifier.model", "caffe_classifier.model", "detector.model"}) {
        SCOPED_TRACE(name);
        const std::string path = DataPath(name);
        const TervixHandle plain = m.init(path.c_str(), 1, 0, 0);
        ASSERT_NE(plain, 0u) << m.error(0);
        const int32_t classes = m.class_num(plain);
        m.close(plain);
        const TervixHandle checked = m.init(path.c_str(), 1, 0, TERVIX_OPEN_CHECKED);
        ASSERT_NE(checked, 0u) << m.error(0);
        // The class count comes from the opened network, so equal counts show that the checked
        // open delivers a working handle and not merely a nonzero one.
        EXPECT_EQ(m.class_num(checked), classes);
        m.close(checked);
    }
}

TEST_F(EngineChecks, CheckedOpenGivesTheModulesOwnRefusal) {
    std::string params = ReadBytes(DataPath("classifier.json"));
    // The text "width":16 is 10 characters long, which is the count replaced. If the parameters no
    // longer contain it, find returns npos and replace throws. A width of 17 contradicts the
    // network's own input, so the module refuses the file.
    params.replace(params.find("\"width\":16"), 10, "\"width\":17");
    const std::string path = DataPath("checked-refused.model");
    WriteBytes(path, ModelFileBytes("ONXRT", params, ReadBytes(DataPath("classifier.onnx"))));
    const std::string plain = OpenReason(m, path);
    // Without this, two opens that both succeeded would give two empty reasons and pass the
    // comparison below.
    ASSERT_NE(plain, "");
    EXPECT_EQ(OpenReason(m, path, TERVIX_OPEN_CHECKED), plain);
}

TEST_F(EngineChecks, OpenFlagsOtherThanCheckedAreRefused) {
    const std::string path = DataPath("classifier.model");
    // 2 and 0x100 are single bits outside the permitted flag. -1 sets all 32 bits, the permitted
    // one included, so it shows that a known bit does not excuse the unknown ones beside it.
    for (const int32_t flags : {2, 3, 0x100, -1}) {
        SCOPED_TRACE(flags);
        const std::string reason = OpenReason(m, path, flags);
        EXPECT_NE(reason.find("hold bits other than TERVIX_OPEN_CHECKED"), std::string::npos)
            << reason;
    }
}

bool UnderWine() {
    platform::Module ntdll = platform::LoadModule("ntdll.dll");
    // Wine's ntdll exports wine_get_version and the one of Windows does not. Where ntdll.dll
    // cannot be loaded at all, the answer is false.
    return ntdll != nullptr && platform::FindSymbol(ntdll, "wine_get_version") != nullptr;
}

// The real checking program with a module that misbehaves on demand.
TEST_F(EngineChecks, VerdictsOfACheckingProcessThatDoesNotEndCleanly) {
    const std::string checker = checker::CheckerOf(m.path);
    ASSERT_FALSE(checker.empty());
    const std::string crashed = "the body crashed the engine in a checking process: ";
    struct Row {
        const char* word;
        // Systems name the same fault differently: a signal on POSIX, an exception code on
        // Windows. An abort on Windows ends the process with status 3 and raises no exception
        // code, so that row expects an exit status there.
        std::vector<std::string> reasons;  // any one; empty: clean
    };
    const Row rows[] = {
        {"clean", {}},
        {"refuse", {"the body is refused on purpose"}},
        {"segv", {crashed + "SIGSEGV", crashed + "access violation (0xC0000005)"}},
        {"divide", {crashed + "SIGFPE", crashed + "integer division by zero (0xC0000094)"}},
        {"abort", {crashed + "SIGABRT", "the checking process ended with status 3"}},
        {"forward", {crashed + "SIGSEGV", crashed + "access violation (0xC0000005)"}},
        {"memory", {"the body used more than 256 MiB in a checking process"}},
        {"hang", {"the body did not finish in 2 s in a checking process"}},
    };
    // The expected reasons above repeat both limits, as "256 MiB" and "2 s", so a change here has
    // to be made there too.
    checker::Limits limits;
    limits.memory_mib = 256;
    limits.seconds = 2;
    const std::string path = DataPath("misbehaving.model");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.word);
        // Wine sets a job's memory limit but does not enforce it.
        if (std::string(row.word) == "memory" && (!checker::MemoryCapApplies() || UnderWine())) {
            continue;
        }
        // The file holds just the word, with no header or network around it. The misbehaving
        // module takes it as its instruction.
        WriteBytes(path, row.word);
        const checker::Verdict verdict = checker::RunCheck(checker, TERVIX_MISBEHAVING_MODULE,
                                                           path, limits);
        if (row.reasons.empty()) {
            EXPECT_TRUE(verdict.clean) << verdict.reason;
            continue;
        }
        EXPECT_FALSE(verdict.clean);
        // The reason has to equal one of the row's texts in full. Part of a text is not enough
        // here, unlike in the tests that search the reason.
        EXPECT_NE(std::find(row.reasons.begin(), row.reasons.end(), verdict.reason),
                  row.reasons.end())
            << verdict.reason;
    }
}

// A TorchScript body that the structural checks let through and that makes
// LibTorch's compiler dereference a null pointer: the checked open refuses
// it with the checking process's fault, and the host lives on.
TEST_F(EngineChecks, CheckedOpenSurvivesABodyThatCrashesLibTorch) {
#ifndef TERVIX_TORCH_MODULE_PATH
    GTEST_SKIP() << "this build has no TorchScript module";
#else
    Module torch(TERVIX_TORCH_MODULE_PATH);
    ASSERT_TRUE(torch.Complete());
    const std::string params =
        "{\"channel\":3,\"infer_width\":8,\"infer_height\":8,\"width\":8,\"height\":8}";
    const std::string path = DataPath("crashes-libtorch.model");
    std::string file = ModelFileBytes("TORCH", "", ReadBytes(HostilePath(
                                                       "torch_code_crashes_the_compiler.pt")));
    // The count equals the length of the new text, so the bytes are overwritten in place.
    // Inserting them would move everything behind them, the body included.
    file.replace(5, params.size(), params);  // TORCH keeps its text at byte 5
    WriteBytes(path, file);
    EXPECT_EQ(OpenReason(torch, path, TERVIX_OPEN_CHECKED),
              path + ": the body crashed the engine in a checking process: SIGSEGV");
    // The valid archive it was made from opens checked.
    std::string valid = ModelFileBytes("TORCH", "", ReadBytes(HostilePath("torch_valid.pt")));
    valid.replace(5, params.size(), params);
    WriteBytes(path, valid);
    // The same header and parameters around the valid archive open, so the crash above belongs to
    // the changed body and not to the way the file was put together.
    EXPECT_EQ(OpenReason(torch, path, TERVIX_OPEN_CHECKED), "");
#endif
}

TEST_F(EngineChecks, ArgumentsReachTheCheckingProgramAsGiven) {
    // A model path with spaces, quotes and what a shell would expand.
    const std::string checker = checker::CheckerOf(m.path);
    const std::string path = DataPath("a 'quoted' name & $(x) ; ^%PATH% `y`.model");
    WriteBytes(path, "refuse");
    const checker::Verdict verdict = checker::RunCheck(checker, TERVIX_MISBEHAVING_MODULE, path);
    // The module can give this reason only after reading the word from this very file. A path that
    // was split at a space or expanded on its way would lead to another file or to none, and so to
    // another verdict.
    EXPECT_EQ(verdict.reason, "the body is refused on purpose");
}

TEST_F(EngineChecks, CheckCommandPrintsTheVerdict) {
    const std::string engines = Folder(TERVIX_CPU_ENGINE_PATH);
    const platform::ChildEnd clean = platform::RunChild(
        TERVIX_TOOL_PROGRAM, {"check", "--engines", engines, DataPath("classifier.model")}, {});
    // The kind is checked first because the code is an exit status only for a process that ended
    // by itself.
    EXPECT_EQ(clean.kind, platform::ChildEnd::Kind::kExited);
    EXPECT_EQ(clean.code, 0u);
    EXPECT_NE(clean.output.find("classifier.model: clean"), std::string::npos) << clean.output;

    std::string params = ReadBytes(DataPath("classifier.json"));
    params.replace(params.find("\"width\":16"), 10, "\"width\":17");
    const std::string refused_path = DataPath("check-refused.model");
    WriteBytes(refused_path, ModelFileBytes("ONXRT", params, ReadBytes(DataPath("classifier.onnx"))));
    const platform::ChildEnd refused = platform::RunChild(
        TERVIX_TOOL_PROGRAM, {"check", "--engines", engines, refused_path}, {});
    // The command's exit status is 0 for a clean file, 1 for a refused one and 2 for wrong usage.
    EXPECT_EQ(refused.code, 1u);
    EXPECT_NE(refused.output.find("check-refused.model: refused: the network's input"),
              std::string::npos)
        << refused.output;

    // No file, an unknown option: usage errors; no module in the folder given.
    EXPECT_EQ(platform::RunChild(TERVIX_TOOL_PROGRAM, {"check"}, {}).code, 2u);
    EXPECT_EQ(platform::RunChild(TERVIX_TOOL_PROGRAM, {"check", "--fast", refused_path}, {}).code,
              2u);
    const platform::ChildEnd nowhere = platform::RunChild(
        TERVIX_TOOL_PROGRAM, {"check", "--engines", DataPath("hostile"), refused_path}, {});
    EXPECT_EQ(nowhere.code, 1u);
    // A missing module also ends with 1, as a refusal does. The empty output tells them apart,
    // since a refusal prints a line with the file's name and its verdict.
    EXPECT_EQ(nowhere.output, "");
}

}  // namespace
}  // namespace tervix::engine_test
