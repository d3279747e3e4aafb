// The TorchScript engine on its own, behind engine.h: what it loads and
// refuses, what its forward returns, and how it sets LibTorch's threads.
// The module's answers through the library are in torch_module_test.cpp.
#include "engine.h"
#include "torch_blas.h"
#include "torch_engine.h"

#include "support/torch_models.h"

#include <ATen/Parallel.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <stdexcept>
#include <thread>

namespace tervix::backend {
namespace {

using test_support::ReadTorchReference;
using test_support::TorchBody;
using test_support::TorchCase;

// The classifier's input for an image of its own size, as the common part
// prepares it: RGB planes, (x - 0) / 255.
Tensor Prepared(const TorchCase& c) {
    // Turns interleaved pixels into separate colour planes. For a 32 by 24 image, channel 2 of the
    // pixel at x 1, y 0 is read from index (0 * 32 + 1) * 3 + 2 = 5 and stored at (2 * 24 + 0) *
    // 32 + 1 = 1537. Swapping height and width in either index would scramble an image that is not
    // square.
    Tensor t;
    t.shape = {1, 3, c.height, c.width};
    t.values.resize(static_cast<size_t>(3) * c.width * c.height);
    for (int y = 0; y < c.height; ++y) {
        for (int x = 0; x < c.width; ++x) {
            for (int ch = 0; ch < 3; ++ch) {
                t.values[(static_cast<size_t>(ch) * c.height + y) * c.width + x] =
                    c.pixels[(static_cast<size_t>(y) * c.width + x) * 3 + ch] / 255.0f;
            }
        }
    }
    return t;
}

// Subtracting the largest logit makes the largest exponential exactly 1, so big logits cannot
// overflow, and the quotients stay the same. Two equal logits give 0.5 each. Empty input gives an
// empty result without dereferencing max_element's end iterator.
std::vector<float> Softmax(const std::vector<float>& logits) {
    float top = logits.empty() ? 0.0f : *std::max_element(logits.begin(), logits.end());
    std::vector<float> out;
    double sum = 0;
    for (float v : logits) sum += std::exp(v - top);
    for (float v : logits) out.push_back(static_cast<float>(std::exp(v - top) / sum));
    return out;
}

// The bytes belong to a local vector that is gone on return, while the tests go on using the
// engine; LoadEngine must therefore be finished with them when it returns. An empty body is
// recorded as a failure but still passed on, so the load's own exception follows.
std::unique_ptr<Engine> Open(const std::string& name, int threads = 0) {
    std::vector<uint8_t> body = TorchBody(name);
    EXPECT_FALSE(body.empty()) << name << " was not made";
    return LoadEngine(BodyKind::kTorch, BodyBytes{body.data(), body.size()}, threads);
}

TEST(TorchEngine, ClassifierAnswersAsTorchDid) {
    auto ref = ReadTorchReference("torch_classifier");
    // Without cases the loop below would check nothing and the test would pass.
    ASSERT_FALSE(ref.cases.empty());
    auto engine = Open("torch_classifier");
    ASSERT_EQ(engine->InputNames().size(), 1u);
    for (const auto& c : ref.cases) {
        auto out = engine->Forward(engine->InputNames()[0], Prepared(c));
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].tensor.shape, (std::vector<int64_t>{1, 4}));
        // Forward's values are treated as logits: softmax is applied here before they are compared
        // with the reference scores, within 0.0001.
        std::vector<float> scores = Softmax(out[0].tensor.values);
        ASSERT_EQ(scores.size(), c.scores.size());
        for (size_t i = 0; i < scores.size(); ++i) EXPECT_NEAR(scores[i], c.scores[i], 1e-4);
    }
}

// Which tensors a forward's result gives, under which names: before any
// run as far as the declared result tells, then as the run returned them.
TEST(TorchEngine, EveryTensorOfTheResultComesBackNamed) {
    // The declared names are what OutputNames gives before a run, the returned ones what it gives
    // afterwards. The segmenter shows why they differ: one declared "output" becomes "out" and
    // "aux" once there is a result. In the nested model, "output1.0" is the first tensor inside
    // the second element.
    struct Row {
        const char* model;
        int width, height;
        std::vector<std::string> declared;
        std::vector<std::string> returned;
        std::vector<std::vector<int64_t>> shapes;
    };
    const Row rows[] = {
        {"torch_classifier", 32, 24, {"output"}, {"output"}, {{1, 4}}},
        {"torch_segmenter", 20, 16, {"output"}, {"out", "aux"},
         {{1, 3, 16, 20}, {1, 1, 16, 20}}},
        {"torch_detector", 40, 30, {"output0", "output1"}, {"output0", "output1"},
         {{3, 2, 2}, {7, 6}}},
        {"torch_nested_output", 5, 4, {"output"}, {"output0", "output1.0", "output1.1"},
         {{1, 3}, {1, 3, 4, 5}, {1, 4, 5}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.model);
        auto engine = Open(row.model);
        EXPECT_EQ(engine->InputNames(), std::vector<std::string>{"x"});
        // An empty shape means that the model declares none, which is why one engine can take the
        // differing image sizes used in these tests.
        EXPECT_TRUE(engine->InputShape("x").empty());
        EXPECT_EQ(engine->OutputNames(), row.declared);
        Tensor blob;
        blob.shape = {1, 3, row.height, row.width};
        // The value count has to match the shape, for the 32 by 24 row 3 * 32 * 24 = 2304.
        blob.values.assign(static_cast<size_t>(3) * row.width * row.height, 0.5f);
        auto out = engine->Forward("x", blob);
        // Fatal on a mismatch, because the loop indexes the expected names and shapes by the
        // number of tensors that came back.
        ASSERT_EQ(out.size(), row.returned.size());
        for (size_t i = 0; i < out.size(); ++i) {
            EXPECT_EQ(out[i].name, row.returned[i]);
            EXPECT_EQ(out[i].tensor.shape, row.shapes[i]);
        }
        // The run has replaced the declared names, so a caller that kept the earlier list could
        // hold names that no result carries.
        EXPECT_EQ(engine->OutputNames(), row.returned);
    }
}

// The probe model reports its own state as two numbers, gradients first and training mode second,
// and both must be 0. The input is just 3 * 2 * 2 = 12 ones to fit its shape.
TEST(TorchEngine, RunsInEvalModeWithGradientsOff) {
    auto engine = Open("torch_mode_probe");
    Tensor blob{{1, 3, 2, 2}, std::vector<float>(12, 1.0f)};
    auto out = engine->Forward("x", blob);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].tensor.values, (std::vector<float>{0.0f, 0.0f}))
        << "values: gradients on, training mode";
}

// The standard fixes mt19937's sequence, so a seed gives the same bytes on each run and platform,
// and a failing row can be repeated. The cast keeps the low eight bits of each draw.
std::vector<uint8_t> Random(size_t size, uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<uint8_t> out(size);
    for (auto& b : out) b = static_cast<uint8_t>(random());
    return out;
}

// A size beyond the end gives the whole body instead of reading past it.
std::vector<uint8_t> Cut(const std::vector<uint8_t>& body, size_t size) {
    return std::vector<uint8_t>(body.begin(), body.begin() + std::min(size, body.size()));
}

// Every body that is no loadable TorchScript archive for this engine: an
// exception with a reason, short and without LibTorch's C++ backtrace.
TEST(TorchEngine, RefusesBodiesItCannotRun) {
    const std::vector<uint8_t> good = TorchBody("torch_classifier");
    ASSERT_GT(good.size(), 1000u);
    // The first four bytes come from a good archive, so this body passes the signature check and
    // has to be refused by the archive reader, with a different reason from plain noise.
    std::vector<uint8_t> zip_then_noise = Random(3000, 7);
    std::copy_n(good.begin(), 4, zip_then_noise.begin());
    // A flatbuffer's file identifier sits at offset 4, after the root offset. The row expects the
    // zip signature reason, so such a body must be turned away before any flatbuffer loading.
    // Copying four characters leaves out the literal's terminator.
    std::vector<uint8_t> flatbuffer_magic = Random(3000, 8);
    std::copy_n("PTMF", 4, flatbuffer_magic.begin() + 4);

    struct Row {
        const char* what;
        // Called once per row inside the loop. Some of the lambdas refer to the vectors above,
        // which therefore have to outlive the table.
        std::function<std::vector<uint8_t>()> body;
        BodyKind kind;
        int threads;
        // A part of the message, not all of it. It tells which check refused the body, so a
        // refusal for some other reason fails the row. The last two rows use a good body, so only
        // the kind or the thread count can be at fault.
        const char* reason;
    };
    const std::vector<Row> rows = {
        {"zero length", [] { return std::vector<uint8_t>(); }, BodyKind::kTorch, 0, "no body"},
        {"random bytes", [] { return Random(4096, 1); }, BodyKind::kTorch, 0, "zip signature"},
        {"zip signature, then random bytes", [&] { return zip_then_noise; }, BodyKind::kTorch, 0,
         "not a loadable TorchScript archive"},
        {"flatbuffer magic, then random bytes", [&] { return flatbuffer_magic; },
         BodyKind::kTorch, 0, "zip signature"},
        {"truncated to 4 bytes", [&] { return Cut(good, 4); }, BodyKind::kTorch, 0,
         "not a loadable TorchScript archive"},
        {"truncated to 100 bytes", [&] { return Cut(good, 100); }, BodyKind::kTorch, 0,
         "not a loadable TorchScript archive"},
        {"truncated to half", [&] { return Cut(good, good.size() / 2); }, BodyKind::kTorch, 0,
         "not a loadable TorchScript archive"},
        {"one byte short", [&] { return Cut(good, good.size() - 1); }, BodyKind::kTorch, 0,
         "not a loadable TorchScript archive"},
        {"an ONNX body", [] { return TorchBody("torch_onnx_body"); }, BodyKind::kTorch, 0,
         "zip signature"},
        {"a zip without a module", [] { return TorchBody("torch_plain_zip"); },
         BodyKind::kTorch, 0, "not a loadable TorchScript archive"},
        {"forward(x, y)", [] { return TorchBody("torch_arity2"); }, BodyKind::kTorch, 0,
         "forward takes 2 inputs"},
        {"forward()", [] { return TorchBody("torch_arity0"); }, BodyKind::kTorch, 0,
         "forward takes 0 inputs"},
        {"forward(xs: List[Tensor])", [] { return TorchBody("torch_list_input"); },
         BodyKind::kTorch, 0, "not a Tensor"},
        {"forward returning an int", [] { return TorchBody("torch_no_tensor"); },
         BodyKind::kTorch, 0, "forward returns int, which holds no tensor"},
        {"a good body called ONNX", [&] { return good; }, BodyKind::kOnnx, 0,
         "TORCH model files only"},
        {"negative threads", [&] { return good; }, BodyKind::kTorch, -2, "threads value"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Held in a named vector because BodyBytes is made from its pointer and size, which must
        // stay valid during the load.
        std::vector<uint8_t> body = row.body();
        try {
            test_support::RefusedLoadScope refused;
            LoadEngine(row.kind, BodyBytes{body.data(), body.size()}, row.threads);
            // Reached only when nothing was thrown. It records a failure without throwing, so the
            // handler below does not catch it and the next row still runs.
            ADD_FAILURE() << "loaded";
        } catch (const std::exception& e) {
            std::string reason = e.what();
            EXPECT_NE(reason.find(row.reason), std::string::npos) << reason;
            EXPECT_EQ(reason.find("Exception raised from"), std::string::npos) << reason;
            EXPECT_LT(reason.size(), 1024u) << reason;
        }
    }
}

TEST(TorchEngine, ForwardFailuresAreExceptionsWithReasons) {
    Tensor image{{1, 3, 24, 32}, std::vector<float>(3 * 24 * 32, 0.25f)};
    // The shape promises 3 * 24 * 32 = 2304 values but only 10 are there, so the mismatch has to
    // be noticed before the data is read by shape.
    Tensor ragged{{1, 3, 24, 32}, std::vector<float>(10, 0.25f)};
    struct Row {
        const char* model;
        const char* input;
        const Tensor* blob;
        const char* reason;
    };
    const Row rows[] = {
        {"torch_empty_list", "x", &image, "forward returned no tensor"},
        {"torch_wrong_channels", "x", &image, "TorchScript forward failed"},
        {"torch_classifier", "data", &image, "no input \"data\""},
        {"torch_classifier", "x", &ragged, "does not match"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.model);
        // Opened outside the try block: these models must load, and an exception here would not be
        // mistaken for the expected failure of the forward.
        auto engine = Open(row.model);
        try {
            engine->Forward(row.input, *row.blob);
            ADD_FAILURE() << "ran";
        } catch (const std::exception& e) {
            EXPECT_NE(std::string(e.what()).find(row.reason), std::string::npos) << e.what();
        }
        // A failed run leaves the model usable.
        if (std::string(row.model) == "torch_classifier") {
            // Both rows for this model pass a bad argument first, then the same engine gets the
            // right name and a whole image.
            EXPECT_EQ(engine->Forward("x", image).size(), 1u);
        }
    }
}

TEST(TorchEngine, ThreadsValueResolves) {
    using torch_engine::ResolveThreads;
    EXPECT_EQ(ResolveThreads(0), torch_engine::DefaultThreads());
    // Half the CPUs, at most four, at least one.
    const int cpus = torch_engine::CpuCount();
    // With 16 CPUs this gives 4, with 6 it gives 3, and with one CPU the division gives 0, which
    // is raised to 1.
    EXPECT_EQ(torch_engine::DefaultThreads(), cpus >= 8 ? 4 : std::max(1, cpus / 2));
    EXPECT_EQ(ResolveThreads(1), 1);
    EXPECT_EQ(ResolveThreads(torch_engine::CpuCount()), torch_engine::CpuCount());
    // A count above the number of CPUs is lowered to it and not refused, however large; a negative
    // one is refused with an exception.
    EXPECT_EQ(ResolveThreads(torch_engine::CpuCount() + 1), torch_engine::CpuCount());
    EXPECT_EQ(ResolveThreads(1 << 30), torch_engine::CpuCount());
    EXPECT_THROW(ResolveThreads(-1), std::invalid_argument);
}

// LibTorch's intra-op count is one per process and, under OpenMP, one per
// calling thread; each model runs with its own on whichever thread calls.
TEST(TorchEngine, EachModelRunsWithItsOwnThreads) {
    auto two = Open("torch_classifier", 2);
    // Opened with 0, so it runs with DefaultThreads() and not with the other model's 2.
    auto one = Open("torch_classifier", 0);
    Tensor blob{{1, 3, 24, 32}, std::vector<float>(3 * 24 * 32, 0.5f)};
    // The second round goes back to the first model after the other has changed the count, so
    // setting the count only at load or at the first forward would fail here.
    for (int round = 0; round < 2; ++round) {
        two->Forward("x", blob);
        EXPECT_EQ(at::get_num_threads(), 2);
        one->Forward("x", blob);
        EXPECT_EQ(at::get_num_threads(), torch_engine::DefaultThreads());
    }
    int seen = 0;
    // The count is read on the new thread itself, since the value seen by the main thread may be a
    // different one. It is read from seen only after the join, so the two threads do not race.
    std::thread other([&] {
        two->Forward("x", blob);
        seen = at::get_num_threads();
    });
    other.join();
    EXPECT_EQ(seen, 2);
}

// The inter-op pool can be sized once per process: the first open does it,
// later opens with other values still succeed.
TEST(TorchEngine, FirstOpenSizesTheInteropPool) {
    // 0 means that no open has sized the pool yet. Tests that ran earlier in this process may have
    // done so, which is why both outcomes are allowed for: from 0 the first open gives 3 and the
    // second leaves it at 3, otherwise the earlier size stays.
    const int before = torch_engine::InteropThreads();
    auto first = Open("torch_classifier", 3);
    if (before == 0) {
        EXPECT_EQ(torch_engine::InteropThreads(), 3);
    }
    auto second = Open("torch_classifier", 2);
    EXPECT_EQ(torch_engine::InteropThreads(), before == 0 ? 3 : before);
    // The engine's own record has to agree with what LibTorch reports.
    EXPECT_EQ(at::get_num_interop_threads(), torch_engine::InteropThreads());
}

// When other code in the process sized the pool first, opening still works.
TEST(TorchEngine, OpensWhenTheInteropPoolWasSizedElsewhere) {
    const int before = at::get_num_interop_threads();
    bool sized_here = false;
    try {
        // LibTorch throws when the pool was already sized, so whether this call succeeds depends
        // on the tests run before it. The flag keeps the outcome for the last check.
        at::set_num_interop_threads(2);
        sized_here = true;
    } catch (const std::exception&) {
        // An earlier test of this process sized it.
    }
    // Asks for 4, a different value from the 2 set above, so the last check can tell whether the
    // open left the existing pool alone.
    auto engine = Open("torch_classifier", 4);
    Tensor blob{{1, 3, 24, 32}, std::vector<float>(3 * 24 * 32, 0.5f)};
    EXPECT_EQ(engine->Forward("x", blob).size(), 1u);
    EXPECT_EQ(at::get_num_interop_threads(), sized_here ? 2 : before);
}

TEST(TorchEngine, DeviceInfoSaysCpuAndTheBlas) {
    std::string info = EngineDeviceInfo();
    EXPECT_NE(info.find("CPU"), std::string::npos) << info;
    EXPECT_NE(info.find("LibTorch"), std::string::npos) << info;
    // The description has to contain the same BLAS text that torch_engine gives, so the two cannot
    // drift apart.
    EXPECT_NE(info.find(torch_engine::BlasText()), std::string::npos) << info;
    EXPECT_LT(info.size(), 256u);
    // LibTorch brought a BLAS with it, found by its generic name.
    const torch_engine::BlasInfo& blas = torch_engine::Blas();
    EXPECT_NE(blas.name, "unknown BLAS");
    EXPECT_NE(blas.file.find("libblas.so"), std::string::npos) << blas.file;
}

// The BLAS's threads follow the model's: OpenBLAS's pthread and OpenMP
// builds are told the model's count before its forward (the pthread one
// would use every CPU on top of LibTorch's threads); a serial BLAS has one.
TEST(TorchEngine, BlasThreadsFollowTheModels) {
    auto engine = Open("torch_classifier", 3);
    Tensor blob{{1, 3, 24, 32}, std::vector<float>(3 * 24 * 32, 0.5f)};
    // Going 3, 1, 3, 1 makes the count change in both directions, so a count that is set once, or
    // only ever raised, is found out.
    for (int round = 0; round < 2; ++round) {
        for (int threads : {3, 1}) {
            // For 3 the pointer is borrowed from engine, which lives through the loop. For 1 a new
            // engine is released into the raw pointer and owned takes it over on the next line.
            // For 3 owned stays null; otherwise the shared engine would be deleted twice.
            auto model = threads == 3 ? engine.get() : Open("torch_classifier", 1).release();
            std::unique_ptr<Engine> owned(threads == 3 ? nullptr : model);
            model->Forward("x", blob);
            // What to expect depends on the BLAS that was found: a threaded build follows the
            // model just run, while a serial or unrecognised one reports 1 whatever the model
            // asked for.
            switch (torch_engine::Blas().threading) {
                case torch_engine::BlasThreading::kPthread:
                case torch_engine::BlasThreading::kOpenMP:
                    EXPECT_EQ(torch_engine::BlasThreads(), threads);
                    break;
                case torch_engine::BlasThreading::kSerial:
                case torch_engine::BlasThreading::kUnknown:
                    EXPECT_EQ(torch_engine::BlasThreads(), 1);
                    break;
            }
        }
    }
}

}  // namespace
}  // namespace tervix::backend
